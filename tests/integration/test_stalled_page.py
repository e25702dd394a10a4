# labels: threaded
"""A page that stops reading in the middle of a speed test: the test runs on,
another page is answered meanwhile, and when the page reads again it gets
both directions' results and the test's end, in order."""
import asyncio
import os
import socket
import time

import websockets

from agent_fixture import Agent

from test_relay import command
from test_speed_page import agent, keys, results, server, stored_report  # noqa: F401  (fixtures)

SPEC = "testtype=speed&testtime=3000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1&numsockets=1"
END = "%%030100012001020000"
STALL_S = 10


def small_window_socket(port):
    # A small receive buffer makes a page that stops reading push back on the
    # agent within a few kilobytes, instead of the kernel soaking up the stall.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.setblocking(False)
    return sock


async def version_check_seconds(agent):
    started = time.monotonic()
    async with websockets.connect(agent.ws_url, open_timeout=10) as ws:
        await ws.send("!!010100009999000000")
        reply = await asyncio.wait_for(ws.recv(), 10)
    assert reply.startswith("%%010100099901020000"), reply
    return time.monotonic() - started


async def run_stalled(agent, server):
    hp = server.host_port
    sock = small_window_socket(agent.port)
    async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10, sock=sock, max_queue=1,
                                  read_limit=1024) as ws:
        await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
        assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
        await ws.send(command("12", "", SPEC + "&testto=" + hp))
        messages = [await asyncio.wait_for(ws.recv(), 30)]
        # Stop reading; another page must still be served at once.
        stalled_until = time.monotonic() + STALL_S
        answered_in = await version_check_seconds(agent)
        await asyncio.sleep(max(0.0, stalled_until - time.monotonic()))
        resumed = time.monotonic()
        while not messages[-1].startswith(END):
            messages.append(await asyncio.wait_for(ws.recv(), 90))
        return messages, answered_in, time.monotonic() - resumed


def test_a_page_that_stops_reading_still_gets_every_result(server, agent):
    messages, answered_in, drained_in = asyncio.run(run_stalled(agent, server))
    assert answered_in < 2.0, "another page waited %.1f s behind the stalled one" % answered_in
    # The test ran on through the stall (about 8 s of it): its end was already
    # waiting when the page read again, not measured after.
    assert drained_in < 4.0, "the test's end came %.1f s after the page read again" % drained_in
    found = [keys(r) for r in results(messages)]
    assert [r.get("dir") for r in found] == ["d", "u"], messages[-6:]
    assert all(int(r["bw"]) > 0 for r in found), found
    # The results come before the end, and the report reached the server.
    repid = keys(messages[-1][len(END):])["repid"]
    assert int(repid) > 0, messages[-1]
    report = stored_report(server, repid)
    assert float(report["act.dspeed"]) > 0 and float(report["act.uspeed"]) > 0, report


STALL_LIMIT_S = 30  # the lowest the setting allows


async def flood_then_stall(agent, server):
    # Replies that the page never reads, more than the kernel's buffers take
    # (the agent sends test.txt back for each type 13), so the agent holds
    # them queued.
    with open(os.path.join(agent.workdir, "test.txt"), "w") as f:
        f.write("x" * (1 << 20))
    sock = small_window_socket(agent.port)
    async with websockets.connect(agent.ws_url, open_timeout=10, sock=sock, max_queue=1, read_limit=1024,
                                  ping_interval=None, close_timeout=1) as ws:
        hp = server.host_port
        await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
        assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
        for _ in range(8):
            await ws.send("!!010100000013000000")
        stalled = time.monotonic()
        # A slow build may take a while to queue the replies, so the stall's
        # start is known only to be after this moment.
        agent.wait_log("took nothing for %d s, closing" % STALL_LIMIT_S, timeout=STALL_LIMIT_S + 60)
        closed_after = time.monotonic() - stalled
        # Meanwhile and afterwards, other pages are served.
        answered_in = await version_check_seconds(agent)
    return closed_after, answered_in


def test_a_page_that_reads_nothing_for_the_stall_limit_is_closed(server):
    agent = Agent(env={"TARN_PAGE_STALL_TIMEOUT": str(STALL_LIMIT_S)})
    try:
        agent.start()
        closed_after, answered_in = asyncio.run(flood_then_stall(agent, server))
        # Closed at the limit, not before it.
        assert closed_after >= STALL_LIMIT_S - 1, closed_after
        assert answered_in < 2.0, answered_in
        assert agent.proc.poll() is None
    finally:
        agent.cleanup()
