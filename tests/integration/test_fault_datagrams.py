# labels: threaded
"""Garbage and truncated datagrams: the test server's capacity responder keeps
answering proper requests, and a capacity test whose agent-side sockets are
hit by stray datagrams still ends with its results and report."""
import asyncio
import os
import random
import socket
import struct
import threading


from agent_fixture import Agent
from fault_support import IDS, PROGRESS, drive, resources, udp_ports, wait_settled
from server_fixture import TestServer

KINDS = [513, 514, 515, 516, 517, 518, 519, 520, 521]
CAPACITY = ("testtype=capacity&sid=fault-udp&udppacketsize=500&udpinitialbandwidth=150"
            "&udpinitialubandwidth=150&udpmaxbandwidth=150&udpmaxubandwidth=150&confirmations=1"
            "&losswait=200&testid=41")


def info(sock, port, test_id, attempts=20):
    """An info request, sent again until answered: UDP may drop it, all the more
    while keyed garbage has the responder stream to this socket."""
    sock.settimeout(1.5)
    for _ in range(attempts):
        sock.sendto(struct.pack(">HQ", 516, test_id), ("127.0.0.1", port))
        try:
            for _ in range(100000):
                reply, _ = sock.recvfrom(65535)
                if reply[:10] == struct.pack(">HQ", 517, test_id):
                    return reply
        except socket.timeout:
            continue
    raise AssertionError("no info reply")


def garbage(key, rng):
    """Every kind with every short body length, with the right key and a wrong
    one, then random bytes of random lengths up to the largest datagram."""
    out = [b"", b"\x02", b"\x02\x04", struct.pack(">H", 516) + b"\x00" * 7]
    for kind in KINDS:
        for good_key in (True, False):
            head = struct.pack(">HQ", kind, rng.getrandbits(64)) + (key if good_key else bytes(20))
            for length in range(0, 40):
                out.append(head + bytes(rng.getrandbits(8) for _ in range(length)))
            out.append(head[:rng.randrange(len(head))])
            # Fields at their extremes: huge rates, counts and indices.
            out.append(head + b"\xff" * 64)
    for _ in range(100):
        out.append(os.urandom(rng.choice([1, 9, 10, 30, 31, 500, 1472, 9000])))
    out.append(os.urandom(65507))
    return out


def test_responder_survives_garbage():
    rng = random.Random(1234)
    with TestServer() as server:
        port = server.ports["capacity.port"]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            key = info(sock, port, 1)[10:30]
            for datagram in garbage(key, rng):
                sock.sendto(datagram, ("127.0.0.1", port))
            # Replies to the garbage (error datagrams) are skipped by info().
            reply = info(sock, port, 0x5555)
            assert reply[10:30] == key
        assert server.process.poll() is None
        # The HTTP side is unaffected too.
        assert server.get("/vantor/VantorServer/mss")[0] == 200


def test_capacity_test_ends_despite_stray_datagrams():
    rng = random.Random(99)
    server = TestServer()
    agent = Agent()
    stop = threading.Event()
    try:
        server.start()
        agent.start()
        pid = agent.proc.pid
        baseline = resources(pid)
        server_ports = set(server.ports.values()) | {server.http_port}

        def spray():
            # Aim at every UDP socket of the agent while the test runs; bounded.
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
                for _ in range(4000):
                    if stop.is_set():
                        return
                    for port in udp_ports(pid) - server_ports:
                        data = os.urandom(rng.choice([0, 1, 2, 9, 10, 11, 29, 30, 31, 50, 500]))
                        if data and rng.random() < 0.5:
                            data = struct.pack(">H", rng.choice(KINDS)) + data
                        try:
                            sock.sendto(data, ("127.0.0.1", port))
                        except OSError:
                            pass
                    stop.wait(0.005)

        sprayer = threading.Thread(target=spray)

        async def start_spray(message):
            if message.startswith(PROGRESS):
                sprayer.start()
                return True
            return False

        try:
            messages, timed_out = asyncio.run(drive(agent, server, CAPACITY, start_spray, timeout=200))
        finally:
            stop.set()
            if sprayer.is_alive():
                sprayer.join(30)
        assert not timed_out, messages[-5:]
        assert messages[-1].startswith(IDS)
        assert int(messages[-1].split("repid=")[1]) > 0, messages[-1]
        assert any(m.startswith("%%010100010701020000100") for m in messages), messages[-5:]
        counts = wait_settled(pid, baseline)
        assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)
        assert agent.stop() == 0, agent.read("stderr.txt")
    finally:
        stop.set()
        agent.cleanup()
        server.stop()
