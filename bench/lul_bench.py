"""Do the latency probes change the throughput figures? The speed engine
(speed_probe) against tarn-testserver with the probes off and every 100 ms
(also 10 ms, the shortest interval), alternating in the same run, both
directions: the median rate of each and the ratio on/off. With root the run
goes over a 100 Mbit/s tbf veth lab (a steady rate); without, over loopback.

    /usr/bin/python3 bench/lul_bench.py BUILD_DIR [rounds] [seconds]

Prints "name<TAB>value" lines."""
import contextlib
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from netns_lab import SERVER_ADDRESS, veth_lab  # noqa: E402
from server_fixture import TestServer  # noqa: E402

RATE_KBIT = 100000
INTERVALS = (0, 100, 10)


def probe(build, netns, server_hp, direction, seconds, interval):
    command = ([] if netns is None else ["ip", "netns", "exec", netns]) + [
        os.path.join(build, "speed_probe"), server_hp, direction, str(seconds * 1000), "2", "0", "0", "1",
        str(interval)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds * 3 + 60)
    result = json.loads(done.stdout.strip().splitlines()[-1])
    return result if result.get("status") == 7 else None


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    os.environ.setdefault("TARN_TESTSERVER_BIN", os.path.join(build, "tarn-testserver"))
    lab = veth_lab("tlb", RATE_KBIT, RATE_KBIT, burst="32kb", latency="50ms") if os.geteuid() == 0 \
        else contextlib.nullcontext(None)
    with lab as made:
        netns, listen = (None, "127.0.0.1:0") if made is None else (made.client_ns, SERVER_ADDRESS + ":0")
        if made is not None:
            os.environ["TARN_TESTSERVER_BIN"] = made.wrapper
        print("path\t%s" % ("loopback" if made is None else "veth tbf %d kbit/s" % RATE_KBIT))
        with TestServer("--listen", listen) as server:
            for direction in ("down", "up"):
                rates = {i: [] for i in INTERVALS}
                loaded = {i: [] for i in INTERVALS}
                for _ in range(rounds):
                    for interval in INTERVALS:
                        r = probe(build, netns, server.host_port, direction, seconds, interval)
                        if r:
                            rates[interval].append(r["kbps"])
                            loaded[interval].append(r["lul_loaded_us"])
                off = statistics.median(rates[0]) if rates[0] else 0
                print("%s_off_kbps\t%d" % (direction, off))
                for interval in INTERVALS[1:]:
                    on = statistics.median(rates[interval]) if rates[interval] else 0
                    print("%s_probes_%dms_kbps\t%d" % (direction, interval, on))
                    print("%s_probes_%dms_ratio_on_off\t%.3f" % (direction, interval, on / off if off else 0))
                    print("%s_probes_%dms_loaded_median_us\t%d" % (direction, interval,
                                                                   statistics.median(loaded[interval] or [0])))
                spread = (max(rates[0]) - min(rates[0])) / off if off and rates[0] else 0
                print("%s_off_spread_ratio\t%.3f" % (direction, spread))


if __name__ == "__main__":
    main()
