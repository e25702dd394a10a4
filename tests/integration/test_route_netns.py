# labels: netns
"""Route traces in a namespace lab: the agent's namespace, three routers and a
target joined by veth pairs in 198.18.0.0/15. The agent's local trace and the
test server's trace back towards the agent must find exactly the hops that
`traceroute -I -n` finds, and the page gets the hop table with lookup names."""
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from agent_fixture import Agent
from route_page_client import REPORT_IDS, hop_table, keys, results
from server_fixture import TestServer, server_binary

HERE = os.path.dirname(os.path.abspath(__file__))
# Link n joins node n (0 = agent) and node n + 1 (4 = target) in 198.18.n.0/24:
# node n has .1 on it, node n + 1 has .2.
AGENT_ADDRESS = "198.18.0.1"
TARGET_ADDRESS = "198.18.3.2"
FORWARD_HOPS = ["198.18.0.2", "198.18.1.2", "198.18.2.2", TARGET_ADDRESS]
REVERSE_HOPS = ["198.18.3.1", "198.18.2.1", "198.18.1.1", AGENT_ADDRESS]
# Names the lookup service finds for some hops; the others stay unknown.
NAMES = {"198.18.0.2": "r1-left.lab", "198.18.1.2": "r2-left.lab", "198.18.2.2": "r3-left.lab",
         "198.18.3.1": "r3-right.lab", "198.18.1.1": "r1-right.lab"}
FAST = "testtype=route&pingsperhop=3&pingtimeout=3000&nodetimeout=300&nullhop=3"


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Lab:
    def __init__(self):
        tag = "%05d" % (os.getpid() % 100000)
        self.tag = tag
        self.ns = ["trA" + tag, "trR1" + tag, "trR2" + tag, "trR3" + tag, "trT" + tag]
        self.created = []
        self.etc = None
        self.workdir = tempfile.mkdtemp(prefix="tarn-routelab-")

    @property
    def agent_ns(self):
        return self.ns[0]

    @property
    def target_ns(self):
        return self.ns[4]

    def build(self):
        for ns in self.ns:
            run("ip", "netns", "add", ns)
            self.created.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
            # Routers answer every probe: no ICMP rate limit inside the lab.
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0")
        for n in range(4):
            left, right = "trl%d%s" % (n, self.tag), "trr%d%s" % (n, self.tag)
            run("ip", "link", "add", left, "netns", self.ns[n], "type", "veth", "peer", "name", right,
                "netns", self.ns[n + 1])
            run("ip", "-n", self.ns[n], "addr", "add", "198.18.%d.1/24" % n, "dev", left)
            run("ip", "-n", self.ns[n + 1], "addr", "add", "198.18.%d.2/24" % n, "dev", right)
            run("ip", "-n", self.ns[n], "link", "set", left, "up")
            run("ip", "-n", self.ns[n + 1], "link", "set", right, "up")
        run("ip", "-n", self.ns[0], "route", "add", "default", "via", "198.18.0.2")
        run("ip", "-n", self.ns[4], "route", "add", "default", "via", "198.18.3.1")
        for n in (1, 2, 3):
            run("ip", "netns", "exec", self.ns[n], "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            for net in range(4):
                if net == n - 1 or net == n:
                    continue
                via = "198.18.%d.1" % (n - 1) if net < n - 1 else "198.18.%d.2" % n
                run("ip", "-n", self.ns[n], "route", "add", "198.18.%d.0/24" % net, "via", via)
        # `ip netns exec` puts /etc/netns/NAME/hosts over /etc/hosts: the target's names.
        self.etc = "/etc/netns/" + self.target_ns
        os.makedirs(self.etc)
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
            for address, name in NAMES.items():
                f.write("%s %s\n" % (address, name))
        # Unknown addresses fail at once instead of waiting on a name server.
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        return self

    def wrapper(self, ns, binary, name):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (ns, binary))
        os.chmod(path, 0o755)
        return path

    def cleanup(self):
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        if self.etc:
            shutil.rmtree(self.etc, ignore_errors=True)
        shutil.rmtree(self.workdir, ignore_errors=True)


@pytest.fixture(scope="module")
def lab():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if not shutil.which("traceroute"):
        pytest.skip("traceroute is not installed")
    built = Lab()
    try:
        yield built.build()
    finally:
        built.cleanup()


@pytest.fixture(scope="module")
def server(lab):
    previous = os.environ.get("TARN_TESTSERVER_BIN")
    os.environ["TARN_TESTSERVER_BIN"] = lab.wrapper(lab.target_ns, server_binary(), "testserver-in-ns")
    try:
        with TestServer("--listen", TARGET_ADDRESS + ":0", "--allow-host", "*") as srv:
            yield srv
    finally:
        if previous is None:
            os.environ.pop("TARN_TESTSERVER_BIN", None)
        else:
            os.environ["TARN_TESTSERVER_BIN"] = previous


@pytest.fixture
def agent(lab):
    a = Agent()
    a.args = ["ip", "netns", "exec", lab.agent_ns] + a.args
    try:
        a.start()
        yield a
        assert a.stop() == 0, a.read("stderr.txt")
    finally:
        a.cleanup()


def traceroute(ns, target):
    done = subprocess.run(["ip", "netns", "exec", ns, "traceroute", "-I", "-n", "-q", "1", "-w", "2", "-m", "8",
                           target], capture_output=True, text=True, timeout=60)
    hops = []
    for line in done.stdout.splitlines()[1:]:
        fields = line.split()
        hops.append(fields[1] if len(fields) > 1 and fields[1] != "*" else None)
    return hops


def page_run(lab, agent, server, spec, runs):
    done = subprocess.run(["ip", "netns", "exec", lab.agent_ns, "/usr/bin/python3",
                           os.path.join(HERE, "route_page_client.py"), agent.ws_url, server.host_port, spec,
                           str(runs), "60"], capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def responders(rows):
    return [row[1] for row in rows]


def test_traceroute_sees_the_lab_as_built(lab):
    assert traceroute(lab.agent_ns, TARGET_ADDRESS) == FORWARD_HOPS
    assert traceroute(lab.target_ns, AGENT_ADDRESS) == REVERSE_HOPS


def test_both_traces_agree_with_traceroute(lab, server, agent):
    forward = traceroute(lab.agent_ns, TARGET_ADDRESS)
    reverse = traceroute(lab.target_ns, AGENT_ADDRESS)
    messages = page_run(lab, agent, server, FAST + "&groupid=3&defaultaddress=" + TARGET_ADDRESS, 2)
    from_server, local = results(messages)

    assert keys(from_server.split("&hopdata=")[0])["dir"] == "from"
    server_rows = hop_table(from_server)
    assert responders(server_rows) == reverse
    local_rows = hop_table(local)
    assert keys(local.split("&hopdata=")[0])["address"] == TARGET_ADDRESS
    assert responders(local_rows) == forward

    # Names: from the server's trace line, and for the local trace from the lookup service.
    for rows, hops in ((server_rows, reverse), (local_rows, forward)):
        assert [row[7] for row in rows] == [NAMES.get(address, "-") for address in hops]
        assert [row[0] for row in rows] == [str(i) for i in range(len(hops))]
        assert all(row[6] == "0" for row in rows), rows

    ends = [m for m in messages if m.startswith(REPORT_IDS)]
    ids = [keys(m[len(REPORT_IDS):])["repid"] for m in ends]
    assert keys(ends[-1][len(REPORT_IDS):])["mssids"] == "|".join(ids)
    stored = {str(r["mssid"]): r for r in server.reports()}
    for repid, hops, origin in ((ids[0], reverse, TARGET_ADDRESS), (ids[1], forward, AGENT_ADDRESS)):
        body = keys(stored[repid]["body"].decode("latin-1").split("&detail.console=")[0])
        assert body["detail.ips"] == ",".join(hops) + ","
        assert body["route.hops"] == str(len(hops))
        assert body["route.ipfrom"] == origin


def test_unreached_target_ends_with_the_gap_and_target_entries(lab, server, agent):
    # 198.19.0.0/16 is routed through every router to the target, which drops it
    # silently: hops 1 to 3 answer, then nothing.
    routes = [(lab.ns[n], "via", "198.18.%d.2" % n) for n in (1, 2, 3)]
    for ns, via, gateway in routes:
        run("ip", "-n", ns, "route", "add", "198.19.0.0/16", via, gateway)
    run("ip", "netns", "exec", lab.target_ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
    run("ip", "-n", lab.target_ns, "route", "add", "blackhole", "198.19.0.0/16")
    try:
        messages = page_run(lab, agent, server,
                            FAST + "&bidirectional=no&tracefrom=CLIENT&nullhop=2&defaultaddress=198.19.5.5", 1)
    finally:
        run("ip", "-n", lab.target_ns, "route", "del", "blackhole", "198.19.0.0/16")
        run("ip", "netns", "exec", lab.target_ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=0")
        for ns, via, gateway in routes:
            run("ip", "-n", ns, "route", "del", "198.19.0.0/16", via, gateway)
    (text,) = results(messages)
    rows = hop_table(text)
    repid = keys(messages[-1][len(REPORT_IDS):])["repid"]
    body = keys([r for r in server.reports() if str(r["mssid"]) == repid][0]["body"].decode("latin-1")
                .split("&detail.console=")[0])
    assert body["detail.hops"].split(",")[:3] == ["1", "2", "3"]
    assert body["detail.hops"].split(",")[3:5] == ["999", "1000"], body["detail.hops"]
    assert body["detail.ips"].split(",")[4] == "198.19.5.5"
    assert responders(rows)[:3] == FORWARD_HOPS[:3]
