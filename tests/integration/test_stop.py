# labels: threaded
"""The agent's stop: q, SIGINT and SIGTERM, in the console and in nogui mode,
idle or with a test or a long command running, end the process with status 0
within a few seconds."""
import asyncio
import signal
import subprocess
import time

import pytest
import websockets

from agent_fixture import Agent
from server_fixture import TestServer
from fault_support import PROGRESS
from firewall_page import free_ports
from test_relay import command

SPEED = ("testtype=speed&testtime=8000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1"
         "&uptype=socket&downtype=socket")


FIREWALL_PORTS = free_ports(3)


@pytest.fixture(scope="module")
def server():
    with TestServer("--firewall-ports", "%d-%d" % (FIREWALL_PORTS, FIREWALL_PORTS + 2)) as srv:
        yield srv


def stop(agent, how):
    if how == "q":
        agent.proc.stdin.write(b"q\n")
        agent.proc.stdin.flush()
    else:
        agent.proc.send_signal(how)
    started = time.monotonic()
    code = agent.proc.wait(15)
    return code, time.monotonic() - started


async def start_speed_test(agent, server):
    ws = await websockets.connect(agent.ws_url, max_size=None, open_timeout=10)
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
    assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
    await ws.send(command("12", "", SPEED + "&testto=" + hp))
    while not (await asyncio.wait_for(ws.recv(), 30)).startswith("%%010100010401020023"):
        pass  # running once progress flows
    return ws


async def start_long_wait(agent, server):
    ws = await websockets.connect(agent.ws_url, open_timeout=10)
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
    assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
    await ws.send(command("14", "600000", "1"))  # the connection's thread waits ten minutes
    await asyncio.sleep(0.3)
    return ws


CASES = [
    # (how, nogui, what runs)
    ("q", False, None),
    (signal.SIGINT, False, None),
    (signal.SIGTERM, False, None),
    (signal.SIGTERM, True, None),
    (signal.SIGINT, True, None),
    ("q", False, start_speed_test),
    (signal.SIGTERM, False, start_speed_test),
    (signal.SIGTERM, True, start_speed_test),
    (signal.SIGINT, False, start_long_wait),
]


@pytest.mark.parametrize("how,nogui,running", CASES,
                         ids=["%s-%s-%s" % (getattr(h, "name", h), "nogui" if n else "console",
                                            r.__name__ if r else "idle") for h, n, r in CASES])
def test_stop_exits_zero_within_seconds(server, how, nogui, running):
    agent = Agent(nogui=nogui)
    try:
        agent.start()
        loop = asyncio.new_event_loop()
        ws = loop.run_until_complete(running(agent, server)) if running else None
        code, took = stop(agent, how)
        assert code == 0, agent.read("stderr.txt")
        # A running test is stopped, not waited out; sanitizer builds are slow.
        assert took < (10 if running is start_speed_test else 6), "stop took %.1f s" % took
        if ws is not None:
            try:
                loop.run_until_complete(ws.close())
            except (websockets.exceptions.ConnectionClosed, OSError):
                pass  # the agent is gone: nothing left to close with
        loop.close()
        assert "StopSoftwareAgent" in agent.log()
    finally:
        agent.cleanup()


# Every other test type, stopped while it runs: (spec, message that shows it runs).
RUNNING = {
    "efficiency": ("testtype=efficiency&testtime=8000&rttnumtests1=1&rttnumtests2=1&numsockets=2", PROGRESS),
    "capacity": ("testtype=capacity&udppacketsize=500&udpinitialbandwidth=2&udpinitialubandwidth=2"
                 "&udpmaxbandwidth=2&udpmaxubandwidth=2&confirmations=1", PROGRESS),
    "voip": ("testtype=voip&rttnumtests=1&simulationseconds=20&packetspersecond=20&siptests=", PROGRESS),
    "route": ("testtype=route&pingsperhop=2&pingtimeout=1000&nodetimeout=200&nullhop=2", "created"),
    "firewall": ("testtype=firewall&testports=%d/%d/tcp/2+%d/%d/udp/1"
                 % (FIREWALL_PORTS, FIREWALL_PORTS + 1, FIREWALL_PORTS + 2, FIREWALL_PORTS + 2), "created"),
}


async def start_test(agent, server, spec, running):
    ws = await websockets.connect(agent.ws_url, max_size=None, open_timeout=10)
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
    assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
    await ws.send(command("12", "", spec + "&testto=" + hp))
    while running not in await asyncio.wait_for(ws.recv(), 30):
        pass
    return ws


@pytest.mark.parametrize("kind", sorted(RUNNING))
def test_sigterm_during_each_test_type_exits_zero(server, kind):
    agent = Agent(nogui=True)
    try:
        agent.start()
        loop = asyncio.new_event_loop()
        ws = loop.run_until_complete(start_test(agent, server, *RUNNING[kind]))
        code, took = stop(agent, signal.SIGTERM)
        assert code == 0, agent.read("stderr.txt")
        assert took < 10, "stop took %.1f s" % took
        try:
            loop.run_until_complete(ws.close())
        except (websockets.exceptions.ConnectionClosed, OSError):
            pass  # the agent is gone: nothing left to close with
        loop.close()
    finally:
        agent.cleanup()
