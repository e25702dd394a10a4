"""The report browser of tarn-testserver over real sockets: exports that real
CSV and JSON readers take whatever agents posted, and pages that carry a strict
policy."""

import csv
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
