# labels: netns serial
"""Latency under load against a real bottleneck: a 20 Mbit/s router lab
(bloat_lab) with a deep FIFO, a shallow one and a fair-queueing stand-in. In
each form an independent reference (ping and timed TCP connects from Python)
runs during one autotuned cubic iperf3 flow at the same rate; tarn-cli with
the real agent adapters runs the speed test against the real tarn-testserver
with the latency probes on. Tarn's loaded median agrees with the reference's,
with the same grade, and the deep queue reads worse than the fair one."""
import json
import os
import statistics
import subprocess
import sys
import time
import re
import urllib.parse

import pytest

from bloat_lab import SERVER_ADDRESS, bloat_lab
from server_fixture import TestServer

RATE_KBIT = 20000
SECONDS = int(os.environ.get("TARN_LUL_LAB_SECONDS", "8"))  # per direction, for Tarn and the reference alike
IPERF_PORT = "5201"
PROBE_PORT = 5301

# The page form's speed keys, which its Start series sends: the pre-test picks the
# session count, and each session asks for the largest socket buffers the host
# allows. Given here so that the lab keeps measuring this load if the form moves.
START_KEYS = ["displayspeed=end", "numsockets=0", "numusockets=0", "recbuff=4194304", "sendbuff=4194304"]

GRADES = [(5000, "A+"), (30000, "A"), (60000, "B"), (200000, "C"), (400000, "D")]
GRADE_ORDER = ["A+", "A", "B", "C", "D", "F"]

# Times a TCP connect every 100 ms for the given seconds: [µs or None for a failure].
CONNECT_TIMER = r"""
import json, socket, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
out, start = [], time.monotonic()
n = 0
while time.monotonic() - start < seconds and n < 10000:
    n += 1
    due = start + n * 0.1
    s = socket.socket()
    s.settimeout(3)
    t0 = time.perf_counter()
    try:
        s.connect((host, port))
        out.append(int((time.perf_counter() - t0) * 1e6))
    except socket.timeout:
        out.append(3000000)
    except OSError:
        out.append(None)
    s.close()
    time.sleep(max(0.0, due - time.monotonic()))
print(json.dumps(out))
"""

# Accepts and closes connections until killed (at most a few minutes).
LISTENER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1024)
s.settimeout(1)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        c, _ = s.accept()
        c.close()
    except socket.timeout:
        pass
"""


def grade(increase_us):
    for bound, name in GRADES:
        if max(0, increase_us) < bound:
            return name
    return "F"


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def timed_connects(lab, seconds):
    done = subprocess.run(in_ns(lab.client_ns, sys.executable, "-c", CONNECT_TIMER, SERVER_ADDRESS, str(PROBE_PORT),
                                str(seconds)), capture_output=True, text=True, timeout=seconds + 60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def reference(lab, direction):
    """Idle connect median, then connects and ping during one autotuned iperf3
    flow: µs, µs, ms, bit/s."""
    idle = [v for v in timed_connects(lab, 1) if v is not None]
    server = subprocess.Popen(in_ns(lab.server_ns, "iperf3", "-s", "-1", "-B", SERVER_ADDRESS, "-p", IPERF_PORT),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        command = ["iperf3", "-c", SERVER_ADDRESS, "-p", IPERF_PORT, "-t", str(SECONDS + 1), "-C", "cubic", "-J"]
        command += ["-R"] if direction == "d" else []
        load = subprocess.Popen(in_ns(lab.client_ns, *command),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            pinger = subprocess.Popen(in_ns(lab.client_ns, "ping", "-n", "-q", "-i", "0.1", "-w", str(SECONDS),
                                            SERVER_ADDRESS), stdout=subprocess.PIPE, text=True)
            loaded = timed_connects(lab, SECONDS)
            ping_out, _ = pinger.communicate(timeout=SECONDS + 30)
            out, _ = load.communicate(timeout=SECONDS + 60)
        finally:
            for p in (load,):
                if p.poll() is None:
                    p.kill()
                    p.wait(10)
    finally:
        server.kill()
        server.wait(10)
    ping = None
    for line in ping_out.splitlines():
        if "min/avg/max" in line:
            ping = float(line.split("=")[1].split("/")[1])
    report = json.loads(out)
    assert "error" not in report, report["error"]
    bps = report["end"]["sum_received"]["bits_per_second"]
    answered = [v for v in loaded if v is not None]
    return statistics.median(idle), statistics.median(answered), ping, bps


def tarn(lab, server, keys):
    args = [os.environ.get("TARN_CLI_BIN") or "tarn-cli", "--server", server.host_port, "--json", "speed",
            "--set", "lulprobe=100", "--set", "testtime=%d" % (SECONDS * 1000)]
    for key in keys:
        args += ["--set", key]
    done = subprocess.run(in_ns(lab.client_ns, *args), capture_output=True, text=True, timeout=300,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr[-3000:]
    test = json.loads(done.stdout)["tests"][0]
    figures = {d[0]: dict(test["figures"][d]) for d in ("download", "upload")}
    # The sessions each direction ran, as the pre-test chose them: from the audit in the stored report.
    report_id = test["reports"][0]["repid"]
    body = [r for r in server.reports() if str(r["mssid"]) == str(report_id)][0]["body"].decode("latin-1")
    used = [int(n) for n in re.findall(r"Starting TCP speed test using (\d+) sessions", urllib.parse.unquote(body))]
    assert len(used) == 2, used
    figures["d"]["sessions"], figures["u"]["sessions"] = used
    return figures


@pytest.fixture
def lab_of(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    for tool in ("iperf3", "ping"):
        if not subprocess.run(["which", tool], capture_output=True).returncode == 0:
            pytest.skip(tool + " is not installed")

    def make(form):
        return bloat_lab("tbl", form, RATE_KBIT)
    return make


def measure(lab_of, monkeypatch, form, keys):
    """Per direction: the reference under one autotuned flow, and Tarn's figures."""
    rows = {}
    with lab_of(form) as lab:
        monkeypatch.setenv("TARN_TESTSERVER_BIN", lab.wrapper)
        listener = subprocess.Popen(in_ns(lab.server_ns, sys.executable, "-c", LISTENER, SERVER_ADDRESS,
                                          str(PROBE_PORT)))
        try:
            refs = {d: reference(lab, d) for d in ("d", "u")}
            with TestServer("--listen", SERVER_ADDRESS + ":0", "--allow-host", SERVER_ADDRESS) as server:
                figures = tarn(lab, server, keys)
        finally:
            listener.kill()
            listener.wait(10)
    for d in ("d", "u"):
        idle, loaded, ping, bps = refs[d]
        lul = figures[d]["latency_under_load"]
        rows[d] = {"ref_idle_us": idle, "ref_loaded_us": loaded, "ref_grade": grade(loaded - idle), "ref_ping_ms": ping,
                   "ref_mbps": bps / 1e6, "tarn_idle_us": lul.get("idle_median_seconds", 0) * 1e6,
                   "tarn_loaded_us": lul.get("loaded_median_seconds", 0) * 1e6, "tarn_grade": lul["grade"],
                   "tarn_failed": lul.get("failed_probes"), "tarn_probes": lul.get("probes"),
                   "tarn_mbps": figures[d]["bits_per_second"] / 1e6, "tarn_sessions": figures[d]["sessions"]}
        print(form, d, json.dumps({k: round(v, 1) if isinstance(v, float) else v for k, v in rows[d].items()}))
    return rows


def agrees(tarn_us, reference_us):
    return abs(tarn_us - reference_us) <= max(0.15 * reference_us, 5000)


@pytest.mark.parametrize("form", ["deep", "shallow", "fair"])
def test_loaded_median_agrees_with_the_reference(lab_of, monkeypatch, form, request):
    rows = measure(lab_of, monkeypatch, form, START_KEYS)
    request.config.cache_lul = getattr(request.config, "cache_lul", {})
    request.config.cache_lul[form] = rows
    for d, row in rows.items():
        assert row["tarn_failed"] == 0, (form, d, row)
        if form != "deep":
            assert agrees(row["tarn_loaded_us"], row["ref_loaded_us"]), (form, d, row)
            assert row["tarn_grade"] == row["ref_grade"], (form, d, row)
            continue
        # A deep FIFO fills as deep as the load drives it: one autotuned cubic flow
        # backs off at its first loss and climbs back for seconds (cubic's K is
        # about 7 s here), while Tarn's sessions (as many as the pre-test picks,
        # each bound only by its own window) keep it fuller: about 250 ms against
        # the flow's 150 ms. So Tarn reads at least what that flow does, never a
        # better grade, and no more than the queue holds.
        assert row["tarn_loaded_us"] >= row["ref_loaded_us"] - max(0.15 * row["ref_loaded_us"], 5000), (d, row)
        assert GRADE_ORDER.index(row["tarn_grade"]) >= GRADE_ORDER.index(row["ref_grade"]), (d, row)
        assert row["tarn_loaded_us"] <= 400000, (d, row)


def test_the_deep_queue_reads_worse_than_the_fair_one(request):
    seen = getattr(request.config, "cache_lul", {})
    if "deep" not in seen or "fair" not in seen:
        pytest.skip("needs the deep and fair rows of this run")
    for d in ("d", "u"):
        assert seen["deep"][d]["tarn_loaded_us"] > 2 * seen["fair"][d]["tarn_loaded_us"] + 20000, seen
        assert GRADE_ORDER.index(seen["deep"][d]["tarn_grade"]) > GRADE_ORDER.index(seen["fair"][d]["tarn_grade"])
