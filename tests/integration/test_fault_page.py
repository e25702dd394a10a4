# labels: threaded
"""Misbehaving pages: oversize WebSocket frames, and a page that goes away in
the middle of a test. The agent drops only that connection, finishes or ends
the test on its own, and frees every descriptor and thread."""
import asyncio
import socket
import struct

import pytest
import websockets

from agent_fixture import agent  # noqa: F401
from fault_support import IDS, PROGRESS, confirm, drive, resources, version_check, wait_settled
from server_fixture import TestServer
from test_relay import command
from ws_raw import RawClient

SPEED = "testtype=speed&testtime=3000&rttnumtests1=1&rttnumtests2=1&numsockets=2&sid=fault-page"
CAPACITY = ("testtype=capacity&sid=fault-page-cap&udppacketsize=500&udpinitialbandwidth=150"
            "&udpinitialubandwidth=150&udpmaxbandwidth=150&udpmaxubandwidth=150&confirmations=1"
            "&losswait=200")


@pytest.fixture(scope="module")
def server():
    with TestServer() as srv:
        yield srv



def oversize_frames():
    """Frame heads that announce more than the agent will ever buffer."""
    mask = b"\x01\x02\x03\x04"
    return {
        "64-bit length at its maximum": bytes([0x81, 0xFF]) + struct.pack(">Q", 2**63 - 1) + mask + b"x" * 100,
        "64-bit length with the top bit": bytes([0x81, 0xFF]) + struct.pack(">Q", 2**64 - 1) + mask + b"x" * 100,
        "1 MB announced, a little sent": bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 20) + mask + b"x" * 20000,
        "64 KB in a 16-bit length": bytes([0x82, 0xFE]) + struct.pack(">H", 65535) + mask + b"\0" * 65535,
    }


def test_oversize_frames_end_only_their_connection(agent, server):
    pid = agent.proc.pid
    asyncio.run(version_check(agent))
    baseline = resources(pid)

    async def main():
        # A real client sends a 2 MB message: the agent drops that connection.
        async with websockets.connect(agent.ws_url, open_timeout=10, max_size=None, ping_interval=None) as ws:
            try:
                await ws.send("!!010100099999020000" + "A" * (2 << 20))
                await asyncio.wait_for(ws.recv(), 20)
                raise AssertionError("the agent answered an oversize message")
            except websockets.ConnectionClosed:
                pass
        for name, frame in oversize_frames().items():
            raw = RawClient(agent.port)
            try:
                raw.upgrade()
                try:
                    raw.send(frame)
                except OSError:
                    pass  # the agent may close while we still write
                # The agent must end the connection itself: a quiet wait is not an end.
                raw.sock.settimeout(10)
                ended = False
                for _ in range(100):
                    try:
                        chunk = raw.sock.recv(65536)
                    except ConnectionResetError:
                        ended = True
                        break
                    except socket.timeout:
                        break
                    if not chunk:
                        ended = True
                        break
                assert ended, name
            finally:
                raw.close()
        # A normal client is served as before.
        await version_check(agent)

    asyncio.run(asyncio.wait_for(main(), 180))
    counts = wait_settled(pid, baseline)
    assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)


@pytest.mark.parametrize("spec", [SPEED, CAPACITY], ids=["speed", "capacity"])
def test_page_leaves_in_the_middle_of_a_test(agent, server, spec):
    pid = agent.proc.pid
    asyncio.run(version_check(agent))
    baseline = resources(pid)

    async def leave_during_test():
        async with websockets.connect(agent.ws_url, open_timeout=10, max_size=None, ping_interval=None) as ws:
            await confirm(ws, server)
            await ws.send(command("12", "", spec + "&testto=" + server.host_port))
            for _ in range(10000):
                message = await asyncio.wait_for(ws.recv(), 60)
                if message.startswith(PROGRESS):
                    return
            raise AssertionError("no progress")

    asyncio.run(asyncio.wait_for(leave_during_test(), 120))
    # The test runs to its end with nobody to tell, then frees what it held.
    counts = wait_settled(pid, baseline, timeout=120)
    assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)
    # A new page can run a whole test afterwards.
    messages, timed_out = asyncio.run(drive(agent, server, spec, timeout=200))
    assert not timed_out and messages[-1].startswith(IDS), messages[-5:]
