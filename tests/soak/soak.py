#!/usr/bin/python3
"""Soak run (on demand, not part of CI): many WebSocket clients send keep-alives
and version checks at a high rate while speed and capacity tests run against
tarn-testserver. Passes when the agent stays up, every client gets every
answer, and the agent's RSS stays flat after warm-up.

    /usr/bin/python3 tests/soak/soak.py [--minutes 10] [--clients 1000] [--build build]

Exit code 0 on success; a summary line per minute and a verdict at the end."""
import argparse
import asyncio
import os
import random
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import websockets  # noqa: E402

from server_fixture import TestServer  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
from agent_bench import free_pair, rss_kb  # noqa: E402

KEEPALIVE = "!!010100000008000000"
KEEPALIVE_REPLY = "%%010100110008020000"
VERSION = "!!010100099999020000"
VERSION_REPLY = "%%010100099901020000"
IDS = "%%030100012001020000"
TESTS = [
    "testtype=speed&testtime=2000&rttnumtests1=1&rttnumtests2=1&numsockets=2",
    "testtype=efficiency&testtime=2000&rttnumtests1=1&rttnumtests2=1&numsockets=1",
    "testtype=capacity&udppacketsize=500&udpinitialbandwidth=150&udpinitialubandwidth=150"
    "&udpmaxbandwidth=150&udpmaxubandwidth=150&confirmations=1&losswait=200",
]


def command(msg_type, field1="", field2=""):
    start1 = 20 if field1 else 0
    start2 = 20 + len(field1) if field2 else 0
    return "!!0101000000%s%03d%03d%s%s" % (msg_type, start1, start2, field1, field2)


class Stats:
    def __init__(self):
        self.sent = 0
        self.answered = 0
        self.missing = 0
        self.errors = []
        self.tests = 0
        self.test_failures = []


async def chatter(port, stats, deadline, rate):
    """One client: keep-alive and version check in turn, each answered before the next."""
    try:
        async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=60, ping_interval=None,
                                      close_timeout=5) as ws:
            loop = asyncio.get_running_loop()
            while loop.time() < deadline:
                for request, reply in ((KEEPALIVE, KEEPALIVE_REPLY), (VERSION, VERSION_REPLY)):
                    stats.sent += 1
                    await ws.send(request)
                    try:
                        answer = await asyncio.wait_for(ws.recv(), 30)
                    except asyncio.TimeoutError:
                        stats.missing += 1
                        continue
                    if answer.startswith(reply):
                        stats.answered += 1
                    else:
                        stats.errors.append("unexpected %r" % answer[:40])
                await asyncio.sleep(random.uniform(0.5, 1.5) / rate)
    except Exception as error:  # noqa: BLE001 - every failure counts against the run
        stats.errors.append("client: %r" % error)


async def tester(port, server, stats, deadline):
    """Runs the tests one after the other from a page client until the deadline."""
    hp = server.host_port
    index = 0
    loop = asyncio.get_running_loop()
    while loop.time() < deadline:
        spec = TESTS[index % len(TESTS)] + "&sid=soak%d&testto=%s" % (index, hp)
        index += 1
        try:
            async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=60, max_size=None, ping_interval=None) as ws:
                await ws.send(command("10", hp, "/start?x=1&dh=" + hp))
                while not (await asyncio.wait_for(ws.recv(), 60)).startswith("%%0101000200"):
                    pass
                await ws.send(command("12", "", spec))
                while True:
                    message = await asyncio.wait_for(ws.recv(), 200)
                    if message.startswith(IDS):
                        stats.tests += 1
                        if "repid=-1" in message:
                            stats.test_failures.append(spec.split("&")[0] + ": " + message)
                        break
        except Exception as error:  # noqa: BLE001
            stats.test_failures.append("%s: %r" % (spec.split("&")[0], error))


async def soak(args, agent_pid, port, server):
    stats = Stats()
    loop = asyncio.get_running_loop()
    start = loop.time()
    deadline = start + args.minutes * 60
    clients = []
    for i in range(args.clients):
        clients.append(asyncio.ensure_future(chatter(port, stats, deadline, args.rate)))
        if i % 50 == 49:
            await asyncio.sleep(0.2)  # the listener accepts at its own pace
    test_task = asyncio.ensure_future(tester(port, server, stats, deadline))
    samples = []
    while loop.time() < deadline:
        await asyncio.sleep(min(10, max(0.1, deadline - loop.time())))
        if not os.path.exists("/proc/%d" % agent_pid):
            stats.errors.append("agent exited")
            break
        samples.append((loop.time() - start, rss_kb(agent_pid)))
        print("t=%4.0fs rss=%6d kB requests=%d answered=%d missing=%d tests=%d errors=%d" %
              (samples[-1][0], samples[-1][1], stats.sent, stats.answered, stats.missing, stats.tests,
               len(stats.errors) + len(stats.test_failures)), flush=True)
    await asyncio.wait_for(asyncio.gather(*clients, test_task, return_exceptions=True), 300)
    return stats, samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=2.0, help="request pairs per second per client")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    args = parser.parse_args()
    args.minutes = min(args.minutes, 10)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.clients + 256)), hard))

    build = os.path.abspath(args.build)
    os.environ.setdefault("TARN_TESTSERVER_BIN", os.path.join(build, "tarn-testserver"))
    workdir = tempfile.TemporaryDirectory(prefix="tarn-soak-")
    port = free_pair()

    def raise_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * args.clients + 256), hard))

    agent = subprocess.Popen([os.path.join(build, "tarn"), "-p%d" % port, "nogui"], cwd=workdir.name,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=raise_limit)
    server = TestServer()
    try:
        server.start()
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        stats, samples = asyncio.run(soak(args, agent.pid, port, server))
    finally:
        alive = agent.poll() is None
        agent.kill()
        agent.wait(10)
        server.stop()
        workdir.cleanup()

    # Flat: after the first third (threads and caches made), RSS grows less than 20 %.
    warm = [kb for t, kb in samples if t >= args.minutes * 60 / 3] or [kb for _, kb in samples]
    growth = (warm[-1] - warm[0]) / warm[0] if warm and warm[0] else 0.0
    problems = []
    if not alive:
        problems.append("agent died")
    if stats.missing or stats.answered != stats.sent:
        problems.append("%d of %d requests unanswered" % (stats.sent - stats.answered, stats.sent))
    if stats.errors:
        problems.append("%d client errors, first: %s" % (len(stats.errors), stats.errors[0]))
    if stats.test_failures:
        problems.append("%d failed tests, first: %s" % (len(stats.test_failures), stats.test_failures[0]))
    if stats.tests == 0:
        problems.append("no test completed")
    if growth > 0.20:
        problems.append("RSS grew %.0f%% after warm-up" % (100 * growth))
    print("soak: %d clients, %.1f min, %d requests answered, %d tests, RSS %s kB -> %s kB (%+.1f%%)" %
          (args.clients, args.minutes, stats.answered, stats.tests, warm[0] if warm else "?",
           warm[-1] if warm else "?", 100 * growth))
    print("soak: " + ("PASS" if not problems else "FAIL: " + "; ".join(problems)))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
