"""Absurd test specifications sent from a page: each one ends at once with the
invalid-parameter failure, the agent answers a version request after every
case, and its memory stays small over the whole table (its peak resident size
from /proc). A real test afterwards still runs to its result."""

import asyncio

import pytest
import websockets

from agent_fixture import Agent
from control_client import VERSION_REPLY, VERSION_REQUEST
from server_fixture import TestServer
from test_relay import command

INVALID = ("%%010100040001020000The parameters used for the test are invalid. "
           "Please contact the test provider and report the issue.")
RESULT = "%%010100010701020000100"
PEAK_LIMIT_KB = 64 * 1024

HOSTILE = [
    ("route", "pingsperhop=100000000"),
    ("route", "pingsperhop=-1"),
    ("route", "nodetimeout=99999999999"),
    ("capacity", "udppacketsize=0"),
    ("capacity", "udppacketsize=1000000"),
    ("capacity", "udpinitialbandwidth=2147483647"),
    ("dhcp", "retry=100000000"),
    ("dhcp", "timeo=forever"),
    ("voip", "packetspersecond=30000&simulationseconds=30000&lines=30000"),
    ("voip", "packetspersecond=1000&simulationseconds=3600&lines=1000"),
    ("voip", "simulationseconds=0"),
    ("voip", "bytesperpacket=-1"),
    ("speed", "numsockets=100000&displayspeed=end"),
    ("speed", "testtime=2000000000"),
    ("speed", "rttnumtests1=100000000"),
    ("efficiency", "numsockets=1000000"),
    ("efficiency", "recbuff=2147483647"),
    ("firewall", "testports=1/65535/tcp/1/x/2000000000"),
    ("firewall", "testid=DROP"),
]


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


async def until(ws, predicate, timeout):
    """Messages up to and including the first that satisfies predicate."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    seen = []
    while True:
        message = await asyncio.wait_for(ws.recv(), max(0.1, deadline - loop.time()))
        seen.append(message)
        if predicate(message):
            return seen


@pytest.fixture
def server():
    srv = TestServer()
    try:
        srv.start()
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def agent():
    a = Agent()
    try:
        a.start()
        yield a
    finally:
        a.cleanup()


def test_hostile_specifications_are_refused_and_the_agent_stays_small(agent, server):
    peaks = []

    async def main():
        async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as ws:
            hp = server.host_port
            await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
            assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
            for n, (kind, keys) in enumerate(HOSTILE):
                spec = "testtype=%s&sid=hostile-%d&testto=%s&%s" % (kind, n, hp, keys)
                await ws.send(command("12", "", spec))
                seen = await until(ws, lambda m: m == INVALID, 20)
                assert not any(m.startswith(RESULT) for m in seen), (kind, keys, seen)
                await ws.send(VERSION_REQUEST)
                await until(ws, lambda m: m == VERSION_REPLY, 10)
                peaks.append((kind, keys, peak_kb(agent.proc.pid)))

            # Still a working agent: a short real test reaches its result.
            spec = ("testtype=speed&sid=after&testto=%s&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                    "&rttnumtests=1&doupload=no" % hp)
            await ws.send(command("12", "", spec))
            seen = await until(ws, lambda m: m.startswith(RESULT) or m == INVALID, 60)
            assert seen[-1].startswith(RESULT) and "&bw=" in seen[-1], seen[-1][:200]

    asyncio.run(asyncio.wait_for(main(), 240))
    assert agent.proc.poll() is None
    print("peak resident kB per case:", [p[2] for p in peaks])
    over = [p for p in peaks if p[2] > PEAK_LIMIT_KB]
    assert not over, over


BUSY = "%%010100050001020000The test is busy. Please wait then refresh the page and try again."
MAX_RUNNING = 8


def test_tests_beyond_the_running_limit_are_answered_busy(agent):
    """Tests that wait for their start ticket hold their places; one more than
    the limit is refused as busy, and the agent goes on answering."""
    slow = TestServer("--ticket-delay", "20000")
    slow.start()
    try:
        async def main():
            async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as ws:
                hp = slow.host_port
                await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
                assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
                spec = "testtype=speed&testto=%s&testtime=1000&rttnumtests1=0&rttnumtests2=0&rttnumtests=0" % hp
                for n in range(MAX_RUNNING):
                    await ws.send(command("12", "", spec + "&sid=wait-%d" % n))
                created = 0
                while created < MAX_RUNNING:
                    message = await asyncio.wait_for(ws.recv(), 20)
                    assert message != BUSY
                    created += message == "Speed test created"
                await ws.send(command("12", "", spec + "&sid=one-more"))
                await until(ws, lambda m: m == BUSY, 20)
                await ws.send(VERSION_REQUEST)
                await until(ws, lambda m: m == VERSION_REPLY, 10)

        asyncio.run(asyncio.wait_for(main(), 120))
        assert agent.proc.poll() is None
    finally:
        slow.stop()
