"""Accuracy lab: the TCP speed engine against iperf3 over a shaped link.
Two network namespaces joined by a veth pair, each end limited by tbf to
10, 100 and 1000 Mbit/s in turn; tarn-testserver and an iperf3 server in one,
the engine (speed_probe) and the iperf3 client in the other. Both directions,
the same socket buffer sizes on both sides (TARN_LAB_BUFFER, default the
engine's 65535; other rates with TARN_LAB_MBITS=10,20,...), iperf3 once with -O 1 (its first second, the ramp, left out)
and once without. Needs root; runs on demand, never in CI.

    /usr/bin/python3 bench/speed_lab.py BUILD_DIR [seconds] [rounds]

Prints one "name<TAB>value" line per rate and direction: Tarn's figure, its
rate after the first second (the ramp left out, from the same data times), and
iperf3's two figures with Tarn's ratio to each (medians over the rounds)."""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, HERE)

from netns_lab import SERVER_ADDRESS, veth_lab  # noqa: E402
from tcp_bench import iperf3_kbps  # noqa: E402

RATES_KBIT = tuple(int(r) * 1000 for r in os.environ.get("TARN_LAB_MBITS", "10,100,1000").split(","))
IPERF_PORT = 5201


def probe(build, netns, server_hp, direction, seconds, buffer):
    command = ["ip", "netns", "exec", netns, os.path.join(build, "speed_probe"), server_hp, direction,
               str(seconds * 1000), "1", str(buffer), str(buffer), "0"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 3 + 60)
    try:
        result = json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None, None
    if result.get("status") != 7:
        return None, None
    return result["kbps"], result.get("after_first_second_kbps", -1)


def start_server(build, netns, workdir):
    server = subprocess.Popen(["ip", "netns", "exec", netns, os.path.join(build, "tarn-testserver"), "--listen",
                               SERVER_ADDRESS + ":0", "--port-base", "0", "--db",
                               os.path.join(workdir, "reports.db"), "--exit-with-parent",
                               "--setting", "mss.xfer=100000000000", "--allow-host", "*"],
                              cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    ready = server.stdout.readline().decode()
    http = int(ready.split('"http":')[1].split(",")[0].split("}")[0])
    return server, "%s:%d" % (SERVER_ADDRESS, http)


def kbit(value):
    return "%d kbit/s" % round(value)


def burst_bytes(rate_kbit):
    # Ten milliseconds at the rate, at least 32 KB: enough for the kernel's timer and large segments.
    return max(32768, rate_kbit * 1000 // 8 // 100)


def main():
    if os.geteuid() != 0:
        print("lab\tskipped: network namespaces need root")
        return
    build = os.path.abspath(sys.argv[1])
    seconds = int(float(sys.argv[2])) if len(sys.argv) > 2 else 4
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    buffer = int(os.environ.get("TARN_LAB_BUFFER", "65535"))
    workdir = "/tmp/tarn-lab-%d" % os.getpid()
    os.makedirs(workdir, exist_ok=True)
    try:
        for rate_kbit in RATES_KBIT:
            with veth_lab("tlb", rate_kbit, rate_kbit, burst="%db" % burst_bytes(rate_kbit),
                          latency="50ms") as lab:
                server, server_hp = start_server(build, lab.server_ns, workdir)
                iperf = subprocess.Popen(["ip", "netns", "exec", lab.server_ns, "iperf3", "-s", "-B", SERVER_ADDRESS,
                                          "-p", str(IPERF_PORT)], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                try:
                    time.sleep(0.5)
                    for direction in ("down", "up"):
                        runs = []
                        for _ in range(rounds):
                            tarn, later = probe(build, lab.client_ns, server_hp, direction, seconds, buffer)
                            plain = iperf3_kbps(IPERF_PORT, direction, seconds, buffer, netns=lab.client_ns,
                                                address=SERVER_ADDRESS)
                            omitted = iperf3_kbps(IPERF_PORT, direction, seconds, buffer, omit=1,
                                                  netns=lab.client_ns, address=SERVER_ADDRESS)
                            runs.append((tarn, later, plain, omitted))
                        runs = [r for r in runs if r[0] and r[2] and r[3]]
                        name = "lab %d Mbit/s %s, %d s, buffers %d" % (rate_kbit // 1000, direction, seconds, buffer)
                        if not runs:
                            print("%s\tn/a" % name)
                            continue
                        med = [statistics.median(r[i] for r in runs) for i in range(4)]
                        print("%s\ttarn %s (after 1st s %s), iperf3 %s (ratio %.4f), iperf3 -O 1 %s (ratio %.4f)" % (
                            name, kbit(med[0]), kbit(med[1]), kbit(med[2]),
                            statistics.median(r[0] / r[2] for r in runs), kbit(med[3]),
                            statistics.median(r[0] / r[3] for r in runs)))
                        sys.stdout.flush()
                finally:
                    for p in (server, iperf):
                        p.kill()
                        p.wait(10)
    finally:
        subprocess.run(["rm", "-rf", workdir], timeout=30)


if __name__ == "__main__":
    main()
