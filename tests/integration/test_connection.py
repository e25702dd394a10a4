# labels: threaded
"""Each page connection on a thread of its own, with deadlines and a cap:
silent peers hold nobody else up, idle ones are closed, a message too big
gets its close status."""
import asyncio
import socket
import time

import pytest
import websockets

from agent_fixture import running_agent


@pytest.fixture
def short_agent():
    # A short upgrade deadline and a small cap keep the tests quick.
    with running_agent(env={"TARN_UPGRADE_TIMEOUT": "2", "TARN_MAX_CONNECTIONS": "6"}) as a:
        yield a


def silent_sockets(port, n):
    return [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]


def closed_by_peer(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


async def version_over(url, **kwargs):
    async with websockets.connect(url, open_timeout=10, **kwargs) as ws:
        await ws.send("!!010100009999000000")
        return await asyncio.wait_for(ws.recv(), 10)


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_silent_connections_do_not_delay_an_upgrade(short_agent, secure):
    port = short_agent.tls_port if secure else short_agent.port
    idle = silent_sockets(port, 3)
    try:
        kwargs = {"ssl": short_agent.client_tls_context(), "server_hostname": "localhost"} if secure else {}
        started = time.monotonic()
        reply = asyncio.run(version_over(short_agent.wss_url if secure else short_agent.ws_url, **kwargs))
        elapsed = time.monotonic() - started
        assert reply.startswith("%%010100099901020000")
        assert elapsed < 1.0, "upgrade took %.2f s behind silent peers" % elapsed
    finally:
        for s in idle:
            s.close()


@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_a_socket_without_an_upgrade_is_closed_at_the_deadline(short_agent, secure):
    port = short_agent.tls_port if secure else short_agent.port
    (idle,) = silent_sockets(port, 1)
    started = time.monotonic()
    try:
        assert closed_by_peer(idle, 10)
        elapsed = time.monotonic() - started
        assert 1.5 <= elapsed < 5, "closed after %.2f s, deadline 2 s" % elapsed
    finally:
        idle.close()


def test_connections_over_the_cap_are_turned_away_at_once(short_agent):
    held = silent_sockets(short_agent.port, 6)
    try:
        extra = socket.create_connection(("127.0.0.1", short_agent.port), timeout=10)
        try:
            assert closed_by_peer(extra, 1.5)
        finally:
            extra.close()
        short_agent.wait_log("refusing more (TARN_MAX_CONNECTIONS)")
    finally:
        for s in held:
            s.close()
    # Once they are gone there is room again.
    deadline = time.monotonic() + 5
    while True:
        try:
            assert asyncio.run(version_over(short_agent.ws_url)).startswith("%%010100099901020000")
            break
        except (OSError, websockets.exceptions.WebSocketException, asyncio.TimeoutError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def test_a_single_frame_over_the_limit_gets_1009(short_agent):
    async def body():
        async with websockets.connect(short_agent.ws_url, open_timeout=10, max_size=None) as ws:
            await ws.send("!!010100009999000000" + "x" * 20000)
            with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                await asyncio.wait_for(ws.recv(), 10)
            return closed.value.rcvd.code if closed.value.rcvd is not None else None

    assert asyncio.run(body()) == 1009


def refused_upgrade(port, origin):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   "Origin: %s\r\n\r\n" % origin).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.split(b"\r\n", 1)[0]


def test_log_stays_within_its_bound_through_a_refusal_flood():
    limit = 16384
    with running_agent(env={"TARN_LOG_MAX_BYTES": str(limit)}) as a:
        # Many pages once each, then one page knocking again and again.
        origins = ["https://p%d.example" % i for i in range(40)] + ["https://drive-by.example"] * 1000
        for origin in origins:
            assert refused_upgrade(a.port, origin) == b"HTTP/1.1 403 Forbidden"
        # The agent still answers, and what it wrote stayed bounded.
        assert asyncio.run(version_over(a.ws_url)).startswith("%%010100099901020000")
        current, previous = a.read("log.txt"), a.read("log.txt.1")
        assert 0 < len(current.encode("latin-1")) <= limit
        assert 0 < len(previous.encode("latin-1")) <= limit
        both = previous + current
        assert "refused for origin https://drive-by.example: 1000 times so far" in both
        assert both.count("refused for origin https://drive-by.example") <= 4
