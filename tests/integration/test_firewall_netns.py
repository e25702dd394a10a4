# labels: netns
"""The UDP timeout check through a real stateful firewall: tarn-testserver in
one network namespace; the agent and the page client in another, whose
nftables lets UDP in only on a tracked flow and forgets idle UDP flows after
one second. A late datagram within that second passes, a later one is
dropped, and the check fails."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse

import pytest

from agent_fixture import Agent
from firewall_page import FINAL_PROGRESS, RESULTS, keys, port_sets
from server_fixture import TestServer, server_binary

SERVER_ADDRESS = "198.18.0.1"
AGENT_ADDRESS = "198.18.0.2"
PORT = 40100   # fresh namespaces: nothing else binds there


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def wrapper(directory, name, namespace, binary):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (namespace, binary))
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def lab(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    tag = "%04x" % (os.getpid() & 0xFFFF)
    server_ns, agent_ns = "tfwS" + tag, "tfwA" + tag
    agent_dev = "tfa" + tag
    created = []
    workdir = tempfile.mkdtemp(prefix="tarn-fwlab-")
    try:
        for ns in (server_ns, agent_ns):
            run("ip", "netns", "add", ns)
            created.append(ns)
        run("ip", "link", "add", "tfs" + tag, "netns", server_ns, "type", "veth", "peer", "name", agent_dev,
            "netns", agent_ns)
        for ns, dev, address in ((server_ns, "tfs" + tag, SERVER_ADDRESS), (agent_ns, agent_dev, AGENT_ADDRESS)):
            run("ip", "-n", ns, "addr", "add", address + "/30", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        # The agent's firewall: UDP from the link only on a tracked flow.
        rules = ("table inet fw {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                 "  iifname \"%s\" meta l4proto udp ct state established accept\n"
                 "  iifname \"%s\" meta l4proto udp drop\n }\n}\n" % (agent_dev, agent_dev))
        subprocess.run(["ip", "netns", "exec", agent_ns, "nft", "-f", "-"], input=rules.encode(), check=True,
                       capture_output=True, timeout=30)
        run("ip", "netns", "exec", agent_ns, "sysctl", "-w", "net.netfilter.nf_conntrack_udp_timeout=1",
            "net.netfilter.nf_conntrack_udp_timeout_stream=1")
        monkeypatch.setenv("TARN_TESTSERVER_BIN", wrapper(workdir, "testserver-in-ns", server_ns, server_binary()))
        yield agent_ns, wrapper(workdir, "tarn-in-ns", agent_ns, os.environ["TARN_BIN"])
    finally:
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


def page_in_namespace(namespace, agent, server, spec):
    """The page client runs beside the agent: its WebSocket is on that namespace's loopback."""
    script = ("import json, sys\nsys.path.insert(0, %r)\nfrom firewall_page import run_firewall_test\n"
              "print(json.dumps(run_firewall_test(%r, %r, %r)))\n" %
              (os.path.dirname(os.path.abspath(__file__)), agent.ws_url, server.host_port, spec))
    done = subprocess.run(["ip", "netns", "exec", namespace, sys.executable, "-c", script], capture_output=True,
                          timeout=150, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_timeout_check_fails_once_the_firewall_forgets_the_flow(lab):
    agent_ns, tarn = lab
    spec = "testports=%d/%d/udp/1/x/300/yes+%d/%d/udp/1/x/3000/yes&testid=5" % (PORT, PORT, PORT + 1, PORT + 1)
    with TestServer("--listen", SERVER_ADDRESS + ":0", "--firewall-ports", "%d-%d" % (PORT, PORT + 1)) as server:
        agent = Agent()
        agent.args[0] = tarn
        try:
            agent.start()
            messages = page_in_namespace(agent_ns, agent, server, spec)
            assert agent.stop() == 0, agent.read("stderr.txt")
        finally:
            agent.cleanup()
        reports = [r for r in server.reports() if r["plugin"] == "firewall"]

    assert port_sets(messages) == ({(PORT, "UDP")}, {(PORT + 1, "UDP")})
    final = next(m for m in messages if m.startswith(FINAL_PROGRESS) and "&blk=" in m)
    assert final.startswith(FINAL_PROGRESS + "po=1&pb=1&blk=comp&mssids=")
    assert len(reports) == 2
    bodies = [r["body"].decode("latin-1") for r in sorted(reports, key=lambda r: r["mssid"])]
    passed, failed = (keys(b.split("&detail.")[0]) for b in bodies)
    assert (passed["firewall.popen"], failed["firewall.pblock"]) == ("1", "1")
    # The first answer came through the tracked flow in both cases: only the late one was dropped.
    console = [urllib.parse.unquote_plus(b) for b in bodies]
    for text, verdict in zip(console, ("Passed", "Failed")):
        assert "FirewallTest: to UDP port" in text and "Performing firewall timeout check...\n%s\n" % verdict in text
    assert any(m.startswith(RESULTS) for m in messages)
