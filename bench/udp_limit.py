#!/usr/bin/python3
"""The highest packet rate that the capacity engine paces and counts on
loopback, against the highest rate that iperf3 -u carries there with under
1 % loss, in the same run. Prints tab-separated rows: name, value.

    udp_limit.py BUILD_DIR [SECONDS]"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

PACKET = 1000
# The responder's limits raised to 2 Gbit/s, so that loopback rather than the
# server sets the figure; an engine figure at that cap means loopback carried it all.
UNLIMITED = {"TARN_CAPACITY_MAXBW": "250000000", "TARN_CAPACITY_MAXPPS": "1000000",
             "TARN_CAPACITY_MAXXFER": "2000000000"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def engine_limit(build, work):
    """The engine's own search, sending upstream from 160 Mbit/s up to its cap."""
    ready = os.path.join(work, "ready")
    with open(ready, "w") as out:
        server = subprocess.Popen([os.path.join(build, "tarn-testserver"), "--listen", "127.0.0.1:0", "--port-base",
                                   "0", "--db", os.path.join(work, "reports.db")], stdout=out,
                                  stderr=subprocess.DEVNULL, cwd=work, env=dict(os.environ, **UNLIMITED))
    try:
        http = None
        for _ in range(100):
            found = re.search(r'"http": *(\d+)', open(ready).read())
            if found:
                http = found.group(1)
                break
            time.sleep(0.1)
        if http is None:
            return None
        done = subprocess.run([os.path.join(build, "capacity_probe"), "127.0.0.1:" + http, "up", str(PACKET),
                               "20000", "400000"], capture_output=True, text=True, timeout=300)
        lines = done.stdout.strip().splitlines()
        result = json.loads(lines[-1]) if lines else {}
        return result.get("kbps") if result.get("status") == 7 else None
    finally:
        server.terminate()
        server.wait(timeout=30)


def iperf_loss(kbps, seconds):
    """Received kbit/s and lost share of one iperf3 -u run at kbps."""
    port = free_port()
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        done = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-b", "%dK" % kbps, "-l",
                               str(PACKET), "-t", str(seconds), "-J"], capture_output=True, text=True,
                              timeout=seconds + 30)
        summary = json.loads(done.stdout)["end"]["sum"]
        return summary["bits_per_second"] / 1000, summary["lost_percent"]
    except (ValueError, KeyError, subprocess.TimeoutExpired):
        return None, 100.0
    finally:
        server.kill()
        server.wait(timeout=30)


def iperf_limit(seconds):
    """Bisects (on a log scale, eight runs) the highest rate with under 1 % loss."""
    low, high, best = 10_000, 8_000_000, None
    for _ in range(8):
        rate = int((low * high) ** 0.5)
        received, lost = iperf_loss(rate, seconds)
        if received is not None and lost < 1.0:
            low, best = rate, received
        else:
            high = rate
    return best


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory(prefix="tarn-udp-limit-") as work:
        engine = engine_limit(build, work)
    reference = iperf_limit(seconds)
    pps = lambda kbps: "%d" % (kbps * 1000 / 8 / PACKET)
    print("capacity engine, highest loss-free rate up (kbit/s)\t%s" % (engine if engine else "n/a"))
    print("capacity engine, packets/s at %d bytes\t%s" % (PACKET, pps(engine) if engine else "n/a"))
    print("iperf3 -u, highest rate under 1 %% loss (kbit/s)\t%s" % ("%.0f" % reference if reference else "n/a"))
    print("iperf3 -u, packets/s at %d bytes\t%s" % (PACKET, pps(reference) if reference else "n/a"))
    if engine and reference:
        print("ratio engine/iperf3 -u, highest loss-free packet rate\t%.3f" % (engine / reference))


if __name__ == "__main__":
    main()
