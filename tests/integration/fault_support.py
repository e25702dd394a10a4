"""Helpers of the fault tests: a page client that drives one test, and the
agent's descriptor and thread counts, read from /proc."""
import asyncio
import os
import time

import websockets

from test_relay import command

IDS = "%%030100012001020000"
PROGRESS = "%%010100010401020023"
FAILED_A = "%%010100040001020000"
FAILED_B = "%%010100050001020000"
VERSION_REQUEST = "!!010100099999020000"
VERSION_REPLY_HEAD = "%%010100099901020000"
UNREACHABLE = FAILED_A + ("The test server cannot be reached. This could be down to a loss of Internet/Network "
                          "connectivity. Please contact the test provider and report the issue.")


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


async def drive(agent, server, spec, during=None, timeout=150):
    """Runs one test from a page client. `during(message)` is awaited for every
    message until it returns True. Returns every message up to the report ids
    (or whatever came before the timeout, with timed_out set)."""
    messages = []
    timed_out = False
    async with websockets.connect(agent.ws_url, open_timeout=10, max_size=None, ping_interval=None) as ws:
        await confirm(ws, server)
        await ws.send(command("12", "", spec + "&testto=" + server.host_port))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        done_during = during is None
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
            if message.startswith(IDS):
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
