"""TCP throughput of the speed engine and of the whole agent against iperf3 on
loopback, like with like: the same direction, session count, duration and
socket buffer sizes on both ends (iperf3 -w; the engine's buffer setting on
the agent's end and --speed-buffer on the test server's). Tarn and
iperf3 run interleaved, round after round; each ratio is the median of the
rounds' ratios, each rate the median of the rounds' rates.

    /usr/bin/python3 bench/tcp_bench.py BUILD_DIR [seconds] [rounds]

Prints one "name<TAB>value" line per configuration."""
import asyncio
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from agent_bench import free_pair, wait_listening  # noqa: E402
import websockets  # noqa: E402

SMALL = 65535      # the engine's default buffer
LARGE = 4194304    # the kernel's largest settable buffer here (net.core.rmem_max)
WORDS = {SMALL: "64 KiB", LARGE: "4 MiB"}


def iperf3_kbps(port, direction, seconds, buffer, streams=1, omit=0, netns=None, address="127.0.0.1"):
    """iperf3's receiver rate in kbit/s, or None."""
    command = ["iperf3", "-c", address, "-p", str(port), "-t", str(seconds), "-J", "-P", str(streams)]
    if buffer:
        command += ["-w", str(buffer)]
    if omit:
        command += ["-O", str(omit)]
    if direction == "down":
        command.append("-R")
    if netns:
        command = ["ip", "netns", "exec", netns] + command
    for _ in range(3):  # the server takes one test at a time; a busy answer is retried
        done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + omit + 60)
        try:
            return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"] / 1000.0
        except (ValueError, KeyError):
            continue
    return None


def probe_kbps(build, server, direction, seconds, sessions, receive, send, netns=None):
    """The engine's achieved rate in kbit/s, or None."""
    command = [os.path.join(build, "speed_probe"), server, direction, str(seconds * 1000), str(sessions),
               str(receive), str(send), "0"]
    if netns:
        command = ["ip", "netns", "exec", netns] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 3 + 60)
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None
    return result["kbps"] if result.get("status") == 7 else None


def command(msg_type, field1="", field2=""):
    start1 = 20 if field1 else 0
    start2 = 20 + len(field1) if field2 else 0
    return "!!0101000000%s%03d%03d%s%s" % (msg_type, start1, start2, field1, field2)


async def agent_speed(port, server_hp, seconds, buffer):
    """One speed test through the agent, download then upload: {"down": kbps, "up": kbps}."""
    found = {}
    async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=30, max_size=None,
                                  ping_interval=None) as ws:
        await ws.send(command("10", server_hp, "/start?x=1&dh=" + server_hp))
        while not (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200"):
            pass
        spec = ("testtype=speed&testtime=%d&rttnumtests1=0&rttnumtests2=0&rttnumtests=0&recbuff=%d&sendbuff=%d"
                "&testto=%s" % (seconds * 1000, buffer, buffer, server_hp))
        await ws.send(command("12", "", spec))
        while True:
            message = await asyncio.wait_for(ws.recv(), seconds * 4 + 60)
            if message.startswith("%%010100010701020000"):
                m = re.search(r"&dir=([du])&bw=(\d+)", message)
                if m:
                    found["down" if m.group(1) == "d" else "up"] = int(m.group(2))
            if message.startswith("%%030100012001020000") or message.startswith("%%0301000120"):
                return found


def rate(kbps):
    return "%.2f Gbit/s" % (kbps / 1e6) if kbps >= 1e6 else "%.1f Mbit/s" % (kbps / 1e3)


def summary(pairs):
    """'tarn X, iperf3 Y, ratio Z (rounds a b c)' from (tarn, iperf3) pairs of the rounds."""
    good = [(t, i) for t, i in pairs if t and i]
    if not good:
        return "n/a"
    ratios = [t / i for t, i in good]
    return "tarn %s, iperf3 %s, ratio %.2f (rounds %s)" % (
        rate(statistics.median(t for t, _ in good)), rate(statistics.median(i for _, i in good)),
        statistics.median(ratios), " ".join("%.2f" % r for r in ratios))


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(float(sys.argv[2])) if len(sys.argv) > 2 else 3
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    workdir = tempfile.mkdtemp(prefix="tarn-bench-")
    agent_port = free_pair()
    iperf_port = free_pair()
    # One test server per buffer size, its speed ports set like iperf3's -w.
    servers = {}
    for buffer in (SMALL, LARGE):
        servers[buffer] = subprocess.Popen(
            [os.path.join(build, "tarn-testserver"), "--listen", "127.0.0.1:0", "--port-base", "0",
             "--db", os.path.join(workdir, "reports-%d.db" % buffer), "--exit-with-parent",
             "--setting", "mss.xfer=100000000000", "--speed-buffer", str(buffer)],
            cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    agent = subprocess.Popen([os.path.join(build, "tarn"), "-p%d" % agent_port, "nogui"], cwd=workdir,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    iperf = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}

    def add(name, tarn, reference):
        results.setdefault(name, []).append((tarn, reference))

    try:
        server_at = {}
        for buffer, server in servers.items():
            ready = server.stdout.readline().decode()
            server_at[buffer] = "127.0.0.1:%d" % int(ready.split('"http":')[1].split(",")[0].split("}")[0])
        wait_listening(agent_port)
        wait_listening(iperf_port)
        for r in range(rounds):
            for buffer in (SMALL, LARGE):
                server_hp = server_at[buffer]
                reference = {}
                for direction in ("down", "up"):
                    sizes = (buffer, 0) if direction == "down" else (0, buffer)
                    # Alternate who goes first, so neither always meets the warmer machine.
                    if r % 2 == 0:
                        engine = probe_kbps(build, server_hp, direction, seconds, 1, *sizes)
                        reference[direction] = iperf3_kbps(iperf_port, direction, seconds, buffer)
                    else:
                        reference[direction] = iperf3_kbps(iperf_port, direction, seconds, buffer)
                        engine = probe_kbps(build, server_hp, direction, seconds, 1, *sizes)
                    add("engine %s, 1 session, %s buffers vs iperf3 -w" % (direction, WORDS[buffer]), engine,
                        reference[direction])
                through = asyncio.run(agent_speed(agent_port, server_hp, seconds, buffer))
                for direction in ("down", "up"):
                    add("agent %s, 1 session, %s buffers vs iperf3 -w" % (direction, WORDS[buffer]),
                        through.get(direction), reference[direction])
            engine = probe_kbps(build, server_at[SMALL], "down", seconds, 4, SMALL, 0)
            add("engine down, 4 sessions, 64 KiB buffers vs iperf3 -P 4 -w", engine,
                iperf3_kbps(iperf_port, "down", seconds, SMALL, streams=4))
        for name, pairs in results.items():
            print("tcp %s\t%s" % (name, summary(pairs)))
    finally:
        for p in [agent, iperf] + list(servers.values()):
            p.kill()
            p.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
