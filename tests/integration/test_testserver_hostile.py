# labels: threaded
"""Hostile clients against the real test server over real sockets: trickled
heads, slow bodies, slow readers, idle and bare connections, bodies where
none belong and uploads that promise much and send nothing. Each is cut
within its deadline while an ordinary client, from another address, keeps
getting quick answers and a real agent still runs its speed test."""
import http.client
import socket
import threading
import time

import pytest

from agent_fixture import agent  # noqa: F401
from server_fixture import TestServer, sanitizer_build
from test_speed_page import keys, results, run_test, stored_report

# Short deadlines so that every case ends in a few seconds.
HEAD_S = 1.5
IDLE_S = 1.5
WINDOW_S = 1.0
SHARE = 8
LIMITS = ["--head-timeout", "1500", "--idle-timeout", "1500", "--min-rate", "4096", "--rate-window", "1000",
          "--per-address", str(SHARE), "--max-connections", "64", "--max-body", "600000",
          "--body-budget", "1000000"]
# Hostile clients come from another loopback address than the ordinary client
# and the agent, as they would from another machine.
HOSTILE = "127.0.0.2"
ORDINARY = "127.0.0.3"
# A cut must come within its deadline plus this much (scheduling, the 200 ms
# polls, the linger after a close).
SLACK_S = 2.5
SANITIZED = sanitizer_build()


@pytest.fixture(scope="module")
def server():
    with TestServer(*LIMITS) as srv:
        yield srv


def connect(server, port=None, source=HOSTILE, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect((server.address, port or server.http_port))
    return s


def wait_closed(s, limit_s, drain=False):
    """Seconds until the peer closes (EOF or reset), reading what comes; None
    when it is still open after limit_s. Without drain, data also counts as open."""
    start = time.monotonic()
    s.settimeout(0.1)
    while time.monotonic() - start < limit_s:
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - start
        if not data:
            return time.monotonic() - start
        if not drain and not data.startswith(b"HTTP/1.1 408"):
            continue
    return None


def rss_kib(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class OrdinaryClient:
    """Asks for the settings document every 50 ms from an address of its own and keeps the times."""

    def __init__(self, server):
        self.server = server
        self.times = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        deadline = time.monotonic() + 60
        while not self._stop.is_set() and time.monotonic() < deadline:
            start = time.monotonic()
            try:
                connection = http.client.HTTPConnection(self.server.address, self.server.http_port, timeout=5,
                                                        source_address=(ORDINARY, 0))
                connection.request("GET", "/vantor/VantorServer/mss")
                response = connection.getresponse()
                response.read()
                connection.close()
                if response.status != 200:
                    self.failures.append(response.status)
            except OSError as error:
                self.failures.append(repr(error))
            self.times.append(time.monotonic() - start)
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)

    def p99(self):
        ordered = sorted(self.times)
        return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


# ---------------------------------------------------------------- the cases
# Each returns a list of (what, seconds to the cut or None, limit in seconds).

def trickle(server, start_bytes, piece, limit_s):
    """Sends start_bytes, then piece every 200 ms: seconds until the server cuts."""
    s = connect(server)
    s.sendall(start_bytes)
    start = time.monotonic()
    closed = None
    while time.monotonic() - start < limit_s + 1:
        try:
            s.send(piece)
        except OSError:
            closed = time.monotonic() - start
            break
        if wait_closed(s, 0.2) is not None:
            closed = time.monotonic() - start
            break
    s.close()
    return closed


def trickled_head(server):
    # A byte every 200 ms: a time-out that each byte resets would never fire.
    closed = trickle(server, b"GET /vantor/VantorServer/mss HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"a",
                     HEAD_S + SLACK_S)
    return [("trickled head", closed, HEAD_S + SLACK_S)]


def slow_body(server):
    closed = trickle(server, b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
                     b"plugin=x&" * 2, WINDOW_S * 2 + SLACK_S)
    return [("slow body", closed, WINDOW_S * 2 + SLACK_S)]


def slow_reader(server):
    s = connect(server, rcvbuf=4096)
    s.sendall(b"GET /vantor/data.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    start = time.monotonic()
    while time.monotonic() - start < WINDOW_S * 2 + 1:
        s.recv(1)
        time.sleep(0.5)
    # Whatever the buffers hold drains quickly once the server has let go;
    # a server still streaming would keep sending past this.
    closed = wait_closed(s, SLACK_S + 2, drain=True)
    s.close()
    return [("slow reader", None if closed is None else time.monotonic() - start, WINDOW_S * 2 + SLACK_S + 3)]


def idle_keep_alive(server):
    s = connect(server)
    s.sendall(b"GET /vantor/VantorServer/mss HTTP/1.1\r\nHost: x\r\n\r\n")
    answer = s.recv(65536)
    assert answer.startswith(b"HTTP/1.1 200 ") and b"Connection: keep-alive" in answer
    closed = wait_closed(s, IDLE_S + SLACK_S + 2)
    s.close()
    return [("idle keep-alive", closed, IDLE_S + SLACK_S)]


def idle_flood(server):
    sockets = [connect(server) for _ in range(SHARE * 4)]
    # Past the share the server refuses with a 503 and a close; the share's
    # own connections get no 503, only their idle close.
    refused = 0
    deadline = time.monotonic() + 10
    for s in sockets:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            refused += s.recv(4096).startswith(b"HTTP/1.1 503 ")
        except OSError:
            pass
    assert refused >= len(sockets) - SHARE, refused
    start = time.monotonic()
    cuts = [wait_closed(s, IDLE_S + SLACK_S + 2) for s in sockets]
    for s in sockets:
        s.close()
    held = max(c for c in cuts if c is not None) if all(c is not None for c in cuts) else None
    return [("idle flood", held if held is None else time.monotonic() - start, IDLE_S + SLACK_S + 2)]


def large_bodies(server):
    cases = []
    for what, head in [
        ("body to an unknown path", b"POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n"),
        ("body to a body-less route", b"GET /vantor/VantorServer/mss HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n"),
        ("report over its limit", b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 600001\r\n\r\n"),
        ("chunked body to an unknown path",
         b"POST /no/such/path HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"),
    ]:
        s = connect(server)
        start = time.monotonic()
        s.sendall(head + b"x" * 65536)
        s.settimeout(SLACK_S)
        try:
            answer = s.recv(4096)
        except OSError:
            answer = b""
        # Answered at once from the head alone, then closed.
        assert answer.split(b"\r\n")[0] in (b"HTTP/1.1 404 Not Found", b"HTTP/1.1 413 Content Too Large"), (what, answer)
        assert b"Connection: close" in answer, (what, answer)
        cases.append((what, wait_closed(s, SLACK_S + 1, drain=True) and time.monotonic() - start, SLACK_S + 1))
        s.close()
    return cases


def body_budget(server):
    # The first report holds 600000 of the 1000000 bytes that all bodies share.
    first = connect(server)
    first.sendall(b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n")
    first.sendall(b"plugin=x&" * 1000)
    time.sleep(0.2)
    second = connect(server)
    start = time.monotonic()
    second.sendall(b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n")
    second.settimeout(SLACK_S)
    answer = second.recv(4096)
    assert answer.startswith(b"HTTP/1.1 503 "), answer
    waited = time.monotonic() - start
    second.close()
    first.close()
    return [("body past the shared budget", waited, SLACK_S)]


def silent_upload(server):
    status, body = server.get("/vantor/plugin/speed/createupload")
    assert status == 200
    upload_id = body.decode().strip().split("=", 1)[1]
    s = connect(server)
    s.sendall(("POST /vantor/llplugin/speed/uploadtest?uploadid=%s&to=1000 HTTP/1.1\r\nHost: x\r\n"
               "Content-Length: 1000000000\r\n\r\n" % upload_id).encode())
    closed = wait_closed(s, WINDOW_S * 2 + SLACK_S + 2)
    s.close()
    return [("upload that declares 1 GB and sends nothing", closed, WINDOW_S * 2 + SLACK_S)]


def download_port_connects(server):
    port = server.ports["mss.download.port"]
    sockets = [connect(server, port=port, rcvbuf=4096) for _ in range(SHARE * 3)]
    time.sleep(0.5)
    streaming = 0
    for s in sockets:
        s.settimeout(0.2)
        try:
            streaming += len(s.recv(1)) == 1
        except OSError:
            pass
    # Past the share, bare connects are closed without a byte.
    assert streaming <= SHARE, streaming
    start = time.monotonic()
    # Nobody reads: the rate floor ends the streams within a window or two.
    time.sleep(WINDOW_S * 2 + SLACK_S)
    cuts = [wait_closed(s, SLACK_S + 3, drain=True) for s in sockets]
    for s in sockets:
        s.close()
    held = None if any(c is None for c in cuts) else time.monotonic() - start
    return [("bare connects to the download port", held, WINDOW_S * 2 + 2 * SLACK_S + 3)]


def sip_register(server, source=ORDINARY):
    """One REGISTER over TCP to the SIP port from source: the status line of the answer."""
    s = connect(server, port=server.ports["voip.sipport"], source=source)
    s.settimeout(2)
    s.sendall(b"REGISTER sip:test@x SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.3:5060;branch=z9hG4bK1\r\n"
              b"Call-ID: ordinary\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n")
    answer = b""
    try:
        while b"\r\n\r\n" not in answer:
            data = s.recv(4096)
            if not data:
                break
            answer += data
    except OSError:
        pass
    s.close()
    return answer.split(b"\r\n")[0]


def sip_idle_flood(server):
    sockets = [connect(server, port=server.ports["voip.sipport"]) for _ in range(SHARE * 4)]
    # Past the share the SIP port closes at once; another address is still answered.
    refused = 0
    for s in sockets:
        s.settimeout(0.3)
        try:
            refused += s.recv(4096) == b""
        except socket.timeout:
            pass
        except OSError:
            refused += 1
    assert refused >= len(sockets) - SHARE, refused
    assert sip_register(server) == b"SIP/2.0 200 OK"
    start = time.monotonic()
    cuts = [wait_closed(s, IDLE_S + SLACK_S + 2) for s in sockets]
    for s in sockets:
        s.close()
    held = None if any(c is None for c in cuts) else time.monotonic() - start
    return [("idle flood on the SIP port", held, IDLE_S + SLACK_S + 2)]


def sip_never_reads(server):
    # INVITEs whose SDP comes back in each answer, from a peer that reads nothing:
    # a responder that blocks on sending would stall every other SIP client.
    s = connect(server, port=server.ports["voip.sipport"], rcvbuf=4096)
    sdp = b"v=0\r\n" + b"a=x:" + b"y" * 30000 + b"\r\n"
    invite = (b"INVITE sip:test@x SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.2:5060;branch=z9hG4bK2\r\n"
              b"Call-ID: never-reads\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
              b"Content-Length: %d\r\n\r\n" % len(sdp)) + sdp
    s.settimeout(0.2)
    sent = 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline and sent < 200:
        try:
            s.sendall(invite)
        except socket.timeout:
            break
        sent += 1
    start = time.monotonic()
    assert sip_register(server) == b"SIP/2.0 200 OK"
    answered = time.monotonic() - start
    # Nobody reads: the rate floor ends the connection within a window or two.
    # Once cut, only what the buffers already hold arrives before the close;
    # a responder still holding it would keep answering the queued INVITEs.
    time.sleep(WINDOW_S * 2 + SLACK_S)
    received = 0
    closed = False
    s.settimeout(0.5)
    read_until = time.monotonic() + 3
    while time.monotonic() < read_until:
        try:
            data = s.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            closed = True
            break
        if not data:
            closed = True
            break
        received += len(data)
    s.close()
    assert received < 4 * len(invite), (received, sent)
    return [("SIP answer while a SIP peer never reads", answered, SLACK_S),
            ("SIP peer that never reads", (time.monotonic() - start) if closed else None,
             WINDOW_S * 2 + SLACK_S + 4)]


CASES = [trickled_head, slow_body, slow_reader, idle_keep_alive, idle_flood, large_bodies, body_budget,
         silent_upload, download_port_connects, sip_idle_flood, sip_never_reads]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_hostile_client_is_cut_while_others_are_served(server, case):
    with OrdinaryClient(server) as ordinary:
        outcomes = case(server)
    for what, seconds, limit in outcomes:
        assert seconds is not None and seconds <= limit, (what, seconds, limit)
    assert not ordinary.failures, ordinary.failures
    # Served in time, not only served: a client held behind the attack waits
    # out its time-outs (1.5 s and more). A sanitizer build is slower at everything.
    assert ordinary.times and ordinary.p99() < (2.5 if SANITIZED else 1.0), ordinary.p99()
    assert rss_kib(server) < 256 * 1024
    # And the server answers normally afterwards.
    status, _ = server.get("/vantor/VantorServer/mss")
    assert status == 200


def test_share_is_per_address_and_comes_back(server):
    """The share counts open connections of one address: others keep theirs,
    and the address gets its share back once its connections end."""
    held = [connect(server) for _ in range(SHARE)]
    time.sleep(0.3)
    extra = connect(server)
    extra.settimeout(2)
    assert extra.recv(4096).startswith(b"HTTP/1.1 503 ")
    extra.close()
    other = connect(server, source=ORDINARY)
    other.sendall(b"GET /vantor/VantorServer/mss HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    other.settimeout(2)
    assert other.recv(4096).startswith(b"HTTP/1.1 200 ")
    other.close()
    for s in held:
        s.close()
    time.sleep(0.5)
    again = connect(server)
    again.sendall(b"GET /vantor/VantorServer/mss HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    again.settimeout(2)
    assert again.recv(4096).startswith(b"HTTP/1.1 200 ")
    again.close()


def test_agent_speed_test_and_report_under_a_slow_flood(server, agent):  # noqa: F811
    """A real agent runs both directions over both transports and posts its
    report while another address holds its whole share with trickled heads and
    bare connects to the speed download port."""
    stop = threading.Event()

    def flood():
        port = server.ports["mss.download.port"]
        sockets = []
        deadline = time.monotonic() + 120
        while not stop.is_set() and time.monotonic() < deadline:
            sockets = [s for s in sockets if s.fileno() >= 0]
            try:
                for target in (None, port):
                    s = connect(server, port=target, rcvbuf=4096)
                    if target is None:
                        s.send(b"GET / HTTP/1.1\r\n")
                    sockets.append(s)
            except OSError:
                pass
            for s in list(sockets[:-2 * SHARE]):
                s.close()
                sockets.remove(s)
            stop.wait(0.1)
        for s in sockets:
            s.close()

    thread = threading.Thread(target=flood, daemon=True)
    thread.start()
    try:
        for transport in ("socket", "http"):
            spec = ("testtype=speed&testtime=1000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1&uptype=%s&downtype=%s"
                    "&testid=31" % (transport, transport))
            messages = run_test(agent, server, spec)
            texts = results(messages)
            assert len(texts) == 2, messages
            assert int(keys(texts[0])["bw"]) > 0 and int(keys(texts[1])["bw"]) > 0
            repid = keys(messages[-1][len("%%030100012001020000"):])["repid"]
            assert stored_report(server, repid)["testspecid"] == "31"
    finally:
        stop.set()
        thread.join(10)


def test_trusted_proxy_names_the_client():
    """Behind a trusted proxy the forwarded address is the client, for the
    stored report as for every gate; the proxy itself counts only towards the
    total. Anyone else's X-Forwarded-For is ignored."""
    proxy, stranger = "127.0.0.4", "127.0.0.5"
    with TestServer("--per-address", "2", "--trusted-proxy", proxy) as srv:
        def post(source, forwarded):
            s = connect(srv, source=source)
            body = b"plugin=act&sid=1"
            s.sendall(b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      b"X-Forwarded-For: " + forwarded + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            s.settimeout(5)
            assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
            s.close()

        # The last address that is not a trusted proxy; what comes before it the client may have made up.
        post(proxy, b"198.51.100.7, 203.0.113.9, " + proxy.encode())
        post(stranger, b"203.0.113.9")
        assert [r["peer"] for r in srv.reports()] == ["203.0.113.9", stranger]

        held = [connect(srv, source=proxy) for _ in range(4)]
        time.sleep(0.3)
        for s in held:
            s.settimeout(0.2)
            with pytest.raises(socket.timeout):
                s.recv(1)  # still open: no 503, no close
            s.close()
