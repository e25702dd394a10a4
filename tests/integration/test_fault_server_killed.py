# labels: threaded
"""The test server dies (SIGKILL) in the middle of a test: the page gets the
test's own end (its failure message where it has one, no report id), the agent
keeps answering, and no descriptor or thread is left behind."""
import asyncio
import os
import time

import pytest

from agent_fixture import agent  # noqa: F401
from fault_support import (BUSY, FAILED_A, FAILED_B, ID_HEADS, IDS, IDS_SHORT, NO_DATA, PROGRESS, RESULTS,
                           UNREACHABLE, UP_MISSING, drive, report_id, resources, version_check, wait_settled)
from firewall_page import free_ports
from server_fixture import TestServer

CREATED = "created"   # the adapter's first message ("Speed test created", "Firewall test created")



def fails_unreachable(messages):
    # The later direction finds the settings in the cache and meets the dead
    # server at its ticket request: a server that cannot be reached, not a busy one.
    assert UNREACHABLE in messages, messages[-6:]
    assert BUSY not in messages


def download_results(messages):
    # The one direction ends with what it measured before the kill, or, on a
    # slow run killed before any data was timed, says that there is none.
    results = [m for m in messages if m.startswith(RESULTS)]
    assert len(results) == 1, messages[-6:]
    assert "&bw=" in results[0] or NO_DATA in messages, messages[-6:]


def voip_upstream_missing(messages):
    # The upstream figures come from the server's report pages, which never arrive.
    assert UP_MISSING in messages, messages[-6:]
    assert any(m.startswith(RESULTS) for m in messages)


def route_server_trace_failed(messages):
    ends = [m for m in messages if m.startswith(ID_HEADS)]
    assert len(ends) == 2, ends
    # The server-side trace fails at once; the local trace still runs and
    # finds the loopback hop.
    assert any(m.startswith((FAILED_A, FAILED_B)) for m in messages[:messages.index(ends[0])]), messages
    second = messages[messages.index(ends[0]) + 1:]
    local = [m for m in second if m.startswith(RESULTS)]
    assert local and "&dir=to" in local[-1] and "127.0.0.1" in local[-1], local
    assert all(report_id(m) <= 0 for m in ends), ends


def firewall_ports_blocked(messages):
    results = [m for m in messages if m.startswith(RESULTS)]
    assert len(results) == 1, messages[-6:]
    # Killed as the test starts: after the kill nothing can be reached. The
    # kill can race with the first port, which may be opened and probed first.
    counts = dict(part.split("=", 1) for part in results[0].split("&") if part.startswith(("popen=", "pblock=")))
    assert int(counts["popen"]) + int(counts["pblock"]) == 3, results[0]
    assert int(counts["popen"]) <= 1, results[0]


SPEED_KEYS = "testtime=2500&rttnumtests1=1&rttnumtests2=1&numsockets=2"
# kind: (spec, message that triggers the kill, seconds after it, report-id messages, check)
# "{fw}" is the first of three ports the server would open for the firewall test.
CASES = {
    "speed": ("testtype=speed&sid=fault-speed&" + SPEED_KEYS, PROGRESS, 0.3, 1, fails_unreachable),
    "efficiency": ("testtype=efficiency&sid=fault-eff&" + SPEED_KEYS, PROGRESS, 0.3, 1, download_results),
    # A low starting rate: the rate search gives up after one silent cycle
    # (three 5 s waits) instead of four.
    "capacity": ("testtype=capacity&sid=fault-cap&udppacketsize=500&udpinitialbandwidth=2"
                 "&udpinitialubandwidth=2&udpmaxbandwidth=2&udpmaxubandwidth=2&confirmations=1"
                 "&losswait=200", PROGRESS, 0.3, 1, fails_unreachable),
    "voip": ("testtype=voip&sid=fault-voip&rttnumtests=1&simulationseconds=2&packetspersecond=20&siptests=",
             PROGRESS, 0.3, 1, voip_upstream_missing),
    "route": ("testtype=route&sid=fault-route&pingsperhop=2&pingtimeout=1000&nodetimeout=200&nullhop=2",
              CREATED, 0, 2, route_server_trace_failed),
    "firewall": ("testtype=firewall&sid=fault-fw&testports={fw}/{fw1}/tcp/2+{fw2}/{fw2}/udp/1",
                 CREATED, 0, 1, firewall_ports_blocked),
}


@pytest.mark.parametrize("kind", sorted(CASES))
def test_server_killed_mid_test(agent, kind):
    spec, trigger, pause, runs, check = CASES[kind]
    if kind == "route" and os.geteuid() != 0:
        pytest.skip("raw ICMP sockets need privilege")
    pid = agent.proc.pid
    fw = free_ports(3)
    spec = spec.format(fw=fw, fw1=fw + 1, fw2=fw + 2)
    server = TestServer("--firewall-ports", "%d-%d" % (fw, fw + 2))
    try:
        server.start()
        asyncio.run(version_check(agent))
        baseline = resources(pid)
        killed_at = []

        async def kill_when_started(message):
            if trigger in message:
                await asyncio.sleep(pause)
                server.process.kill()
                server.process.wait(10)
                killed_at.append(time.monotonic())
                return True
            return False

        messages, timed_out = asyncio.run(drive(agent, server, spec, kill_when_started, timeout=120, runs=runs))
    finally:
        server.stop()
    assert killed_at, messages
    assert not timed_out, messages[-5:]
    final = messages[-1]
    assert final.startswith((IDS, IDS_SHORT)), messages[-5:]
    # Nothing could be posted: no report id (-1, or the firewall's unset 0).
    assert report_id(final) <= 0, final
    if check is not None:
        check(messages)
    assert agent.proc.poll() is None
    counts = wait_settled(pid, baseline)
    assert counts[0] <= baseline[0], (counts, baseline)
    assert counts[1] <= baseline[1], (counts, baseline)
