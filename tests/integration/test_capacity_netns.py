# labels: netns
"""The capacity search against a shaped link: tarn-testserver in one network
namespace, the engine (bench/capacity_probe) in another, a veth pair between
them rate-limited by tbf in each direction."""

import json
import os
import subprocess

import pytest

from netns_lab import SERVER_ADDRESS, veth_lab
from server_fixture import TestServer

DOWN_RATE_KBIT = 3000
UP_RATE_KBIT = 1500


@pytest.fixture
def lab(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    # A short queue: above the rate packets are dropped rather than held.
    with veth_lab("tcap", DOWN_RATE_KBIT, UP_RATE_KBIT) as made:
        monkeypatch.setenv("TARN_TESTSERVER_BIN", made.wrapper)
        yield made.client_ns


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
