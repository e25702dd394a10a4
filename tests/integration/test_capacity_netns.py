# labels: netns
"""The capacity search against a shaped link: tarn-testserver in one network
namespace, the engine (bench/capacity_probe) in another, a veth pair between
them rate-limited by tbf in each direction."""

import json
import os
import subprocess
import tempfile

import pytest

from server_fixture import TestServer, server_binary

SERVER_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
DOWN_RATE_KBIT = 3000
UP_RATE_KBIT = 1500


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


@pytest.fixture
def lab(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    tag = "%04x" % (os.getpid() & 0xFFFF)
    server_ns, client_ns = "tcapS" + tag, "tcapC" + tag
    created = []
    workdir = tempfile.mkdtemp(prefix="tarn-caplab-")
    try:
        for ns in (server_ns, client_ns):
            run("ip", "netns", "add", ns)
            created.append(ns)
        run("ip", "link", "add", "tcs" + tag, "netns", server_ns, "type", "veth", "peer", "name", "tcc" + tag,
            "netns", client_ns)
        for ns, dev, address, rate in ((server_ns, "tcs" + tag, SERVER_ADDRESS, DOWN_RATE_KBIT),
                                       (client_ns, "tcc" + tag, CLIENT_ADDRESS, UP_RATE_KBIT)):
            run("ip", "-n", ns, "addr", "add", address + "/30", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            # A short queue: above the rate packets are dropped rather than held.
            run("tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", "%dkbit" % rate,
                "burst", "4kb", "latency", "30ms")
        wrapper = os.path.join(workdir, "testserver-in-ns")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (server_ns, server_binary()))
        os.chmod(wrapper, 0o755)
        monkeypatch.setenv("TARN_TESTSERVER_BIN", wrapper)
        yield client_ns
    finally:
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


def probe(client_ns, server, direction):
    binary = os.path.join(os.path.dirname(os.environ["TARN_BIN"]), "capacity_probe")
    done = subprocess.run(["ip", "netns", "exec", client_ns, binary, server.host_port, direction, "500", "100",
                           "1000"], capture_output=True, timeout=200, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_found_rate_follows_the_shaped_link(lab):
    with TestServer("--listen", SERVER_ADDRESS + ":0") as server:
        down = probe(lab, server, "down")
        up = probe(lab, server, "up")
    for name, result, line_kbit in (("down", down, DOWN_RATE_KBIT), ("up", up, UP_RATE_KBIT)):
        assert result["status"] == 7, (name, result)
        # UDP, IP and Ethernet headers take 42 of every 542 bytes on the wire.
        payload_kbit = line_kbit * 500 // 542
        assert 0.7 * payload_kbit <= result["kbps"] <= 1.1 * payload_kbit, (name, result)
        # The search met the limit: some stream lost a significant share.
        assert any(loss >= 500 for _, _, loss in result["streams"]), (name, result)
