"""Long paths for the speed test: a delay-line lab at a round trip and a rate,
a tarn-testserver and an iperf3 server behind it, cubic on both end hosts (a
user's machine and a server; this machine's own default may differ), and the
socket buffer ceilings net.core.rmem_max / wmem_max of a stock machine or a
tuned one. Tarn runs the page's Start series speed keys through tarn-cli;
iperf3 runs with its own autotuned buffers and its first 2 s left out.

    with longpath_lab("tlp", rtt_ms=20, rate_mbit=100) as lab:
        with buffer_ceiling(STOCK_BUFFER_MAX):
            tarn = tarn_speed(lab)            # {"down": kbps, "up": kbps, "sessions": {...}}
            ref = iperf3_kbps(lab, lab.iperf3_port, "down", 8, omit=2)
"""
import contextlib
import json
import os
import re
import subprocess
import urllib.parse

from delay_lab import SERVER_ADDRESS, delay_lab, iperf3_kbps, iperf3_server  # noqa: F401 - iperf3_kbps for users
from netns_lab import cubic_allowed
from server_fixture import TestServer

STOCK_BUFFER_MAX = 212992        # net.core.rmem_max / wmem_max of a stock Debian
TUNED_BUFFER_MAX = 4 * 1024 * 1024
SPEED_SECONDS = 8                # the Start series' testtime, and iperf3's measured time
BUFFER_KEYS = ("net.core.rmem_max", "net.core.wmem_max")


def cli_binary():
    source = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    return os.environ.get("TARN_CLI_BIN") or os.path.join(source, "build", "tarn-cli")


def _sysctl(ns, key, value=None):
    prefix = ["ip", "netns", "exec", ns] if ns else []
    if value is None:
        done = subprocess.run(prefix + ["sysctl", "-n", key], capture_output=True, text=True, timeout=10,
                              check=True)
        return done.stdout.strip()
    # sysctl reports a refused value on stderr but may still exit 0: read it back.
    subprocess.run(prefix + ["sysctl", "-qw", "%s=%s" % (key, value)], capture_output=True, timeout=10)
    return _sysctl(ns, key).split() == str(value).split()


@contextlib.contextmanager
def buffer_ceiling(size, namespaces=()):
    """rmem_max and wmem_max at size: inside the namespaces where this kernel
    keeps them per namespace, else for the whole machine, restored on exit."""
    if namespaces and all(_sysctl(ns, key, size) for ns in namespaces for key in BUFFER_KEYS):
        yield "namespaces"
        return
    saved = {key: _sysctl(None, key) for key in BUFFER_KEYS}
    try:
        for key in BUFFER_KEYS:
            if not _sysctl(None, key, size):
                raise RuntimeError("cannot set %s" % key)
        yield "machine"
    finally:
        for key, value in saved.items():
            _sysctl(None, key, value)


@contextlib.contextmanager
def longpath_lab(prefix, rtt_ms, rate_mbit, queue_ms=None):
    """A delay line of rtt_ms round trip (half each way) and rate_mbit both
    ways, its FIFO holding queue_ms of the rate (default one round trip:
    a bandwidth-delay product of buffer)."""
    rate_kbit = rate_mbit * 1000
    queue_bytes = rate_kbit * 1000 // 8 * (rtt_ms if queue_ms is None else queue_ms) // 1000
    with delay_lab(prefix, rtt_ms * 500, rtt_ms * 500, rate_kbit=rate_kbit, queue_bytes=queue_bytes) as lab, \
            cubic_allowed():
        for ns in (lab.client_ns, lab.server_ns):
            if not _sysctl(ns, "net.ipv4.tcp_congestion_control", "cubic"):
                raise RuntimeError("cubic is not available")
        lab.queue_bytes = queue_bytes
        saved = os.environ.get("TARN_TESTSERVER_BIN")
        os.environ["TARN_TESTSERVER_BIN"] = lab.wrapper
        try:
            with TestServer("--listen", SERVER_ADDRESS + ":0", "--allow-host", SERVER_ADDRESS) as server, iperf3_server(lab) as port:
                lab.server, lab.iperf3_port = server, port
                yield lab
        finally:
            if saved is None:
                os.environ.pop("TARN_TESTSERVER_BIN", None)
            else:
                os.environ["TARN_TESTSERVER_BIN"] = saved


def tarn_speed(lab, *sets):
    """The page's Start series speed test (the form's values, plus any
    KEY=VALUE in sets) through tarn-cli in the client namespace: kbit/s per
    direction and the session counts the pre-test chose, from the audit of
    the report the server stored."""
    before = {r["mssid"] for r in lab.server.reports()}
    command = ["ip", "netns", "exec", lab.client_ns, cli_binary(), "--server", lab.server.host_port, "--json"]
    for pair in sets:
        command += ["--set", pair]
    done = subprocess.run(command + ["speed"], capture_output=True, text=True, timeout=180,
                          stdin=subprocess.DEVNULL)
    tests = json.loads(done.stdout)["tests"]
    if not tests:
        raise AssertionError("tarn-cli ran no test: %s %s" % (done.stdout[-1000:], done.stderr[-2000:]))
    test = tests[0]
    if test["status"] != "complete":
        raise AssertionError("speed test %s: %s %s" % (test["status"], test["failure"], done.stderr[-2000:]))
    figures = test["figures"]
    result = {d: figures[name]["bits_per_second"] / 1000.0
              for d, name in (("down", "download"), ("up", "upload")) if name in figures}
    result["sessions"] = {}
    for report in lab.server.reports():
        if report["mssid"] in before:
            continue
        audit = urllib.parse.unquote_plus(report["body"].decode("latin-1"))
        starts = [int(n) for n in re.findall(r"Starting TCP speed test using (\d+) sessions", audit)]
        result["pretests"] = audit.count("Performing pre-test to estimate sockets required")
        directions = [d for d in ("down", "up") if d in result]
        if len(starts) == len(directions):
            result["sessions"] = dict(zip(directions, starts))
            result["audit"] = audit
    return result
