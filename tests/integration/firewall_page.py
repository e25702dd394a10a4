"""Helpers of the firewall tests: a page client that runs one firewall test on
the agent, free loopback ports, small real peers (a TCP listener, a UDP echo),
and the page's result texts read back into port sets."""
import asyncio
import random
import socket
import threading
import urllib.parse

import websockets

from agent_fixture import ephemeral_low
from test_relay import command

PROGRESS = "%%010100010401020023"
FINAL_PROGRESS = PROGRESS + "100"
RESULTS = "%%010100010701020000"
AUDIT = "%%010100015001020000&ad="
IDS = "%%030100012001020000"


def run_firewall_test(ws_url, server_host_port, spec, timeout=120):
    """Confirms the server as the page does, runs one firewall test and returns
    every message up to the report ids."""
    async def main():
        async with websockets.connect(ws_url, max_size=None, open_timeout=10) as ws:
            hp = server_host_port
            await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
            assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
            await ws.send(command("12", "", "testtype=firewall&testto=%s&%s" % (hp, spec)))
            messages = []
            loop = asyncio.get_running_loop()
            deadline = loop.time() + timeout
            while True:
                message = await asyncio.wait_for(ws.recv(), max(1, deadline - loop.time()))
                messages.append(message)
                if message.startswith(IDS):
                    return messages
    return asyncio.run(main())


def keys(text):
    return dict(urllib.parse.parse_qsl(text.lstrip("&"), keep_blank_values=True))


def port_sets(messages):
    """(open, blocked) from the results message: sets of (port, "TCP"|"UDP")."""
    text = next(m[len(RESULTS):] for m in messages if m.startswith(RESULTS))
    fields = keys(text)

    def parse(listed):
        return {(int(p), proto) for p, proto in (item.split(":") for item in listed.split(";") if item)}

    opened, blocked = parse(fields["op"]), parse(fields["bp"])
    assert int(fields["popen"]) == len(opened) and int(fields["pblock"]) == len(blocked), text
    return opened, blocked


def _free(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_ports(count, attempts=300):
    """The first of `count` consecutive loopback ports free for TCP and UDP.
    They lie below the ephemeral range, where other tests' outgoing connections
    cannot take them between the pick and the use."""
    low = max(ephemeral_low(), 10001 + count)
    for _ in range(attempts):
        first = random.randint(10000, low - count)
        if all(_free(p, socket.SOCK_STREAM) and _free(p, socket.SOCK_DGRAM) for p in range(first, first + count)):
            return first
    raise RuntimeError("no free port block")


class TcpListener:
    """A listening socket that accepts nothing itself: the kernel completes connects."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


class UdpEcho:
    """Answers every datagram with the same bytes until closed."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            self.sock.sendto(data, peer)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
