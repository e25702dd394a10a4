# labels: netns
"""The DHCP test loses its test server (SIGKILL) once it has started: the
offer from the lab's dnsmasq still reaches the page, the report cannot be
posted and the page gets no report id, and the agent frees every
descriptor and thread. The lab (namespaces, veth, dnsmasq) is the DHCP lab's."""
import json
import os
import select
import signal
import subprocess
import time

import pytest

from agent_fixture import Agent
from fault_support import AUDIT, ID_HEADS, INIT, PROGRESS, RESULTS, report_id, resources, wait_settled
from server_fixture import TestServer
from test_dhcp_netns import PYTHON, SERVER_ADDRESS, dnsmasq, lab  # noqa: F401

PAGE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_support.py")


def read_line(proc, deadline):
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], 0.2)[0]:
            return proc.stdout.readline()
        if proc.poll() is not None:
            return proc.stdout.readline()
    raise AssertionError("the page client went quiet")


def own_server_and_agent(lab):
    # A test server of its own: the lab's shared one must outlive these tests.
    server = TestServer("--listen", SERVER_ADDRESS + ":0", "--allow-host", SERVER_ADDRESS)
    agent = Agent(nogui=True)
    agent.args = lab.in_client(*agent.args)
    return server, agent


def tear_down(page, agent, server):
    if page is not None:
        if page.poll() is None:
            page.kill()
            page.wait(10)
        page.stdout.close()
        page.stderr.close()
    agent.cleanup()
    server.stop()


# case: (spec, message that triggers the kill, the result's "&ip=" flag: 1 offered, 0 not)
CASES = {
    # Killed as the test starts: the discover is answered, only the report is lost.
    "offer": ("retry=0&timeo=2", INIT, "1"),
    # Killed while the discovers go unanswered (the lab server ignores this
    # client): the run still ends with offer "n".
    "retrying": ("retry=1&timeo=1", PROGRESS, "0"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_dhcp_test_survives_its_test_server_dying(lab, dnsmasq, case):  # noqa: F811
    spec, trigger, want_ip = CASES[case]
    if want_ip == "0":
        dnsmasq("--dhcp-host=%s,ignore" % lab.client_mac)
    else:
        dnsmasq()
    server, agent = own_server_and_agent(lab)
    page = None
    try:
        server.start()
        agent.start()
        pid = agent.proc.pid
        baseline = resources(pid)
        page = subprocess.Popen(lab.in_client(PYTHON, PAGE_SCRIPT, "page", agent.ws_url, server.host_port,
                                              "testtype=dhcp&sid=fault-dhcp&" + spec, "60"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        messages, killed, last = [], False, ""
        deadline = time.monotonic() + 90
        while True:
            line = read_line(page, deadline).strip()
            if not line or line in ("end", "timeout"):
                last = line
                break
            messages.append(json.loads(line))
            if not killed and messages[-1].startswith(trigger):
                server.process.kill()
                server.process.wait(10)
                killed = True
        page.wait(30)
        assert last == "end", (last, messages[-5:], page.stderr.read())
        assert killed, messages
        final = messages[-1]
        # No report id: the engine's unset 0 (a refused query would give -1).
        assert final.startswith(ID_HEADS) and report_id(final) <= 0, messages[-5:]
        result = [m for m in messages if m.startswith(RESULTS + "100&ip=")]
        assert len(result) == 1, messages
        assert result[0].split("&ip=")[1].split("&")[0] == want_ip, result
        audit = next(m for m in messages if m.startswith(AUDIT))
        assert "Failed to get server config" in audit or "Connect failed" in audit, audit[-400:]
        assert agent.proc.poll() is None
        counts = wait_settled(pid, baseline)
        assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)
    finally:
        tear_down(page, agent, server)


def test_sigterm_during_a_dhcp_test_exits_zero(lab, dnsmasq):  # noqa: F811
    # The lab server ignores this client, so the test retries its discovers
    # for seconds: the stop must cut that short, not wait it out.
    dnsmasq("--dhcp-host=%s,ignore" % lab.client_mac)
    server, agent = own_server_and_agent(lab)
    page = None
    try:
        server.start()
        agent.start()
        page = subprocess.Popen(lab.in_client(PYTHON, PAGE_SCRIPT, "page", agent.ws_url, server.host_port,
                                              "testtype=dhcp&sid=stop-dhcp&retry=5&timeo=3", "60"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while True:
            line = read_line(page, deadline).strip()
            assert line and line not in ("end", "timeout"), "the test ended before it was stopped: %r" % line
            if json.loads(line).startswith(PROGRESS):
                break
        agent.proc.send_signal(signal.SIGTERM)
        started = time.monotonic()
        code = agent.proc.wait(15)
        took = time.monotonic() - started
        assert code == 0, agent.read("stderr.txt")
        assert took < 10, "stop took %.1f s" % took
    finally:
        tear_down(page, agent, server)
