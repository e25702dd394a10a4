# labels: netns
"""The TCP speed engine against a shaped link: tarn-testserver and an iperf3
server in one network namespace, the engine (bench/speed_probe) and the iperf3
client in another, a veth pair between them limited by tbf. The engine's rate
agrees with iperf3's over the same link in the same run."""

import json
import os
import re
import subprocess
import time

import pytest

from netns_lab import SERVER_ADDRESS, veth_lab
from server_fixture import TestServer

RATE_KBIT = 20000


@pytest.fixture
def lab(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with veth_lab("tsp", RATE_KBIT, RATE_KBIT, burst="32kb", latency="50ms") as made:
        monkeypatch.setenv("TARN_TESTSERVER_BIN", made.wrapper)
        yield made.server_ns, made.client_ns


def engine_kbps(client_ns, server, direction):
    binary = os.path.join(os.path.dirname(os.environ["TARN_BIN"]), "speed_probe")
    done = subprocess.run(["ip", "netns", "exec", client_ns, binary, server.host_port, direction, "4000"],
                          capture_output=True, timeout=120, text=True)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["status"] == 7, (direction, result, done.stderr[-2000:])
    return result["kbps"]


def iperf3_kbps(server_ns, client_ns, direction):
    port = "5201"
    server = subprocess.Popen(["ip", "netns", "exec", server_ns, "iperf3", "-s", "-1", "-B", SERVER_ADDRESS,
                               "-p", port], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = ""
        for _ in range(50):  # until the server listens
            done = subprocess.run(["ip", "netns", "exec", client_ns, "iperf3", "-c", SERVER_ADDRESS, "-p", port,
                                   "-t", "4", "-f", "k"] + (["-R"] if direction == "down" else []),
                                  capture_output=True, timeout=60, text=True)
            out = done.stdout
            if done.returncode == 0:
                break
            time.sleep(0.1)
        line = [l for l in out.splitlines() if l.rstrip().endswith("receiver")][-1]
        return float(re.search(r"([\d.]+) Kbits/sec", line).group(1))
    finally:
        server.kill()
        server.wait(10)


@pytest.mark.parametrize("direction", ["down", "up"])
def test_engine_rate_agrees_with_iperf3(lab, direction):
    server_ns, client_ns = lab
    with TestServer("--listen", SERVER_ADDRESS + ":0") as server:
        engine = engine_kbps(client_ns, server, direction)
    reference = iperf3_kbps(server_ns, client_ns, direction)
    print("%s: engine %d kbit/s, iperf3 %.0f kbit/s" % (direction, engine, reference))
    # Both sit under the shaped rate, and near each other.
    assert 0.5 * RATE_KBIT <= reference <= 1.1 * RATE_KBIT, reference
    assert 0.7 * reference <= engine <= 1.3 * reference, (engine, reference)
