"""Helpers of the fault tests: a page client that drives one test, and the
agent's descriptor and thread counts, read from /proc.

Also runs inside a network namespace as a page client:
    /usr/bin/python3 fault_support.py page WS_URL SERVER_HOST_PORT SPEC SECONDS
prints every message as one JSON line as soon as it arrives, then "end".
"""
import asyncio
import json
import os
import sys
import time
import types

import websockets

from test_relay import command

IDS = "%%030100012001020000"
IDS_SHORT = "%%020100012001020000"     # the VoIP test's ids without a group id
ID_HEADS = (IDS, IDS_SHORT)
RESULTS = "%%010100010701020000"
AUDIT = "%%010100015001020000&ad="
PROGRESS = "%%010100010401020023"
INIT = "%%010100010100020000"        # sent once the test has started
FAILED_A = "%%010100040001020000"
FAILED_B = "%%010100050001020000"
VERSION_REQUEST = "!!010100099999020000"
VERSION_REPLY_HEAD = "%%010100099901020000"
UNREACHABLE = FAILED_A + ("The test server cannot be reached. This could be down to a loss of Internet/Network "
                          "connectivity. Please contact the test provider and report the issue.")
BUSY = FAILED_B + ("The server is busy. This could be a throttle setting imposed by the provider. "
                   "Please contact the test provider and report the issue.")
NO_DATA = FAILED_B + "There is no data available for the test. Please contact the test provider and report the issue."
UP_MISSING = FAILED_A + ("Some upstream results could not be retrieved. "
                         "This indicates that the port required for testing is blocked.")
DOWN_MISSING = FAILED_A + ("Some downstream results could not be retrieved. "
                           "This indicates that the port required for testing is blocked.")
NOT_AS_EXPECTED = FAILED_A + "The test didn't complete as expected: "


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def resources(pid):
    return fd_count(pid), thread_count(pid)


def wait_settled(pid, baseline, timeout=30):
    """Waits until descriptors and threads are back at (or below) the baseline;
    returns the last counts. Detached threads and closed sessions are freed
    on the listener's next sweep, so this takes a moment."""
    deadline = time.monotonic() + timeout
    counts = resources(pid)
    while time.monotonic() < deadline:
        counts = resources(pid)
        if counts[0] <= baseline[0] and counts[1] <= baseline[1]:
            return counts
        time.sleep(0.25)
    return counts


def udp_ports(pid):
    """Local UDP ports of the process's sockets."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            cols = line.split()
            if cols[9] in inodes:
                ports.add(int(cols[1].split(":")[1], 16))
    return ports


async def confirm(ws, server):
    """The start page confirms this client for the server."""
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=" + hp))
    while True:
        message = await asyncio.wait_for(ws.recv(), 30)
        if message.startswith("%%0101000200"):
            return message


def report_id(message):
    """The report id of a report-id message ("repid=" up to the next "&")."""
    return int(message.split("repid=", 1)[1].split("&", 1)[0])


async def drive(agent, server, spec, during=None, timeout=150, runs=1):
    """Runs one test from a page client. `during(message)` is awaited for every
    message until it returns True. Returns every message up to the `runs`-th
    report-id message (or whatever came before the timeout, with timed_out set)."""
    messages = []
    timed_out = False
    async with websockets.connect(agent.ws_url, open_timeout=10, max_size=None, ping_interval=None) as ws:
        await confirm(ws, server)
        await ws.send(command("12", "", spec + "&testto=" + server.host_port))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        done_during = during is None
        ended = 0
        while True:
            remaining = deadline - loop.time()
            if remaining <= 0:
                timed_out = True
                break
            try:
                message = await asyncio.wait_for(ws.recv(), remaining)
            except asyncio.TimeoutError:
                timed_out = True
                break
            messages.append(message)
            if not done_during:
                done_during = await during(message)
            if message.startswith(ID_HEADS):
                ended += 1
                if ended >= runs:
                    break
        # The agent still answers on the same connection.
        await ws.send(VERSION_REQUEST)
        for _ in range(200):
            reply = await asyncio.wait_for(ws.recv(), 20)
            if reply.startswith(VERSION_REPLY_HEAD):
                break
        else:
            raise AssertionError("no version reply after the test")
    return messages, timed_out


async def version_check(agent):
    async with websockets.connect(agent.ws_url, open_timeout=10, ping_interval=None) as ws:
        await ws.send(VERSION_REQUEST)
        for _ in range(50):
            reply = await asyncio.wait_for(ws.recv(), 20)
            if reply.startswith(VERSION_REPLY_HEAD):
                return reply
    raise AssertionError("no version reply")


def _page_program(ws_url, server_host_port, spec, seconds):
    async def show(message):
        print(json.dumps(message), flush=True)
        return False
    agent = types.SimpleNamespace(ws_url=ws_url)
    server = types.SimpleNamespace(host_port=server_host_port)
    _, timed_out = asyncio.run(drive(agent, server, spec, show, timeout=seconds))
    print("timeout" if timed_out else "end", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] != ["page"]:
        sys.exit("usage: fault_support.py page WS_URL SERVER SPEC SECONDS")
    _page_program(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]))
