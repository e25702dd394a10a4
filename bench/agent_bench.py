"""Agent figures for bench/run.sh, measured against real peers on loopback:
control-channel round trips over many connections, idle CPU and memory, and
memory during a 4-session speed test next to iperf3's in the same run.

    /usr/bin/python3 bench/agent_bench.py BUILD_DIR [connections] [seconds]

Prints one "name<TAB>value" line per figure."""
import asyncio
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

import websockets  # noqa: E402

VERSION_REQUEST = "!!010100099999020000"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def free_pair():
    for _ in range(200):
        with socket.socket() as a, socket.socket() as b:
            try:
                a.bind(("127.0.0.1", 0))
                port = a.getsockname()[1]
                b.bind(("127.0.0.1", port + 2))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port pair")


def wait_listening(port, tries=200):
    for _ in range(tries):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


async def round_trips(port, connections, seconds):
    clients = []
    for _ in range(connections):
        clients.append(await websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=30, max_size=None, ping_interval=None))
    samples = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + seconds

    async def one(ws):
        while loop.time() < deadline:
            start = time.perf_counter()
            await ws.send(VERSION_REQUEST)
            await asyncio.wait_for(ws.recv(), 30)
            samples.append(time.perf_counter() - start)

    await asyncio.gather(*(one(ws) for ws in clients))
    for ws in clients:
        await ws.close()
    return samples


async def speed_test(port, server_hp, sample):
    def command(msg_type, field1="", field2=""):
        start1 = 20 if field1 else 0
        start2 = 20 + len(field1) if field2 else 0
        return "!!0101000000%s%03d%03d%s%s" % (msg_type, start1, start2, field1, field2)

    async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=30, max_size=None, ping_interval=None) as ws:
        await ws.send(command("10", server_hp, "/start?x=1&dh=" + server_hp))
        while not (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200"):
            pass
        await ws.send(command("12", "", "testtype=speed&testtime=4000&rttnumtests1=1&rttnumtests2=1"
                                        "&numsockets=4&doupload=no&testto=" + server_hp))
        while True:
            sample()
            try:
                message = await asyncio.wait_for(ws.recv(), 0.1)
            except asyncio.TimeoutError:
                continue
            if message.startswith("%%030100012001020000"):
                return


def iperf3_rss(seconds):
    """iperf3's peak RSS (client + server) during a 4-stream loopback run."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        client = subprocess.Popen(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-R", "-P", "4", "-t",
                                   str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = 0
        end = time.monotonic() + seconds + 20
        while client.poll() is None and time.monotonic() < end:
            try:
                peak = max(peak, rss_kb(client.pid) + rss_kb(server.pid))
            except (FileNotFoundError, ProcessLookupError):
                pass
            time.sleep(0.1)
        client.kill()
        client.wait(10)
        return peak
    finally:
        server.kill()
        server.wait(10)


def main():
    build = os.path.abspath(sys.argv[1])
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    workdir = tempfile.mkdtemp(prefix="tarn-bench-")
    port = free_pair()
    agent = subprocess.Popen([os.path.join(build, "tarn"), "-p%d" % port, "nogui"], cwd=workdir,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = subprocess.Popen([os.path.join(build, "tarn-testserver"), "--listen", "127.0.0.1:0", "--port-base", "0",
                               "--db", os.path.join(workdir, "reports.db"), "--exit-with-parent"],
                              cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        ready = server.stdout.readline().decode()
        http = int(ready.split('"http":')[1].split(",")[0].split("}")[0])
        wait_listening(port)
        time.sleep(2)  # past start-up work

        cpu0, t0 = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(seconds)
        idle_cpu = 100.0 * (cpu_seconds(agent.pid) - cpu0) / (time.monotonic() - t0)
        print("idle cpu %%\t%.2f" % idle_cpu)
        print("idle rss kB\t%d" % rss_kb(agent.pid))

        samples = asyncio.run(round_trips(port, connections, seconds))
        print("control connections\t%d" % connections)
        print("control round trips\t%d" % len(samples))
        print("control rtt p50 ms\t%.3f" % (1000 * percentile(samples, 50)))
        print("control rtt p99 ms\t%.3f" % (1000 * percentile(samples, 99)))
        print("control rtt/s\t%.0f" % (len(samples) / seconds))

        peak = [0]

        def sample():
            peak[0] = max(peak[0], rss_kb(agent.pid))

        asyncio.run(asyncio.wait_for(speed_test(port, "127.0.0.1:%d" % http, sample), 120))
        print("speed 4-session rss kB\t%d" % peak[0])
        iperf = iperf3_rss(4)
        print("iperf3 4-stream rss kB\t%d" % iperf)
        if iperf:
            print("rss ratio agent/iperf3\t%.2f" % (peak[0] / iperf))
    finally:
        for p in (agent, server):
            p.kill()
            p.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
