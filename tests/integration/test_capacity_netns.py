# labels: netns serial
"""The capacity test over a shaped link, driven from the page: tarn runs in the
client namespace and a page client on its WebSocket starts the test;
tarn-testserver runs in the server namespace; a veth pair between them is
limited by tbf in each direction. In the same lab iperf3 -u finds, by a
bounded bisection, the highest rate each direction carries with under 1 % loss.
The capacity the page gets lies within 5 % of the shaped rate and of iperf3's
figure, and the report stored by the server carries the capacity keys."""

import asyncio
import ctypes
import json
import os
import socket
import subprocess
import threading
import time

import pytest
import websockets

from agent_fixture import Agent
from capacity_page import IDS, RESULT, field, run_test
from netns_lab import SERVER_ADDRESS, veth_lab
from server_fixture import TestServer

DOWN_KBIT = 4000   # tbf on the server's end: server -> client
UP_KBIT = 2000     # tbf on the client's end: client -> server
PACKET = 1000      # UDP payload bytes, for the engine and for iperf3 alike
# tbf on a veth counts the whole frame but the preamble and FCS: the payload
# plus 8 bytes UDP, 20 IPv4 and 14 Ethernet header. Both the engine and
# iperf3 report payload rates, so the shaped rate is compared as payload.
WIRE = PACKET + 8 + 20 + 14
MAX_KBYTES = 1000  # the search's upper limit, far above either link
IPERF_PORTS = {"down": "5201", "up": "5202"}  # inside the lab's own server namespace


def payload_kbit(shaped_kbit):
    return shaped_kbit * PACKET / WIRE


def keys():
    # The search starts at 85 % of each link so that it needs few streams.
    start_down = int(0.85 * payload_kbit(DOWN_KBIT) / 8)
    start_up = int(0.85 * payload_kbit(UP_KBIT) / 8)
    return ("udppacketsize=%d&udpinitialbandwidth=%d&udpinitialubandwidth=%d&udpmaxbandwidth=%d"
            "&udpmaxubandwidth=%d&confirmations=1&losswait=300&significantloss=5&noloss=1&testid=41" %
            (PACKET, start_down, start_up, MAX_KBYTES, MAX_KBYTES))


LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def connect_in_namespace(ns, port):
    """A TCP connection to 127.0.0.1:port inside ns, made from a short-lived
    thread that enters ns: the socket keeps its namespace, the process does
    not change its own."""
    made = {}

    def enter():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            made["sock"] = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as error:
            made["error"] = error

    thread = threading.Thread(target=enter)
    thread.start()
    thread.join(30)
    if "sock" not in made:
        raise made.get("error", RuntimeError("no connection into " + ns))
    return made["sock"]


@pytest.fixture
def lab(monkeypatch):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    # 4 kB of burst and 30 ms of queue: a shaper's buffer that absorbs a
    # sender's scheduling hiccups; it hides about 2 % of overload in a 2 s
    # stream, and nothing of what comes through over a longer one.
    with veth_lab("tcap", DOWN_KBIT, UP_KBIT, burst="4kb", latency="30ms") as made:
        monkeypatch.setenv("TARN_TESTSERVER_BIN", made.wrapper)
        yield made


@pytest.fixture
def iperf3_servers(lab):
    """One iperf3 server per direction, so that both bisections run at once:
    each direction has its own tbf queue."""
    servers = []
    try:
        for port in IPERF_PORTS.values():
            servers.append(subprocess.Popen(["ip", "netns", "exec", lab.server_ns, "iperf3", "-s", "-B",
                                             SERVER_ADDRESS, "-p", port], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
        yield servers
    finally:
        for server in servers:
            server.kill()
            server.wait(10)


def iperf3_loss(client_ns, rate_kbit, direction):
    """Loss in percent of a 3 s iperf3 -u stream at rate_kbit (payload)."""
    command = ["ip", "netns", "exec", client_ns, "iperf3", "-c", SERVER_ADDRESS, "-p", IPERF_PORTS[direction],
               "-u", "-b", "%dk" % rate_kbit, "-l", str(PACKET), "-t", "3", "-J"]
    if direction == "down":
        command.append("-R")
    for _ in range(20):  # until the server listens, and past a busy moment
        done = subprocess.run(command, capture_output=True, timeout=15, text=True)
        if done.returncode == 0:
            return json.loads(done.stdout)["end"]["sum"]["lost_percent"]
        time.sleep(0.2)
    raise AssertionError("iperf3 failed: %s %s" % (done.stdout[-1000:], done.stderr[-1000:]))


def iperf3_capacity(client_ns, expected_kbit, direction, steps=4):
    """The highest rate carried with under 1 % loss, bisected between 90 % and
    110 % of the expected rate (to within 1.25 %); None when none was."""
    low, high, best = 0.9 * expected_kbit, 1.1 * expected_kbit, None
    for _ in range(steps):
        rate = (low + high) / 2
        # A lossy run is tried once more: on a busy machine a late sender
        # bursts into the queue and loses what the link would have carried.
        if any(iperf3_loss(client_ns, rate, direction) < 1.0 for _ in range(2)):
            best = low = rate
        else:
            high = rate
    return best


def iperf3_both(client_ns, expected):
    """Both directions' bisections side by side: {direction: kbit/s or None}."""
    found, errors = {}, []

    def bisect(direction):
        try:
            found[direction] = iperf3_capacity(client_ns, expected[direction], direction)
        except Exception as error:  # noqa: BLE001 -- re-raised below in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=bisect, args=(d,)) for d in expected]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    if errors:
        raise errors[0]
    return {direction: found.get(direction) for direction in expected}


def run_page_test(lab, server, agent):
    def ws_connect():
        sock = connect_in_namespace(lab.client_ns, agent.port)
        # The agent answers no ping, as a browser never sends one.
        return websockets.connect(agent.ws_url, sock=sock, open_timeout=10, max_size=None, ping_interval=None)

    return asyncio.run(asyncio.wait_for(run_test(ws_connect, server, keys(), sid="cap-lab"), 200))


def test_page_capacity_matches_shaped_rate_and_iperf3(lab, iperf3_servers):
    agent = Agent()
    # The agent runs in the client namespace; its log still lands in its own directory.
    agent.args = ["ip", "netns", "exec", lab.client_ns] + agent.args
    try:
        with TestServer("--listen", SERVER_ADDRESS + ":0", "--allow-host", SERVER_ADDRESS) as server:
            agent.start()
            try:
                messages = run_page_test(lab, server, agent)
            except Exception:
                print("tarn log:\n" + agent.log()[-3000:] + "\ntest server:\n" + server.stderr_text()[-2000:])
                raise
            reports = server.reports()
    finally:
        agent.cleanup()
    report_id = field(messages[-1], "repid")
    stored = [r for r in reports if r["mssid"] == report_id]
    body = stored[0]["body"].decode() if len(stored) == 1 else ""
    results = [m for m in messages if m.startswith(RESULT)]
    assert len(results) == 2, messages
    found = {"down": field(results[0], "bw"), "up": field(results[1], "bw")}
    assert results[0].startswith(RESULT + "&dir=down&") and results[1].startswith(RESULT + "&dir=up&")

    shaped = {"down": payload_kbit(DOWN_KBIT), "up": payload_kbit(UP_KBIT)}
    reference = iperf3_both(lab.client_ns, shaped)
    figures = {d: "found %d kbit/s, iperf3 %s kbit/s, shaped %.0f kbit/s payload" %
               (found[d], "%.0f" % reference[d] if reference[d] else "none", shaped[d]) for d in found}
    print(figures)
    print({d: list(zip(section(body, "detail.%stg" % d[0]), section(body, "detail.%slo" % d[0]))) for d in found})
    for direction in ("down", "up"):
        assert abs(found[direction] - shaped[direction]) <= 0.05 * shaped[direction], figures
        assert reference[direction] is not None, figures
        assert abs(found[direction] - reference[direction]) <= 0.05 * reference[direction], figures

    assert messages[-1] == IDS + "&repid=%d" % report_id and report_id > 0, messages[-1]
    assert len(stored) == 1 and stored[0]["plugin"] == "capacity"
    check_report(body, found)


def check_report(body, found):
    for letter, direction in (("d", "down"), ("u", "up")):
        capacity = field(body, "capacity.%scapacity" % letter)
        assert capacity == 1000 * found[direction], body[:600]
        # Packets per second of the last stream, rounded up.
        assert abs(field(body, "capacity.%spackets" % letter) - capacity / (8 * PACKET)) <= 2, body[:600]
        assert field(body, "capacity.%smaxbandwidth" % letter) == 8000 * MAX_KBYTES
        targets = [int(v) for v in section(body, "detail.%stg" % letter)]
        achieved = [int(v) for v in section(body, "detail.%sac" % letter)]
        losses = [float(v) for v in section(body, "detail.%slo" % letter)]
        assert len(targets) == len(achieved) == len(losses) >= 2, body[:600]
        assert "&detail.packetsize=%d&detail.%stg=" % (PACKET, letter) in body
        assert all(t > 0 for t in targets), targets
        # The last stream is the final one: its reading is the result.
        assert 0 <= 8 * achieved[-1] - capacity < 1000, (achieved, capacity)
        assert all(0.0 <= loss <= 100.0 for loss in losses)
        # The search met the limit: some stream lost a significant share.
        assert any(loss >= 5.0 for loss in losses), losses
    assert field(body, "capacity.packetsize") == PACKET
    assert 0 <= field(body, "capacity.qos") <= 100
    # Summary, downstream details, upstream details, then the audit log.
    assert body.index("&capacity.ucapacity=") < body.index("&detail.dtg=") < body.index("&detail.dlo=") < \
        body.index("&detail.utg=") < body.index("&detail.ulo=") < body.index("&detail.console=")


def section(body, key):
    """The comma-separated values of one detail section; none when it is missing."""
    start = body.find("&" + key + "=")
    if start < 0:
        return []
    start += len(key) + 2
    end = body.find("&", start)
    return body[start:end if end >= 0 else len(body)].split(",")
