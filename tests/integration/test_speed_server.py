# labels: threaded
"""The speed responders of tarn-testserver spoken to by a plain client written
from the wire protocol: socket download and upload with their reports and TCP
statistics, round-trip probes on the upload port, and the HTTP-mode exchanges."""

import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from server_fixture import TestServer  # noqa: E402

STOP = b"**STOP**"
MARKER = bytes([1, 2, 3, 4, 5, 6, 7, 8])


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_until(sock, predicate, limit_s=10.0):
    """Reads until predicate(data) holds; bounded in time."""
    data = b""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and not predicate(data):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def parse_stats(text):
    pairs = {}
    for item in text.split("&"):
        if "=" in item:
            key, value = item.split("=", 1)
            if key == "eof":
                break
            pairs[key] = int(value)
    return pairs


def loopback_mtu():
    """The path MTU the kernel reports over lo: the device MTU, at most the IP maximum."""
    with open("/sys/class/net/lo/mtu") as f:
        return min(int(f.read()), 65535)


@pytest.fixture(scope="module")
def server():
    with TestServer() as srv:
        yield srv


def test_settings_name_speed_ports_and_acm(server):
    status, body = server.get("/vantor/VantorServer/mss")
    assert status == 200
    lines = dict(line.split("=", 1) for line in body.decode().splitlines() if "=" in line)
    assert int(lines["mss.download.port"]) == server.ports["mss.download.port"]
    assert int(lines["mss.upload.port"]) == server.ports["mss.upload.port"]
    assert "speed" in lines["mss.plugins"].split(",")
    status, caps = server.get("/vantor/VantorServer/acmcaps")
    assert status == 200 and b"acmver=1" in caps


def test_socket_download_sends_until_stop_then_statistics(server):
    with connect(server.ports["mss.download.port"]) as s:
        got = read_until(s, lambda d: len(d) >= 1_000_000)
        assert len(got) >= 1_000_000
        s.sendall(STOP)
        tail = read_until(s, lambda d: MARKER in d and b"eof=" in d.split(MARKER)[-1], 20)
        assert MARKER in tail
        stats = parse_stats(tail.split(MARKER)[-1].decode())
        assert stats["tcpmtu"] == loopback_mtu()
        assert stats["tcptxpretx"] >= 0 and "tcpbyteslost" in stats and "tcprxpooo" in stats


def upload_report(sock):
    head = read_until(sock, lambda d: len(d) >= 4)
    (count,) = struct.unpack(">I", head[:4])
    body = head[4:] + read_until(sock, lambda d: len(head) - 4 + len(d) >= 8 * count)
    return [struct.unpack(">II", body[8 * i:8 * i + 8]) for i in range(count)], body[8 * count:]


def test_socket_upload_reports_every_byte_per_millisecond(server):
    with connect(server.ports["mss.upload.port"]) as s:
        s.sendall(b"**TESTLENGTH=500**")
        sent = 0
        block = os.urandom(32768).replace(b"*", b"-")
        start = time.monotonic()
        while time.monotonic() - start < 0.4 and sent < 200_000_000:
            s.sendall(block)
            sent += len(block)
        s.sendall(STOP)
        samples, rest = upload_report(s)
        assert rest == b""
        assert sum(b for _, b in samples) == sent
        offsets = [t for t, _ in samples]
        assert offsets == sorted(set(offsets)) and offsets[0] == 0
        assert offsets[-1] > 0  # spread over the time of sending (loosely: the machine may be busy)
        # The statistics follow a second stop text, without a marker.
        s.sendall(STOP)
        stats = parse_stats(read_until(s, lambda d: b"eof=" in d).decode())
        assert stats["tcpmtu"] == loopback_mtu()


# Near misses of the stop text, and a star right before it: only the real one ends the upload.
STARRY_BODY = b"*" + b"**STO" + b"x*S*" + b"**STOP*" + b"-" * 50 + b"*"


@pytest.mark.parametrize("split", range(len(STOP)))
def test_socket_upload_finds_the_stop_text_wherever_it_is_cut(server, split):
    with connect(server.ports["mss.upload.port"]) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"**TESTLENGTH=100**" + STARRY_BODY + STOP[:split])
        time.sleep(0.05)  # the rest most likely arrives as a piece of its own
        s.sendall(STOP[split:])
        samples, _ = upload_report(s)
        assert sum(b for _, b in samples) == len(STARRY_BODY)


def test_probes_on_the_upload_port_do_not_disturb_it(server):
    probes = [connect(server.ports["mss.upload.port"]) for _ in range(5)]
    for p in probes:
        p.close()
    with connect(server.ports["mss.upload.port"]) as s:
        s.sendall(b"**TESTLENGTH=100**" + b"x" * 1000 + STOP)
        samples, _ = upload_report(s)
        assert sum(b for _, b in samples) == 1000


def test_http_download_streams_until_stop(server):
    with connect(server.http_port) as s:
        s.sendall(b"GET /vantor/data.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = read_until(s, lambda d: len(d) > 500_000)
        assert got.startswith(b"HTTP/1.1 200")
        s.sendall(STOP)
        tail = read_until(s, lambda d: MARKER in d and b"eof=" in d.split(MARKER)[-1], 20)
        assert parse_stats(tail.split(MARKER)[-1].decode())["tcpmtu"] == loopback_mtu()


def test_http_upload_round_trip(server):
    status, body = server.get("/vantor/plugin/speed/createupload")
    assert status == 200
    lines = body.decode().splitlines()
    upload_id = [line[len("resultset="):] for line in lines if line.startswith("resultset=")][0]
    assert 0 < len(upload_id) <= 19

    payload = b"y" * 300_000
    with connect(server.http_port) as s:
        s.sendall(("POST /vantor/llplugin/speed/uploadtest?uploadid=%s&to=1000 HTTP/1.1\r\n"
                   "Host: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (upload_id, len(payload))).encode())
        s.sendall(payload)
        status, report = server.get("/vantor/plugin/speed/getupload?uploadid=" + upload_id)
    assert status == 200
    text = report.decode()
    head, _, stats = text.rpartition("\n")
    lines = head.split("\n")
    assert lines[0].startswith("len=")
    count = int(lines[0][4:])
    samples = [tuple(map(int, line.split(","))) for line in lines[1:1 + count]]
    assert len(samples) == count and sum(b for _, b in samples) == len(payload)
    assert parse_stats(stats.lstrip("&"))["tcpmtu"] == loopback_mtu()
    # A report is given once; an unknown id is refused.
    assert server.get("/vantor/plugin/speed/getupload?uploadid=" + upload_id)[0] == 404
    assert server.get("/vantor/plugin/speed/getupload?uploadid=nothere")[0] == 404


def get_from(server, source, path):
    """One GET from a chosen loopback source address: (status, body)."""
    with socket.create_connection((server.address, server.http_port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
        answer = read_until(s, lambda data: False, 10.0)
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def create_upload(server, source):
    status, body = get_from(server, source, "/vantor/plugin/speed/createupload")
    ids = [line[len("resultset="):] for line in body.decode().splitlines() if line.startswith("resultset=")]
    return status, ids[0] if ids else None


def test_an_upload_flood_from_one_address_leaves_another_address_running():
    with TestServer("--uploads-per-address", "4") as srv:
        status, upload_id = create_upload(srv, "127.0.0.1")
        assert status == 200
        payload = b"y" * 200_000
        with connect(srv.http_port) as s:
            s.sendall(("POST /vantor/llplugin/speed/uploadtest?uploadid=%s&to=1000 HTTP/1.1\r\n"
                       "Host: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % (upload_id, 2 * len(payload))).encode())
            s.sendall(payload)
            # A stranger asks for far more records than the whole table used to hold.
            statuses = [create_upload(srv, "127.0.0.2")[0] for _ in range(300)]
            assert statuses == [200] * 4 + [503] * 296
            # The stranger cannot use or read the running upload either.
            assert get_from(srv, "127.0.0.2", "/vantor/plugin/speed/getupload?uploadid=" + upload_id)[0] == 404
            s.sendall(payload)
            # The server counts the second half when it has read it: ask until it has, within a bound.
            deadline = time.monotonic() + 10
            while True:
                status, report = get_from(srv, "127.0.0.1", "/vantor/plugin/speed/getupload?uploadid=" + upload_id)
                assert status == 200
                lines = report.decode().rpartition("\n")[0].split("\n")
                count = int(lines[0][4:])
                received = sum(int(line.split(",")[1]) for line in lines[1:1 + count])
                if received == 2 * len(payload) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
        assert received == 2 * len(payload)
        # Its own share is separate from the stranger's.
        assert create_upload(srv, "127.0.0.1")[0] == 200


def test_acm_version_zero_sends_no_statistics():
    with TestServer("--acmver", "0") as srv:
        _, caps = srv.get("/vantor/VantorServer/acmcaps")
        assert b"acmver=0" in caps
        with connect(srv.ports["mss.upload.port"]) as s:
            s.sendall(b"**TESTLENGTH=100**" + b"z" * 500 + STOP)
            samples, _ = upload_report(s)
            assert sum(b for _, b in samples) == 500
            s.sendall(STOP)
            s.settimeout(1.5)
            # Nothing follows: the server waits, or closes once the exchange is over.
            try:
                assert s.recv(100) == b""
            except socket.timeout:
                pass
