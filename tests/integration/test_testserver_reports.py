# labels: threaded
"""Report POSTs to tarn-testserver: stored byte for byte, answered with mssid/testid, listed back."""

import http.client
import json
import re
import socket
import subprocess
import tempfile
import threading

import pytest

from server_fixture import TestServer, testserver, server_binary  # noqa: F401  (fixture)

REPORT_PATH = "/vantor/VantorServer/report"
REPLY = re.compile(rb"^mssid=(\d+)&testid=(\d+)$")


def agent_style_post(server, body):
    """The request head exactly as the agent's HTTP client writes it."""
    head = (b"POST " + REPORT_PATH.encode() + b" HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            b"User-Agent: Mozilla/4.0 (Corvane)\r\nHost: 127.0.0.1\r\nContent-type: text/plain\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body))
    with socket.create_connection((server.address, server.http_port), timeout=10) as sock:
        sock.sendall(head + body)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = sock.recv(4096)
            assert chunk, answer
            answer += chunk
        head, _, rest = answer.partition(b"\r\n\r\n")
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1))
        while len(rest) < length:
            chunk = sock.recv(4096)
            assert chunk
            rest += chunk
    return head, rest


BODIES = {
    "form-with-encoded-console": b"plugin=route&src=act&ip=127.0.0.1&pxy=n&testto=srv&testspecid=0&sid=rta."
                                 b"&detail.console=Dec+12+2026%0A%0ASerial+number+++%3A+x%0A",
    "all-byte-values": bytes(range(256)),
    "line-breaks": b"plugin=voip\r\nsecond line\nthird\r",
    "empty": b"",
    "large": b"plugin=speed&detail.console=" + b"%41" * 300000,
}


@pytest.mark.parametrize("name", list(BODIES))
def test_report_body_is_stored_exactly_and_listed_back(testserver, name):
    body = BODIES[name]
    head, reply = agent_style_post(testserver, body)
    assert head.startswith(b"HTTP/1.1 200 OK")
    match = REPLY.match(reply)
    assert match, reply
    mssid = int(match.group(1))

    # Command line listing, HTTP listing and the raw body endpoint agree.
    listed = testserver.reports()
    assert [r["mssid"] for r in listed] == [mssid]
    assert listed[0]["body"] == body
    assert listed[0]["length"] == len(body)
    assert listed[0]["path"] == REPORT_PATH
    assert listed[0]["peer"] == "127.0.0.1"
    assert testserver.reports(via_http=True)[0]["body"] == body
    assert testserver.get("/tarnserver/reports/%d" % mssid) == (200, body)
    raw = subprocess.run([server_binary(), "--db", testserver.db, "--report-body", str(mssid)],
                         capture_output=True, check=True, timeout=30).stdout
    assert raw == body


def test_ids_and_test_grouping(testserver):
    replies = []
    for body in [b"plugin=speed&sid=a", b"plugin=speed&sid=a&testid=77", b"plugin=route&testid=abc",
                 b"plugin=route&x.testid=5", b"plugin=voip&testid=0"]:
        status, reply = testserver.post(REPORT_PATH, body)
        assert status == 200
        mssid, testid = map(int, REPLY.match(reply).groups())
        replies.append((mssid, testid))
    mssids = [m for m, _ in replies]
    assert mssids == sorted(set(mssids)) and all(m > 0 for m in mssids)
    # A positive testid in the body joins that test; anything else starts a new one.
    assert [t for _, t in replies] == [mssids[0], 77, mssids[2], mssids[3], mssids[4]]
    listed = testserver.reports()
    assert [(r["mssid"], r["testid"], r["plugin"]) for r in listed] == [
        (m, t, p) for (m, t), p in zip(replies, ["speed", "speed", "route", "route", "voip"])]
    assert listed[0]["sid"] == "a"
    status, text = testserver.get("/tarnserver/reports?testid=77")
    assert [r["mssid"] for r in json.loads(text)] == [mssids[1]]


def test_chunked_post_is_stored_decoded(testserver):
    connection = http.client.HTTPConnection(testserver.address, testserver.http_port, timeout=10)
    try:
        connection.request("POST", REPORT_PATH, body=iter([b"plugin=", b"firewall", b"&a=1"]),
                           encode_chunked=True, headers={"Transfer-Encoding": "chunked"})
        response = connection.getresponse()
        assert REPLY.match(response.read())
    finally:
        connection.close()
    assert testserver.reports()[0]["body"] == b"plugin=firewall&a=1"


def test_reports_survive_a_restart():
    workdir = tempfile.mkdtemp(prefix="tarn-testserver-")
    try:
        with TestServer(workdir=workdir) as first:
            first.post(REPORT_PATH, b"plugin=one")
        with TestServer(workdir=workdir) as second:
            status, reply = second.post(REPORT_PATH, b"plugin=two")
            assert REPLY.match(reply).group(1) == b"2"
            assert [r["body"] for r in second.reports()] == [b"plugin=one", b"plugin=two"]
    finally:
        subprocess.run(["rm", "-rf", workdir], check=False)


def test_concurrent_posts_get_distinct_ids(testserver):
    results = []
    lock = threading.Lock()

    def poster(n):
        for i in range(5):
            body = b"plugin=t%d&seq=%d" % (n, i)
            status, reply = testserver.post(REPORT_PATH, body)
            with lock:
                results.append((status, reply, body))

    threads = [threading.Thread(target=poster, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert len(results) == 30 and all(status == 200 for status, _, _ in results)
    by_id = {int(REPLY.match(reply).group(1)): body for _, reply, body in results}
    assert len(by_id) == 30
    stored = {r["mssid"]: r["body"] for r in testserver.reports()}
    assert stored == by_id


def test_report_path_takes_only_post(testserver):
    assert testserver.get(REPORT_PATH)[0] == 404
    assert testserver.reports() == []


def post_from(server, source, body):
    """One report POST from a chosen loopback source address: (status, headers, body)."""
    connection = http.client.HTTPConnection(server.address, server.http_port, timeout=10, source_address=(source, 0))
    try:
        connection.request("POST", REPORT_PATH, body=body)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def test_a_report_flood_from_one_address_is_held_back_alone():
    with TestServer("--report-rate", "5") as server:
        answers = [post_from(server, "127.0.0.1", b"plugin=speed&n=%d" % i) for i in range(8)]
        assert [status for status, _, _ in answers] == [200] * 5 + [429] * 3
        assert all(1 <= int(headers["Retry-After"]) <= 12 for _, headers, _ in answers[5:])
        # Another client is not held up by the first one's flood.
        assert post_from(server, "127.0.0.2", b"plugin=route")[0] == 200
        assert len(server.reports()) == 6


def test_a_test_belongs_to_the_address_that_started_it(testserver):
    def testid(source, body):
        status, _, reply = post_from(testserver, source, body)
        assert status == 200, reply
        return tuple(map(int, REPLY.match(reply).groups()))

    mssid, test = testid("127.0.0.1", b"plugin=speed&testid=500")
    assert test == 500
    # Another address naming the same test gets one of its own.
    stranger_mssid, stranger_test = testid("127.0.0.2", b"plugin=speed&testid=500")
    assert stranger_test == stranger_mssid
    assert testid("127.0.0.1", b"plugin=route&testid=500")[1] == 500
    # The same holds for a test the server numbered itself.
    own_mssid, own_test = testid("127.0.0.2", b"plugin=voip")
    assert own_test == own_mssid
    assert testid("127.0.0.1", b"plugin=voip&testid=%d" % own_test)[1] != own_test
    assert testid("127.0.0.2", b"plugin=voip&testid=%d" % own_test)[1] == own_test
    status, text = testserver.get("/tarnserver/reports?testid=500")
    assert [(r["peer"], r["plugin"]) for r in json.loads(text)] == [("127.0.0.1", "speed"), ("127.0.0.1", "route")]
