"""What keeps the agent safe to leave running, against the real binary over real
sockets: the page-origin gate on both listeners, the bound on fragmented
messages, fresh trust for a reused socket number, a listener that waits when
descriptors run out, and a quit during a running test."""
import asyncio
import os
import re
import socket
import subprocess
import time

import pytest
import websockets

from agent_fixture import Agent, agent  # noqa: F401  (pytest fixture)
from control_client import VERSION_REPLY, VERSION_REQUEST, Client, run
from server_fixture import sanitizer_build, testserver  # noqa: F401  (pytest fixture)
from ws_raw import RawClient, client_frame

CONFIRMED = ("%%010100020001020000v=516", "%%010100020101020000v=516")
RUN_UNKNOWN = "!!010100000012020000testtype=nosuch"
UNKNOWN_TYPE = ["%%010100010201020000", "%%010100010701020000", "%%010100012001020000"]


async def _version_with_origin(agent, secure, origin):
    """The version answer over one listener with the given Origin header (None: no header)."""
    if secure:
        kwargs = dict(ssl=agent.client_tls_context(), server_hostname="localhost")
        url = agent.wss_url
    else:
        kwargs = {}
        url = agent.ws_url
    async with websockets.connect(url, origin=origin, open_timeout=15, close_timeout=5, **kwargs) as ws:
        await ws.send(VERSION_REQUEST)
        return await asyncio.wait_for(ws.recv(), 10)


def _admitted(agent, secure, origin):
    """True when upgraded and answered, False when refused with 403."""
    try:
        assert asyncio.run(_version_with_origin(agent, secure, origin)) == VERSION_REPLY
        return True
    except websockets.exceptions.InvalidStatusCode as refused:
        assert refused.status_code == 403, origin
        return False


def _check_origins(agent, cases):
    for secure in (False, True):
        for origin, admitted in cases:
            assert _admitted(agent, secure, origin) == admitted, (secure, origin)


def test_default_origins_are_the_default_test_server_on_both_listeners(agent):
    _check_origins(agent, [
        (None, True),   # local tools send no Origin
        ("http://127.0.0.1:8080", True),
        ("http://localhost:8080", True),
        ("https://localhost:8080", True),
        ("HTTP://LOCALHOST:8080", True),
        ("http://127.0.0.1:8080.evil.example", False),
        ("http://127.0.0.1.evil.example:8080", False),
        ("http://127.0.0.1:80801", False),
        ("http://127.0.0.1", False),
        ("https://evil.example", False),
        ("null", False),
    ])
    log = agent.log()
    # One line per refused origin, naming it and the setting; each was refused
    # twice (once per listener), and the repeat is only counted.
    refusals = [line for line in log.splitlines() if line.startswith("WebSocket upgrade refused")]
    assert len(refusals) == 6, refusals
    assert ("WebSocket upgrade refused for origin https://evil.example: "
            "add it to TARN_ALLOWED_ORIGINS to admit it") in refusals
    assert ("WebSocket upgrade refused for origin null: not a web origin, "
            "only TARN_ALLOWED_ORIGINS=* admits it") in refusals
    assert "Upgrade to websocket\n" in log


@pytest.mark.parametrize("setting,cases,warned", [
    ("http://page.test:81, https://page.test", [
        ("http://page.test:81", True),
        ("https://page.test:443", True),
        ("http://page.test", False),
        ("http://127.0.0.1:8080", False),   # the default is replaced, not extended
        (None, True),
    ], False),
    ("*", [
        ("https://anything.example", True),
        ("null", True),
        (None, True),
    ], True),
])
def test_allowed_origins_setting(setting, cases, warned):
    a = Agent(env={"TARN_ALLOWED_ORIGINS": setting})
    try:
        a.start()
        _check_origins(a, cases)
        warning = "Warning: TARN_ALLOWED_ORIGINS=* lets any web page open a WebSocket to this agent\n"
        assert (warning in a.log()) == warned
        assert a.stop() == 0
        assert (warning in a.stdout()) == warned
    finally:
        a.cleanup()


def _rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.parametrize("secure", [False, True], ids=["plain", "tls"])
def test_endless_continuation_frames_close_with_1009(agent, secure):
    if secure:
        ctx = agent.client_tls_context()
        raw = socket.create_connection(("127.0.0.1", agent.tls_port), timeout=10)
        client = RawClient(agent.tls_port, sock=ctx.wrap_socket(raw, server_hostname="localhost"))
    else:
        client = RawClient(agent.port)
    try:
        head, _ = client.upgrade()
        assert head.startswith("HTTP/1.1 101 ")
        before = _rss_kib(agent.proc.pid)
        piece = "c" * 9000
        sent = 0
        closed_by_agent = False
        try:
            client.send(client_frame(1, piece, fin=False))
            # Up to 64 MiB of continuations; the agent must end it long before.
            for _ in range(64 * 1024 * 1024 // len(piece)):
                client.send(client_frame(0, piece, fin=False))
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError, OSError):
            closed_by_agent = True
        assert closed_by_agent or sent < 64 * 1024 * 1024
        fin, opcode, payload, _ = client.read_frame()
        assert (fin, opcode, payload) == (True, 8, b"\x03\xf1")
        assert client.wait_closed(10)
        grown = _rss_kib(agent.proc.pid) - before
        assert grown < 8 * 1024, "RSS grew by %d KiB" % grown
    finally:
        client.close()
    assert "Message too big on socket" in agent.log()
    # The agent goes on serving.
    assert _admitted(agent, False, None)


def _socket_numbers(agent):
    return [int(n) for n in re.findall(r"New connection on socket (\d+)\n", agent.log())]


def _confirm_message(testserver):  # noqa: F811
    host = "127.0.0.1:%d" % testserver.http_port
    return "!!010100000010020%03d%s%s" % (20 + len(host), host, "/start?x=1&dh=%s" % host)


async def _next_on_the_same_number(agent, confirm, use_first):
    """A confirmed client, after use_first(client), closes; returns a new client
    that the agent accepted on the same socket number."""
    for _ in range(5):
        first = await Client.connect(agent.port)
        await first.send(confirm)
        assert await first.recv(30) in CONFIRMED
        await use_first(first)
        number = _socket_numbers(agent)[-1]
        destroyed = "Destroying HttpServerSession on socket %d\n" % number
        seen = agent.log().count(destroyed)
        await first.close()
        agent.wait_log(destroyed, count=seen + 1)
        second = await Client.connect(agent.port)
        if _socket_numbers(agent)[-1] == number:
            return second
        await second.close()   # another number this time: nothing to show
    pytest.fail("the socket number was never reused")


def test_a_reused_socket_number_starts_unconfirmed(agent, testserver):  # noqa: F811
    confirm = _confirm_message(testserver)

    async def run_unknown(client):
        await client.send(RUN_UNKNOWN)
        assert [await client.recv(30) for _ in UNKNOWN_TYPE] == UNKNOWN_TYPE

    async def scenario():
        second = await _next_on_the_same_number(agent, confirm, run_unknown)
        try:
            # Neither a test nor a relay-only command runs for the new client.
            await second.send(RUN_UNKNOWN)
            await second.expect_nothing(1.5)
            assert await second.exchange("!!010100000014020021" "0" "7") == []
            await second.send(confirm)
            assert await second.recv(30) in CONFIRMED
            await run_unknown(second)
        finally:
            await second.close()
    run(scenario())


def test_a_running_test_does_not_talk_to_the_next_owner_of_its_socket_number(agent, testserver):  # noqa: F811
    host = "127.0.0.1:%d" % testserver.http_port

    async def start_speed_test(client):
        await client.send("!!010100000012020000testtype=speed&sid=handover&testto=%s&testtime=8000"
                          "&rttnumtests=1" % host)
        while not (await client.recv(30)).startswith("%%010100010401020023"):
            pass

    async def scenario():
        second = await _next_on_the_same_number(agent, _confirm_message(testserver), start_speed_test)
        try:
            # The old test goes on measuring; none of its progress reaches the new page.
            await second.expect_nothing(2.0)
        finally:
            await second.close()
    run(scenario())


def _cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The sanitizers' own checks need descriptors: with none left, UBSan's vptr
# check cannot read the object and reports any new std::thread's state as
# invalid (a five-line program that starts a thread with no descriptor free
# gets the same report), and LeakSanitizer cannot list the threads.
@pytest.mark.skipif(sanitizer_build("TARN_BIN", "tarn"), reason="the sanitizers need descriptors of their own")
def test_out_of_descriptors_the_listener_waits_and_recovers(agent):
    pid = agent.proc.pid
    in_use = len(os.listdir("/proc/%d/fd" % pid))
    limit = in_use + 24
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)], check=True)
    clients = []
    try:
        # More clients than descriptors: the rest wait in the backlog.
        for _ in range(limit + 16):
            clients.append(socket.create_connection(("127.0.0.1", agent.port), timeout=10))
        agent.wait_log("WebServer: accept failed on port %d [" % agent.port, timeout=15)
        start_cpu, start = _cpu_seconds(pid), time.monotonic()
        time.sleep(3)
        share = (_cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)
        assert share < 0.3, "the agent used %.0f %% of a core while out of descriptors" % (share * 100)
        # Some 30 failed tries by now, one line.
        assert agent.log().count("WebServer: accept failed on port %d [" % agent.port) == 1
    finally:
        for c in clients:
            c.close()
    # Once the clients have gone it serves again, and says so.
    assert _admitted(agent, False, None)
    agent.wait_log("WebServer: accepting again on port %d\n" % agent.port)


def test_quit_during_a_running_test_exits_cleanly(testserver):  # noqa: F811
    a = Agent()
    try:
        a.start()
        host = "127.0.0.1:%d" % testserver.http_port

        async def start_test():
            client = await Client.connect(a.port)
            await client.send(_confirm_message(testserver))
            assert await client.recv(30) in CONFIRMED
            await client.send("!!010100000012020000testtype=speed&sid=quit1&testto=%s&testtime=30000"
                              "&rttnumtests=1" % host)
            # Wait until the test measures.
            for _ in range(2000):
                if (await client.recv(30)).startswith("%%010100010401020023"):
                    return client
            pytest.fail("the test never reported progress")
        client = run(start_test())
        started = time.monotonic()
        code = a.stop(timeout=30)
        assert code == 0, a.read("stderr.txt")
        assert time.monotonic() - started < 30
        stderr = a.read("stderr.txt")
        assert "AddressSanitizer" not in stderr and "runtime error" not in stderr, stderr
        assert "StopSoftwareAgent\n" in a.log()
        del client
    finally:
        a.cleanup()
