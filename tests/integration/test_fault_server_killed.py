# labels: threaded
"""The test server dies (SIGKILL) in the middle of a speed, an efficiency and a
capacity test: the page gets the test's end message with no report id, the
agent keeps answering, and no descriptor or thread is left behind."""
import asyncio
import time

import pytest

from agent_fixture import agent  # noqa: F401
from fault_support import IDS, PROGRESS, drive, resources, version_check, wait_settled
from server_fixture import TestServer

CASES = {
    "speed": "testtype=speed&testtime=4000&rttnumtests1=1&rttnumtests2=1&numsockets=2&sid=fault-speed",
    "efficiency": "testtype=efficiency&testtime=4000&rttnumtests1=1&rttnumtests2=1&numsockets=2&sid=fault-eff",
    "capacity": ("testtype=capacity&sid=fault-cap&udppacketsize=500&udpinitialbandwidth=150"
                 "&udpinitialubandwidth=150&udpmaxbandwidth=150&udpmaxubandwidth=150&confirmations=1"
                 "&losswait=200"),
}



@pytest.mark.parametrize("kind", sorted(CASES))
def test_server_killed_mid_test(agent, kind):
    pid = agent.proc.pid
    server = TestServer()
    try:
        server.start()
        # One finished test first, so that lazily made threads and sockets
        # (audit log, caches) are part of the baseline.
        asyncio.run(version_check(agent))
        baseline = resources(pid)
        killed_at = []

        async def kill_when_testing(message):
            if message.startswith(PROGRESS):
                await asyncio.sleep(0.3)
                server.process.kill()
                server.process.wait(10)
                killed_at.append(time.monotonic())
                return True
            return False

        messages, timed_out = asyncio.run(drive(agent, server, CASES[kind], kill_when_testing, timeout=200))
    finally:
        server.stop()
    assert killed_at, messages
    assert not timed_out, messages[-5:]
    final = messages[-1]
    assert final.startswith(IDS), messages[-5:]
    # Nothing could be posted: no report id.
    assert "repid=-1" in final, final
    assert agent.proc.poll() is None
    counts = wait_settled(pid, baseline)
    assert counts[0] <= baseline[0], (counts, baseline)
    assert counts[1] <= baseline[1], (counts, baseline)
