# labels: threaded
"""/metrics of the real tarn-testserver: the Prometheus text that promtool
accepts, counters that follow the traffic, bounded labels, and who may read it."""

import re
import shutil
import socket
import subprocess
import time

import pytest

from server_fixture import TestServer

PROXY = "127.0.0.4"
METRICS_TYPE = "text/plain; version=0.0.4"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def exchange(server, method, path, body=b"", source="127.0.0.1", forwarded=None):
    """One request on its own connection: (status, headers text, body)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    try:
        s.connect((server.address, server.http_port))
        head = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (method, path)
        if forwarded:
            head += "X-Forwarded-For: %s\r\n" % forwarded
        if body:
            head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while len(data) < (4 << 20):
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode(errors="replace"), rest


def scrape(server, **kw):
    status, head, body = exchange(server, "GET", "/metrics", **kw)
    assert status == 200, head
    assert METRICS_TYPE in head
    return body.decode()


def samples(text):
    """{(name, labels text): value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        out[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return out


def value(parsed, name, labels=""):
    return parsed.get((name, labels), 0.0)


@pytest.fixture(scope="module")
def server():
    with TestServer("--trusted-proxy", PROXY, "--metrics-allow", "198.18.0.0/30") as srv:
        yield srv


@pytest.mark.skipif(shutil.which("promtool") is None, reason="promtool (Debian package prometheus) is not installed")
def test_metrics_pass_promtool_and_follow_the_traffic(server):
    before = samples(scrape(server))
    assert exchange(server, "GET", "/no/such/page-4711")[0] == 404
    for plugin in (b"speed", b"speed", b"voip", b'bad"type\\x'):
        assert exchange(server, "POST", "/vantor/VantorServer/report", b"plugin=" + plugin + b"&sid=1")[0] == 200

    # Bytes are counted as each connection closes: wait for the last ones (bounded).
    deadline = time.monotonic() + 10
    while True:
        text = scrape(server)
        after = samples(text)
        if value(after, "tarn_testserver_store_write_seconds_count") >= 4 or time.monotonic() > deadline:
            break
        time.sleep(0.1)

    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr

    def moved(name, labels=""):
        return value(after, name, labels) - value(before, name, labels)

    report = '{route="/vantor/VantorServer/report",status="200"}'
    assert moved("tarn_testserver_http_requests_total", report) == 4
    assert moved("tarn_testserver_http_requests_total", '{route="other",status="404"}') == 1
    assert moved("tarn_testserver_http_requests_total", '{route="/metrics",status="200"}') >= 1
    # The client's path never becomes a label value.
    assert "page-4711" not in text and "bad" not in text
    assert moved("tarn_testserver_tests_total", '{type="speed",outcome="stored"}') == 2
    assert moved("tarn_testserver_tests_total", '{type="voip",outcome="stored"}') == 1
    assert moved("tarn_testserver_tests_total", '{type="other",outcome="stored"}') == 1
    assert moved("tarn_testserver_reports_stored_total") == 4
    assert moved("tarn_testserver_reports_rejected_total") == 0
    assert moved("tarn_testserver_store_write_seconds_count") == 4
    assert moved("tarn_testserver_store_write_seconds_bucket", '{le="+Inf"}') == 4
    assert moved("tarn_testserver_store_write_seconds_sum") > 0
    for direction in ("in", "out"):
        assert moved("tarn_testserver_http_transferred_bytes_total", '{direction="%s"}' % direction) > 0
    # The scrape's own connection is open while it is answered.
    assert value(after, "tarn_testserver_http_connections") >= 1


# (case, source, forwarded client, status)
ACCESS = [
    ("loopback", "127.0.0.1", None, 200),
    ("any 127/8 source is loopback", "127.0.0.2", None, 200),
    ("a client in the allowed network", PROXY, "198.18.0.2", 200),
    ("a client outside it", PROXY, "198.18.0.9", 404),
]


@pytest.mark.parametrize("case,source,forwarded,status", ACCESS, ids=[a[0] for a in ACCESS])
def test_who_may_read_metrics(server, case, source, forwarded, status):
    got, _, body = exchange(server, "GET", "/metrics", source=source, forwarded=forwarded)
    assert got == status
    assert (b"tarn_testserver_" in body) == (status == 200)


def test_without_metrics_allow_only_loopback_reads():
    with TestServer("--trusted-proxy", PROXY) as srv:
        assert exchange(srv, "GET", "/metrics", source=PROXY, forwarded="198.18.0.2")[0] == 404
        assert exchange(srv, "GET", "/metrics", source="127.0.0.2")[0] == 200
