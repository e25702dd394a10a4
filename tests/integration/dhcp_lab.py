"""Helpers for the DHCP namespace lab.

Imported by the lab tests, and run inside a namespace as a small program:

    ip netns exec NS /usr/bin/python3 dhcp_lab.py capture IFACE SECONDS
        records every BOOTP datagram (UDP port 67 or 68) seen on IFACE, in
        and out, until SIGTERM or SECONDS; prints them as JSON.
    ip netns exec NS /usr/bin/python3 dhcp_lab.py page URL SERVER SPEC SECONDS
        a page client: confirms the test server, sends one run-test command
        and prints every message up to the report ids as JSON.
"""
import asyncio
import json
import os
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
IDS = ("%%020100012001020000", "%%030100012001020000")


def command(msg_type, field1="", field2="", code="000"):
    """A page message: "!!" + 7 digits + code + type + the two field starts."""
    start1 = 20 if field1 else 0
    start2 = 20 + len(field1) if field2 else 0
    return "!!0101000%s%s%03d%03d%s%s" % (code, msg_type, start1, start2, field1, field2)


# ---- BOOTP reading --------------------------------------------------------

def options(payload):
    """(code, value) pairs of a BOOTP payload, in order, up to the end option."""
    found = []
    pos = 240
    while pos < len(payload):
        code = payload[pos]
        if code == 255:
            break
        if code == 0:
            pos += 1
            continue
        length = payload[pos + 1]
        found.append((code, payload[pos + 2:pos + 2 + length]))
        pos += 2 + length
    return found


def message_type(payload):
    for code, value in options(payload):
        if code == 53:
            return value[0]
    return None


def xid(payload):
    return payload[4:8]


def address(raw):
    return socket.inet_ntoa(bytes(raw))


# ---- the two programs -----------------------------------------------------

def capture(iface, seconds):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    print("ready", flush=True)
    seen = []
    deadline = time.monotonic() + seconds
    while not stop and time.monotonic() < deadline:
        if not select.select([s], [], [], 0.2)[0]:
            continue
        frame, where = s.recvfrom(65535)
        if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
            continue
        ihl = (frame[14] & 0x0F) * 4
        udp = 14 + ihl
        sport, dport = struct.unpack("!HH", frame[udp:udp + 4])
        if {sport, dport} - {67, 68}:
            continue
        seen.append({"out": where[2] == PACKET_OUTGOING, "src": address(frame[26:30]), "dst": address(frame[30:34]),
                     "sport": sport, "dport": dport, "hex": frame[udp + 8:].hex()})
    print(json.dumps(seen), flush=True)


async def page(url, server, spec, seconds):
    import websockets
    async with websockets.connect(url, max_size=None, open_timeout=10) as ws:
        await ws.send(command("10", server, "/start?x=1&dh=" + server))
        while "v=516" not in await asyncio.wait_for(ws.recv(), 30):
            pass
        await ws.send(command("12", "", spec + "&testto=" + server))
        messages = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        while True:
            message = await asyncio.wait_for(ws.recv(), max(1, deadline - loop.time()))
            messages.append(message)
            if message.startswith(IDS):
                return messages


if __name__ == "__main__":
    if sys.argv[1] == "capture":
        capture(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "page":
        print(json.dumps(asyncio.run(page(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])))))
    else:
        sys.exit("unknown mode " + sys.argv[1])
    os._exit(0)
