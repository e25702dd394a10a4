"""The report browser of tarn-testserver over real sockets: exports that real
CSV and JSON readers take whatever agents posted, and pages that carry a strict
policy."""

import csv
import html.parser
import io
import json

import pytest

from server_fixture import testserver  # noqa: F401  (fixture)

REPORT_PATH = "/vantor/VantorServer/report"


HOSTILE = [
    b"plugin=voip&testto==cmd|' /C calc'!A0&sid=@SUM(1+1)&voip.mos=-0.5&voip.dmos=%2B4&voip.loss=1,5",
    b"plugin=%22%2C%22x%0D%0Ay&testto=a%22b%2Cc%0Anext&sid=%00%FF%FE",
    b"plugin=route&route.hops=12&testto=%3Cscript%3Ealert(1)%3C%2Fscript%3E&x=%zz%4%",
    b"plugin=act&act.dspeed=25000000&act.uspeed=-1&act.uqos=7&testto=-2%2B3",
    b"plugin=firewall&firewall.ports=40000-40099&firewall.popen=3&firewall.pblock=97&firewall.protocol=tcp",
    # A summary beyond the part that listings read.
    b"plugin=dhcp&detail.pad=" + b"x" * 70000 + b"&dhcp.offer=y",
    b"",
]


def test_exports_parse_whatever_was_posted(testserver):
    for body in HOSTILE:
        assert testserver.post(REPORT_PATH, body)[0] == 200

    status, headers, data = testserver.request("GET", "/tarnserver/reports.csv")
    assert status == 200 and headers["Content-Type"] == "text/csv; charset=utf-8"
    assert headers["Content-Disposition"] == 'attachment; filename="tarn-reports.csv"'
    text = data.decode("utf-8")  # strict: the export is valid UTF-8
    assert text.endswith("\r\n") and "\n" not in text.replace("\r\n", "")
    rows = list(csv.DictReader(io.StringIO(text, newline="")))
    assert [int(r["id"]) for r in rows] == list(range(1, len(HOSTILE) + 1))
    assert all(None not in r for r in rows), "no row has more fields than the header"
    for row in rows:
        for column, value in row.items():
            if value[:1] in ("=", "+", "@") or (value[:1] == "-" and not column.endswith(("_kbps", "_ms", "_pct"))
                                               and column not in ("mos_up", "mos_down", "hops", "ports_open",
                                                                  "ports_blocked", "length")):
                pytest.fail("%s of report %s could start a formula: %r" % (column, row["id"], value))
    voip, odd, route, speed, firewall, dhcp, empty = rows
    assert (voip["target"], voip["sid"], voip["mos_up"], voip["mos_down"], voip["loss_up_pct"]) == \
        ("'=cmd|' /C calc'!A0", "'@SUM(1+1)", "-0.5", "", "")
    assert odd["plugin"] == '","x\ufffd\ufffdy' and odd["target"] == 'a"b,c\ufffdnext'
    assert route["hops"] == "12" and route["target"] == "<script>alert(1)</script>"
    assert (speed["type"], speed["download_kbps"], speed["upload_kbps"], speed["target"]) == \
        ("speed", "25000", "-0.001", "'-2+3")
    assert (firewall["ports"], firewall["ports_open"], firewall["ports_blocked"]) == ("40000-40099", "3", "97")
    assert dhcp["dhcp_offer"] == "" and int(dhcp["length"]) > 70000
    assert empty["type"] == "" and empty["length"] == "0"

    status, text = testserver.get("/tarnserver/reports.json?type=voip")
    assert status == 200
    listed = json.loads(text)
    assert [(r["id"], r["figures"]) for r in listed] == [(1, {"mos_up": -0.5})]
    status, text = testserver.get("/tarnserver/reports.json?type=speed&testid=4")
    assert json.loads(text)[0]["figures"] == {"download_kbps": 25000, "upload_kbps": -0.001}
    # JSON keeps line breaks; only other controls and broken UTF-8 are replaced.
    odd = json.loads(testserver.get("/tarnserver/reports.json")[1])[1]
    assert (odd["plugin"], odd["sid"]) == ('","x\r\ny', "\ufffd\ufffd\ufffd")


def test_pages_carry_a_strict_policy_and_the_root_leads_to_the_test_page(testserver):
    testserver.post(REPORT_PATH, b"plugin=route&route.hops=3")
    for path in ("/tarnserver/", "/tarnserver/reports/1.html"):
        status, headers, body = testserver.request("GET", path)
        assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
        policy = [p.strip() for p in headers["Content-Security-Policy"].split(";")]
        assert "default-src 'none'" in policy and "style-src 'self'" in policy
        assert not any(p.startswith("script-src") for p in policy)
        assert headers["X-Content-Type-Options"] == "nosniff"
        assert b"<script" not in body
    status, headers, _ = testserver.request("GET", "/")
    assert status == 302 and headers["Location"] == "/vantor/index.html"
    # A page of another site whose name now points here sends that name.
    status, _, _ = testserver.request("GET", "/tarnserver/", headers={"Host": "rebound.example:%d" % testserver.http_port})
    assert status == 403


# ---------------------------------------------------------------- latency under load

class _Cells(html.parser.HTMLParser):
    """The rows of one table (by id of its section) as lists of cell texts."""

    def __init__(self, section_id):
        super().__init__()
        self.section_id = section_id
        self.inside = False
        self.rows = []
        self.cell = None

    def handle_starttag(self, tag, attrs):
        if tag == "section" and dict(attrs).get("id") == self.section_id:
            self.inside = True
        elif self.inside and tag == "tr":
            self.rows.append([])
        elif self.inside and tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag == "section":
            self.inside = False
        elif self.inside and tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def load_rows(page):
    parser = _Cells("load-latency")
    parser.feed(page.decode("utf-8"))
    return {row[0]: row[1:] for row in parser.rows[1:]}


SPEED_HEAD = b"plugin=act&testto=127.0.0.1&sid=s1&act.dspeed=19500000&act.uspeed=18000000&act.qos=97&act.uqos=98"
# Both directions probed; the upload's grade as a form encoder writes "+", and as an agent that leaves it.
PROBED = (SPEED_HEAD + b"&act.dlulidle=62&act.dlulmed=47215&act.dlulp90=51900&act.dlulp99=58004&act.dlulinc=47153"
          b"&act.dlulgrade=B&act.dlulrpm=1270&act.dlulnum=80&act.dlulfail=2&act.dlulidlenum=10&act.dlulidlefail=0"
          b"&act.dlultcp=46100&act.dlult=100,200&act.dlulrtt=40100,-1"
          b"&act.ululidle=9960&act.ululmed=9650&act.ululp90=9990&act.ululp99=3000000&act.ululinc=-310"
          b"&act.ululgrade=A%2B&act.ululrpm=6217&act.ululnum=79&act.ululfail=0&act.ululidlenum=10"
          b"&act.ululidlefail=0&act.ulultcp=error")
# Every figure of the download hostile; the upload's grade is "A+" as sent unencoded.
HOSTILE_PROBES = (SPEED_HEAD + b"&act.dlulidle=%3Cscript%3Ewindow.x%3D1%3C%2Fscript%3E&act.dlulmed=1e9"
                  b"&act.dlulinc=%22%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E&act.dlulgrade=%3Cb%3EA%3C%2Fb%3E"
                  b"&act.dlulrpm=-5&act.dlulnum=%26amp%3B&act.dlulfail=" + b"9" * 300 +
                  b"&act.ululgrade=A+&act.ululmed=0")


def test_a_speed_report_with_probes_shows_latency_under_load_and_one_without_shows_nothing_new(testserver):
    for body in (SPEED_HEAD, PROBED):
        assert testserver.post(REPORT_PATH, body)[0] == 200

    status, plain = testserver.get("/tarnserver/reports/1.html")
    assert status == 200
    assert b"load-latency" not in plain and b"Latency under load" not in plain and b"Grade" not in plain

    status, page = testserver.get("/tarnserver/reports/2.html")
    assert status == 200
    rows = load_rows(page)
    assert rows == {
        "Idle latency (median)": ["0.1 ms", "10 ms"],
        "Latency under load (median)": ["47 ms", "9.7 ms"],
        "90th percentile under load": ["52 ms", "10 ms"],
        "99th percentile under load": ["58 ms", "3000 ms"],
        "Increase under load": ["+47 ms", "-0.3 ms"],
        "Grade": ["B", "A+"],
        "Responsiveness (RPM)": ["1270", "6217"],
        "Probes under load": ["80, 2 failed", "79, none failed"],
        "Idle probes": ["10, none failed", "10, none failed"],
        "TCP round trip of the load (TCP_INFO median)": ["46 ms", "not available"],
    }

    # The list and its exports carry the loaded medians and the grades.
    status, listing = testserver.get("/tarnserver/")
    assert b"Grade down <b>B</b>" in listing and b"Grade up <b>A+</b>" in listing
    status, text = testserver.get("/tarnserver/reports.json?type=speed")
    figures = [r["figures"] for r in json.loads(text)]
    assert figures[0] == {"download_kbps": 19500, "upload_kbps": 18000}
    assert figures[1] == {"download_kbps": 19500, "upload_kbps": 18000, "load_down_ms": 47.215, "load_up_ms": 9.65,
                          "load_grade_down": "B", "load_grade_up": "A+"}
    status, _, data = testserver.request("GET", "/tarnserver/reports.csv")
    rows = list(csv.DictReader(io.StringIO(data.decode("utf-8"), newline="")))
    assert [(r["load_down_ms"], r["load_grade_up"]) for r in rows] == [("", ""), ("47.215", "A+")]


def test_hostile_probe_figures_are_escaped_and_never_read_as_figures(testserver):
    assert testserver.post(REPORT_PATH, HOSTILE_PROBES)[0] == 200
    status, page = testserver.get("/tarnserver/reports/1.html")
    assert status == 200
    assert b"<script" not in page and b"<img" not in page and b"<b>A</b>" not in page
    assert b"&lt;b&gt;A&lt;/b&gt;" in page and b"&lt;script&gt;" in page
    rows = load_rows(page)
    # Shown as sent (escaped, cut short), never as a figure.
    assert rows["Idle latency (median)"][0] == "<script>window.x=1</script>"
    assert rows["Latency under load (median)"] == ["1e9", "0.0 ms"]
    assert rows["Increase under load"][0] == '"><img src=x onerror=alert(1)>'
    assert rows["Grade"] == ["<b>A</b>", "A+"]
    assert rows["Responsiveness (RPM)"][0] == "-5"
    assert rows["Probes under load"][0] == "&amp;, " + "9" * 40 + "\u2026 failed"
    status, text = testserver.get("/tarnserver/reports.json")
    assert json.loads(text)[0]["figures"] == {"download_kbps": 19500, "upload_kbps": 18000, "load_up_ms": 0,
                                              "load_grade_up": "A+"}
