# labels: threaded
"""Garbage and truncated datagrams: the test server's capacity responder keeps
answering proper requests, and a capacity or VoIP test whose agent-side
sockets are hit by stray datagrams (and stray SIP answers) still ends with
sound results and its report."""
import asyncio
import os
import random
import socket
import struct
import threading
import time
import urllib.parse


from agent_fixture import Agent
from fault_support import ID_HEADS, IDS, PROGRESS, RESULTS, drive, report_id, resources, udp_ports, wait_settled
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


def sprayed_run(agent, server, spec, datagram, rounds):
    """Runs one test while every UDP socket of the agent (not the server's)
    is hit by `datagram()` from the first progress message on; bounded in
    rounds. Returns (messages, how many datagrams went out)."""
    pid = agent.proc.pid
    server_ports = set(server.ports.values()) | {server.http_port}
    stop = threading.Event()
    sent = []

    def spray():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            for _ in range(rounds):
                if stop.is_set():
                    return
                for port in udp_ports(pid) - server_ports:
                    try:
                        sock.sendto(datagram(), ("127.0.0.1", port))
                        sent.append(port)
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
        messages, timed_out = asyncio.run(drive(agent, server, spec, start_spray, timeout=200))
    finally:
        stop.set()
        if sprayer.is_alive():
            sprayer.join(30)
    assert not timed_out, messages[-5:]
    return messages, len(sent)


def test_capacity_test_ends_despite_stray_datagrams():
    rng = random.Random(99)
    server = TestServer()
    agent = Agent()
    try:
        server.start()
        agent.start()
        pid = agent.proc.pid
        baseline = resources(pid)

        def datagram():
            data = os.urandom(rng.choice([0, 1, 2, 9, 10, 11, 29, 30, 31, 50, 500]))
            if data and rng.random() < 0.5:
                data = struct.pack(">H", rng.choice(KINDS)) + data
            return data

        messages, _ = sprayed_run(agent, server, CAPACITY, datagram, 4000)
        assert messages[-1].startswith(IDS)
        assert int(messages[-1].split("repid=")[1]) > 0, messages[-1]
        assert any(m.startswith("%%010100010701020000100") for m in messages), messages[-5:]
        counts = wait_settled(pid, baseline)
        assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)
        assert agent.stop() == 0, agent.read("stderr.txt")
    finally:
        agent.cleanup()
        server.stop()


VOIP_KINDS = [1, 2, 3, 4, 5, 4097, 4098]
VOIP = ("testtype=voip&sid=fault-voip-dgram&rttnumtests=1&simulationseconds=3&packetspersecond=20"
        "&siptests=RIB&siptype=udp&discardms=200")
SIP_NOISE = [
    b"SIP/2.0 200 OK\r\n\r\n",
    b"SIP/2.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"x\r\n\r\n",
    b"SIP/2.0 200 OK\r\nContent-Length: 99999999\r\nCSeq: 1 REGISTER\r\n\r\nv=0",
    b"SIP/2.0 99999999999999999999 X\r\nVia: " + b"A" * 1400 + b"\r\n\r\n",
    b"SIP/2.0\r\n", b"\r\n\r\n", b"SIP/2.0 200",
]


class VoipIdSniffer:
    """Reads the agent's VoIP test id off the loopback wire (its start-session
    datagram to the server), so that stray datagrams can carry the right id.
    Needs a packet socket, so root only; otherwise id stays None."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.id = None
        self._stop = threading.Event()
        self._sock = None
        if os.geteuid() == 0:
            self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            self._sock.bind(("lo", 0))
            self._sock.settimeout(0.2)
            self._thread = threading.Thread(target=self._run)
            self._thread.start()

    def _run(self):
        deadline = time.monotonic() + 120
        while self.id is None and not self._stop.is_set() and time.monotonic() < deadline:
            try:
                frame = self._sock.recv(65535)
            except socket.timeout:
                continue
            if len(frame) < 52 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
                continue
            udp = 14 + (frame[14] & 0x0F) * 4
            if struct.unpack(">H", frame[udp + 2:udp + 4])[0] != self.server_port:
                continue
            payload = frame[udp + 8:]
            if payload[:2] == b"\x00\x01" and len(payload) >= 10:
                self.id = payload[2:10]

    def close(self):
        if self._sock is not None:
            self._stop.set()
            self._thread.join(10)
            self._sock.close()


def voip_noise(rng, test_id):
    """One stray datagram: truncated heads, every kind with a foreign id, and,
    once the id is known, every kind with the right id and a short, huge or
    random body (page numbers, sequence numbers and times at their extremes)."""
    kind = rng.choice(VOIP_KINDS)
    choice = rng.randrange(6)
    if choice == 0:
        return os.urandom(rng.randrange(0, 10))                        # shorter than type + id
    if choice == 1:
        return rng.choice(SIP_NOISE)
    ident = test_id if test_id is not None and rng.random() < 0.7 else os.urandom(8)
    head = struct.pack(">H", kind) + ident
    if choice == 2:
        return head + os.urandom(rng.randrange(0, 12))
    if choice == 3:
        return head + b"\xff" * rng.choice([4, 8, 12, 64, 1500])
    if choice == 4 and kind == 5:
        # A report page: the expected page number (0 or 1) with random entries.
        return head + struct.pack(">i", rng.randrange(2)) + os.urandom(4 * rng.randrange(0, 300))
    return head + os.urandom(rng.choice([0, 1, 4, 12, 160, 1472]))


def test_voip_test_ends_soundly_despite_stray_datagrams():
    rng = random.Random(77)
    server = TestServer()
    agent = Agent()
    sniffer = None
    try:
        server.start()
        agent.start()
        pid = agent.proc.pid
        baseline = resources(pid)
        sniffer = VoipIdSniffer(server.ports["voip.port"])
        messages, sent = sprayed_run(agent, server, VOIP, lambda: voip_noise(rng, sniffer.id), 3000)
        assert sent, "nothing was sprayed"
        if os.geteuid() == 0:
            assert sniffer.id is not None, "the test id was not seen on the wire"
        final = messages[-1]
        assert final.startswith(ID_HEADS), messages[-5:]
        results = [m for m in messages if m.startswith(RESULTS + "100")]
        assert len(results) == 1, messages[-6:]
        got = dict(urllib.parse.parse_qsl(results[0][len(RESULTS) + 3:], keep_blank_values=True))
        # Whatever got through, every figure stays a figure in its range.
        for key in ("uporder", "uploss", "updisc", "dworder", "dwloss", "dwdisc"):
            if key in got:
                assert 0.0 <= float(got[key]) <= 100.0, (key, got[key])
        for key in ("mos", "dmos"):
            if key in got:
                assert 0.0 <= float(got[key]) <= 4.3, (key, got[key])
        for key in ("vlu", "vld", "jdu", "jdd"):
            entries = got[key].split(",")
            assert got[key] == "error" or len(entries) == 60, (key, len(entries))
        assert report_id(final) > 0, final
        if sniffer.id is None:
            # Foreign ids only: nothing may reach the figures.
            assert got["uploss"] == got["dwloss"] == "0.0", got
        assert agent.proc.poll() is None
        counts = wait_settled(pid, baseline)
        assert counts[0] <= baseline[0] and counts[1] <= baseline[1], (counts, baseline)
        assert agent.stop() == 0, agent.read("stderr.txt")
    finally:
        if sniffer is not None:
            sniffer.close()
        agent.cleanup()
        server.stop()
