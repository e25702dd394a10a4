# labels: threaded
"""tarn-cli against the real tarn-testserver: every test type's --json
against the shipped schema and the report the server stored, --json-stream
lines arriving while a test runs, --csv, --prom under promtool, each exit
status from a real case, and the key table held against the page's form."""
import csv
import io
import json
import os
import shutil
import socket
import subprocess
import time
import urllib.parse

import pytest

from firewall_page import free_ports
from server_fixture import TestServer

SOURCE = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SCHEMA_PATH = os.path.join(SOURCE, "packaging", "tarn-cli.schema.json")
QUICK_SPEED = ["--set", "testtime=500", "--set", "rttnumtests1=1", "--set", "rttnumtests2=1", "--set", "rttnumtests=1"]


def cli_binary():
    return os.environ.get("TARN_CLI_BIN") or os.path.join(SOURCE, "build", "tarn-cli")


def run_cli(*args, timeout=180, cwd=None):
    return subprocess.run([cli_binary(), *args], capture_output=True, text=True, timeout=timeout, cwd=cwd,
                          stdin=subprocess.DEVNULL)


def validator():
    jsonschema = pytest.importorskip("jsonschema")
    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def stored(server, report_id):
    found = [r for r in server.reports() if r["mssid"] == report_id]
    assert len(found) == 1, report_id
    head = found[0]["body"].decode("latin-1").split("&detail.")[0]
    return dict(urllib.parse.parse_qsl(head, keep_blank_values=True))


@pytest.fixture(scope="module")
def lab():
    first = free_ports(2)
    with TestServer("--firewall-ports", "%d-%d" % (first, first + 1)) as server:
        server.firewall_first = first
        yield server


# --------------------------------------------------------------- each test type

LUL_COLUMNS = ["lul_grade"] + ["lul_%s_%s" % (side, part) for side in ("down", "up") for part in (
    "idle_ms", "loaded_ms", "p90_ms", "p99_ms", "increase_ms", "grade", "rpm", "probes", "failed", "tcp_ms")]


def speed_agrees(test, report):
    figures = test["figures"]
    assert figures["download"]["bits_per_second"] == int(report["act.dspeed"]) > 0
    assert figures["upload"]["bits_per_second"] == int(report["act.uspeed"]) > 0
    assert figures["download"]["bytes"] > 0 and figures["download"]["seconds"] > 0
    assert test["headline"]["download_bits_per_second"] == figures["download"]["bits_per_second"]
    assert figures["min_rtt"] <= figures["mean_rtt"] <= figures["max_rtt"]
    # tarn-cli asks for the latency probes as the page does; the report has the same figures, in µs.
    for side, d in (("download", "d"), ("upload", "u")):
        lul = figures[side]["latency_under_load"]
        assert lul["loaded_median_seconds"] == int(report["act.%slulmed" % d]) / 1e6
        assert lul["grade"] == report["act.%slulgrade" % d] and lul["probes"] == int(report["act.%slulnum" % d]) > 0
        assert lul["rpm"] == int(report["act.%slulrpm" % d])


def efficiency_agrees(test, report):
    assert test["figures"]["download"]["bits_per_second"] == int(report["act.dspeed"]) > 0
    assert "upload" not in test["figures"]


def capacity_agrees(test, report):
    for direction, key in (("download", "capacity.dcapacity"), ("upload", "capacity.ucapacity")):
        assert test["figures"][direction]["bits_per_second"] == int(report[key]) > 0
    assert test["figures"]["download"]["packet_bytes"] == int(report["capacity.packetsize"]) == 500


def voip_agrees(test, report):
    figures = test["figures"]
    assert figures["upload"]["mos"] == float(report["voip.mos"])
    assert figures["download"]["mos"] == float(report["voip.dmos"])
    assert figures["mean_rtt"] == pytest.approx(int(report["voip.rttavg"]) / 1000)
    assert test["headline"]["mos"] == min(float(report["voip.mos"]), float(report["voip.dmos"]))


def route_agrees(test, report):
    trace = test["figures"]["traces"][-1]
    assert len(trace["hops"]) == int(report["route.hops"]) == test["headline"]["route_hops"]
    assert trace["address"] == report["route.ipto"] and trace["reached"]


def firewall_agrees(test, report):
    figures = test["figures"]
    assert figures["open"] == int(report["firewall.popen"]) == 2
    assert figures["blocked"] + figures["refused"] == int(report["firewall.pblock"])
    assert test["headline"]["firewall_ports_open"] == 2


def dhcp_agrees(test, report):
    # No DHCP server answers on loopback: the test completes without an offer.
    assert test["figures"]["offered"] is (report["dhcp.offer"] == "y")
    assert test["headline"]["dhcp_offered"] == 0


CASES = [
    ("speed", QUICK_SPEED, "act", speed_agrees),
    ("efficiency", QUICK_SPEED[:2], "act", efficiency_agrees),
    ("capacity", ["--set", "udppacketsize=500", "--set", "udpinitialbandwidth=150", "--set", "udpinitialubandwidth=150",
                  "--set", "udpmaxbandwidth=150", "--set", "udpmaxubandwidth=150", "--set", "confirmations=1",
                  "--set", "losswait=200"], "capacity", capacity_agrees),
    ("voip", ["--set", "simulationseconds=1", "--set", "rttnumtests=2"], "voip", voip_agrees),
    ("route", ["--set", "pingsperhop=1", "--set", "pingtimeout=1000", "--set", "nodetimeout=1000"], "route",
     route_agrees),
    ("firewall", [], "firewall", firewall_agrees),
    ("dhcp", ["--set", "retry=0", "--set", "timeo=1"], "dhcp", dhcp_agrees),
]


@pytest.mark.parametrize("kind,args,plugin,agrees", CASES, ids=[c[0] for c in CASES])
def test_json_validates_and_agrees_with_the_stored_report(lab, kind, args, plugin, agrees):
    if kind == "firewall":
        args = ["--set", "testports=%d/%d/tcp/1" % (lab.firewall_first, lab.firewall_first + 1)]
    done = run_cli("--server", lab.host_port, "--json", kind, *args)
    assert done.returncode == 0, done.stderr
    # Standard output holds the document and nothing else.
    document = json.loads(done.stdout)
    validator().validate(document)
    assert document["schema"] == 1 and document["server"] == lab.host_port and document["exit_status"] == 0
    [test] = document["tests"]
    assert test["type"] == kind and test["status"] == "complete" and test["failure"] is None
    report_id = test["reports"][-1]["repid"]
    assert report_id > 0
    report = stored(lab, report_id)
    assert report["plugin"] == plugin
    assert report["sid"].startswith("cli-")
    agrees(test, report)


# --------------------------------------------------------------- outputs

def test_json_stream_lines_arrive_while_the_test_runs(lab):
    check = validator()
    # The VoIP stream runs its full time on loopback, where a speed test may end at the server's transfer limit.
    process = subprocess.Popen([cli_binary(), "--server", lab.host_port, "--json-stream", "voip",
                                "--set", "simulationseconds=3", "--set", "testid=77"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    lines = []
    try:
        for line in process.stdout:
            lines.append((time.monotonic(), json.loads(line)))
    finally:
        process.wait(timeout=120)
    assert process.returncode == 0, process.stderr.read()
    for _, event in lines:
        check.validate(event)
    names = [event["event"] for _, event in lines]
    assert names[0] == "start" and names[1] == "start" and names[-2:] == ["result", "end"], names
    progress = [(at, e) for at, e in lines if e["event"] == "progress"]
    assert len(progress) >= 5
    # Live: progress came in over most of the run, not in one burst at its end.
    result_at = next(at for at, e in lines if e["event"] == "result")
    assert result_at - progress[0][0] >= 2.0, (progress[0], result_at)
    assert [e["percent"] for _, e in progress] == sorted(e["percent"] for _, e in progress)
    result = next(e for _, e in lines if e["event"] == "result")
    assert result["test"] == "voip" and result["result"]["status"] == "complete"


def test_csv_parses_and_round_trips(lab):
    done = subprocess.run([cli_binary(), "--server", lab.host_port, "--csv", "speed", "dhcp", *QUICK_SPEED,
                           "--set", "timeo=1", "--set", "retry=0"], capture_output=True, timeout=180)
    assert done.returncode == 0, done.stderr
    text = done.stdout.decode()
    assert text.endswith("\r\n") and text.count("\r\n") == 3  # the page's line ends
    rows = list(csv.reader(io.StringIO(text, newline="")))
    header = rows[0]
    assert header == ["time", "server", "tests", "outcome", "download_mbps", "upload_mbps", "latency_ms", "jitter_ms",
                      "loss_pct", "mos", "hops", "capacity_down_mbps", "capacity_up_mbps", "firewall_open",
                      "firewall_blocked", "firewall_refused", "dhcp_offered", "notes"] + LUL_COLUMNS
    records = [dict(zip(header, row)) for row in rows[1:]]
    assert [r["tests"] for r in records] == ["speed", "dhcp"]
    assert all(r["outcome"] == "complete" and r["server"] == lab.host_port for r in records)
    assert float(records[0]["download_mbps"]) > 0 and records[1]["dhcp_offered"] == "0"
    assert records[0]["lul_grade"] in ("A+", "A", "B", "C", "D", "F") and float(records[0]["lul_up_loaded_ms"]) > 0
    assert records[1]["lul_grade"] == ""
    # Written again by the csv module, the rows read the same: quoting holds.
    again = io.StringIO(newline="")
    csv.writer(again, lineterminator="\r\n").writerows(rows)
    assert list(csv.reader(io.StringIO(again.getvalue(), newline=""))) == rows


def test_prom_file_passes_promtool_and_is_replaced_whole(lab, tmp_path):
    promtool = shutil.which("promtool")
    if not promtool:
        pytest.skip("promtool (Debian package prometheus) is not installed")
    target = tmp_path / "tarn.prom"
    target.write_text("old\n")
    done = run_cli("--server", lab.host_port, "--prom", str(target), "speed", "voip", *QUICK_SPEED,
                   "--set", "simulationseconds=1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # The human summary still goes to standard output.
    assert "speed: complete" in done.stdout and "Download" in done.stdout
    text = target.read_text()
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    samples = {line.split(" ")[0]: float(line.split(" ")[1]) for line in text.splitlines() if not line.startswith("#")}
    labels = '{server="%s",test="speed"}' % lab.host_port
    assert samples["tarn_test_success" + labels] == 1
    assert samples["tarn_download_bytes_per_second" + labels] > 0
    lul = '{server="%s",test="speed",direction="upload"}' % lab.host_port
    assert 0 < samples["tarn_latency_under_load_seconds" + lul] < 3
    assert samples["tarn_latency_under_load_failed_probes" + lul] == 0
    assert samples['tarn_mos{server="%s",test="voip"}' % lab.host_port] > 1
    assert abs(samples['tarn_last_result_timestamp_seconds{server="%s"}' % lab.host_port] - time.time()) < 60
    assert sorted(os.listdir(tmp_path)) == ["tarn.prom"]  # no temporary left, no log.txt in the working folder


# --------------------------------------------------------------- exit status

def test_exit_status_zero_when_every_test_passes(lab):
    done = run_cli("--server", lab.host_port, "dhcp", "--set", "timeo=1", "--set", "retry=0")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("dhcp: complete\n")


def test_exit_status_one_when_the_server_answers_its_ticket_busy(lab):
    lab.control(ticket_busy=1)
    try:
        done = run_cli("--server", lab.host_port, "--json", "speed", *QUICK_SPEED)
    finally:
        lab.control(ticket_busy=0)
    assert done.returncode == 1, done.stderr
    document = json.loads(done.stdout)
    validator().validate(document)
    [test] = document["tests"]
    assert document["exit_status"] == 1 and test["status"] == "failed"
    assert test["failure"]["code"] == -11
    assert test["failure"]["text"].startswith("The server is busy.")
    assert "The server is busy." in done.stderr


@pytest.mark.parametrize("args,message", [
    (["speed", "--set", "testtime=600001"], "testtime=600001: testtime of speed is a whole number in 0..600000"),
    (["voip", "--set", "lines=0"], "lines of voip is a whole number in 1..1000"),
    (["speed", "--set", "dodownload=maybe"], "dodownload of speed is one of yes|no"),
    (["speed", "--set", "nosuchkey=1"], "--set nosuchkey: no such key for speed"),
    (["dhcp", "--set", "testtime=10"], "--set testtime: no such key for dhcp"),
    (["speed", "--set", "testports=1&2"], "cannot hold"),
    (["warp"], "unknown test warp"),
    ([], "name at least one test"),
    (["speed", "--json", "--csv"], "choose one of"),
    (["speed", "--server", "bad host:80"], "--server bad host:80"),
    (["speed", "--frobnicate"], "unknown option --frobnicate"),
])
def test_exit_status_two_for_usage_errors(args, message):
    done = run_cli(*args, "--server", "127.0.0.1:9") if "--server" not in args else run_cli(*args)
    assert done.returncode == 2, (args, done.stderr)
    assert message in done.stderr
    assert done.stdout == ""


def test_exit_status_three_when_the_server_cannot_be_reached():
    with socket.socket() as s:  # a loopback port with nobody behind it
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    done = run_cli("--server", "127.0.0.1:%d" % port, "--json", "speed")
    assert done.returncode == 3, done.stderr
    document = json.loads(done.stdout)
    validator().validate(document)
    assert document["exit_status"] == 3 and document["tests"] == []
    assert "not reachable or not confirmed" in done.stderr


def test_exit_status_three_when_the_start_page_does_not_confirm():
    with TestServer("--allow-host", "example.invalid") as server:
        done = run_cli("--server", server.host_port, "speed")
    assert done.returncode == 3, done.stderr
    assert done.stdout == ""


def test_help_and_version_name_the_exit_statuses():
    done = run_cli("--help")
    assert done.returncode == 0
    for line in ("0  every test passed", "1  a test failed", "2  usage error", "3  the test server cannot be reached"):
        assert line in done.stdout
    assert "testtime=8000  (0..600000)" in done.stdout
    version = run_cli("--version")
    assert version.returncode == 0 and version.stdout.startswith("tarn-cli 5.60")


# --------------------------------------------------------------- one key table

def page_tests():
    script = ("import('%s').then(m => process.stdout.write(JSON.stringify(m.TESTS)))"
              % os.path.join(os.path.abspath(SOURCE), "web", "tarn-tests.mjs"))
    done = subprocess.run(["node", "-e", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_the_page_form_and_the_agent_read_one_key_table():
    if not shutil.which("node"):
        pytest.skip("node is not installed")
    keys_bin = os.environ.get("TARN_KEYS_BIN") or os.path.join(SOURCE, "build", "tests", "dump_test_keys")
    table = json.loads(subprocess.run([keys_bin], capture_output=True, text=True, check=True, timeout=30).stdout)
    page = page_tests()
    assert [t["type"] for t in page] == list(table)
    for test in page:
        rows = table[test["type"]]
        assert [k[0] for k in test["keys"]] == [r["key"] for r in rows], test["type"]
        for key, row in zip(test["keys"], rows):
            assert key[1] == row["form"], (test["type"], key[0])
            choices = "|".join(key[3]) if len(key) > 3 else None
            assert choices == row["choices"], (test["type"], key[0])
        numbers = {r["key"]: r["range"] for r in rows if "range" in r}
        assert test["numbers"] == numbers, test["type"]
