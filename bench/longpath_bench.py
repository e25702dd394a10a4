"""The page's Start series speed test on long paths: delay-line rows (round
trip, rate, a FIFO of one round trip at the rate) with the socket buffer
ceilings net.core.rmem_max / wmem_max of a stock machine (212992) and a tuned
one (4 MiB). Per row and direction: Tarn through tarn-cli with the page's
form values, iperf3 with its own autotuned buffers and its first 2 s left out
(-O 2, one stream, and four streams for what the path carries), the ratios,
and the session counts the pre-test chose. Needs root; on demand.

    /usr/bin/python3 bench/longpath_bench.py BUILD_DIR [rounds] [RTT_MS@MBIT ...]

Prints one "name<TAB>value" line per round and a median line per row."""
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from delay_lab import iperf3_command  # noqa: E402
from longpath_lab import (SPEED_SECONDS, STOCK_BUFFER_MAX, TUNED_BUFFER_MAX, buffer_ceiling,  # noqa: E402
                          iperf3_kbps, longpath_lab, tarn_speed)

ROWS = ["20@100", "80@400"]
STREAMS = 4


def iperf3_streams_kbps(lab, direction, streams):
    command = iperf3_command(lab, lab.iperf3_port, direction, SPEED_SECONDS, omit=2) + ["-P", str(streams)]
    for _ in range(3):  # a server still busy with the previous test answers with an error
        done = subprocess.run(command, capture_output=True, text=True, timeout=SPEED_SECONDS + 60)
        try:
            return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"] / 1000.0
        except (ValueError, KeyError):
            continue
    return None


def ratio(a, b):
    return a / b if a and b else float("nan")


def main():
    if os.geteuid() != 0:
        print("long paths\tskipped: network namespaces need root")
        return
    build = os.path.abspath(sys.argv[1])
    for variable, name in (("TARN_DELAYLINE_BIN", "tarn-delayline"), ("TARN_CLI_BIN", "tarn-cli"),
                           ("TARN_TESTSERVER_BIN", "tarn-testserver")):
        os.environ.setdefault(variable, os.path.join(build, name))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rows = sys.argv[3:] or ROWS
    for row in rows:
        rtt_ms, mbit = (int(x) for x in row.split("@"))
        for ceiling in (STOCK_BUFFER_MAX, TUNED_BUFFER_MAX):
            name = "%d ms @ %d Mbit/s, rmem/wmem_max %d" % (rtt_ms, mbit, ceiling)
            taken = {"down": [], "up": []}
            for n in range(rounds):
                with longpath_lab("tlb", rtt_ms, mbit) as lab, buffer_ceiling(ceiling):
                    reference = {d: iperf3_kbps(lab, lab.iperf3_port, d, SPEED_SECONDS, omit=2)
                                 for d in ("down", "up")}
                    streams = {d: iperf3_streams_kbps(lab, d, STREAMS) for d in ("down", "up")}
                    tarn = tarn_speed(lab)
                    counters = lab.stop_line()
                drops = {d: counters[d]["dropped_queue"] for d in counters}
                for d in ("down", "up"):
                    taken[d].append((tarn[d], reference[d] or 0, streams[d] or 0,
                                     tarn["sessions"].get(d, 0)))
                    print("%s %s round %d\tTarn %.0f (%d sessions), iperf3 %.0f, iperf3 -P %d %.0f kbit/s; "
                          "ratio %.3f, %.3f; queue drops %d; load %.1f"
                          % (name, d, n + 1, tarn[d], tarn["sessions"].get(d, 0), reference[d] or 0, STREAMS,
                             streams[d] or 0, ratio(tarn[d], reference[d]), ratio(tarn[d], streams[d]),
                             drops[d], os.getloadavg()[0]), flush=True)
            for d in ("down", "up"):
                rows_taken = taken[d]
                print("%s %s median\tTarn %.0f, iperf3 %.0f, iperf3 -P %d %.0f kbit/s; ratio %.3f, %.3f; "
                      "sessions %s" % (name, d, statistics.median(r[0] for r in rows_taken),
                                       statistics.median(r[1] for r in rows_taken), STREAMS,
                                       statistics.median(r[2] for r in rows_taken),
                                       statistics.median(ratio(r[0], r[1]) for r in rows_taken),
                                       statistics.median(ratio(r[0], r[2]) for r in rows_taken),
                                       ",".join(str(r[3]) for r in rows_taken)), flush=True)


if __name__ == "__main__":
    main()
