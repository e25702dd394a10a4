"""The labs' delay line: the highest rate it carries without loss. iperf3 TCP
(autotuned, 4 MiB window allowed, its first 2 s left out) crosses the delay
line (10 ms each way, no rate limit) with 1 and with 4 streams; a run counts
as carried without loss when TCP retransmitted nothing and neither the delay
line nor its TUN devices dropped a packet. (iperf3's UDP sender stops near
100 Mbit/s on this machine, so it cannot find the limit.) Needs root; on demand.

    /usr/bin/python3 bench/delay_line_bench.py BUILD_DIR [seconds]

Prints one "name<TAB>value" line each."""
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

from delay_lab import delay_lab, iperf3_command, iperf3_server  # noqa: E402

ONE_WAY_US = 10000


def tun_drops(lab):
    """Packets the router's TUN devices dropped on their way into the delay line."""
    out = subprocess.run(["ip", "-s", "-n", lab.router_ns, "link"], capture_output=True, text=True,
                         timeout=10).stdout
    drops = 0
    for block in re.split(r"\n(?=\d+: )", out):
        if block.split(":")[1].strip() in (lab.down_dev, lab.up_dev):
            tx = block.split("TX:")[1].splitlines()[1].split()
            drops += int(tx[3])
    return drops


def main():
    if os.geteuid() != 0:
        print("delay line\tskipped: network namespaces need root")
        return
    os.environ.setdefault("TARN_DELAYLINE_BIN", os.path.join(os.path.abspath(sys.argv[1]), "tarn-delayline"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    best = 0.0
    for streams in (1, 4):
        for direction in ("up", "down"):
            with delay_lab("tdz", ONE_WAY_US, ONE_WAY_US) as lab:
                with iperf3_server(lab) as port:
                    command = iperf3_command(lab, port, direction, seconds, omit=2, window="4M")
                    done = subprocess.run(command + ["-P", str(streams)], capture_output=True, text=True,
                                          timeout=seconds + 60)
                drops = tun_drops(lab)
                counters = lab.stop_line()
            try:
                end = json.loads(done.stdout)["end"]
                mbit = end["sum_received"]["bits_per_second"] / 1e6
                retransmits = end["sum_sent"].get("retransmits", 0)
            except (ValueError, KeyError):
                print("delay line TCP x%d %s\tn/a" % (streams, direction))
                continue
            drops += sum(counters[d]["dropped_queue"] + counters[d]["dropped_full"] for d in counters)
            late = max(counters[d]["max_late_us"] for d in counters)
            print("delay line TCP x%d %s (20 ms RTT)\t%.0f Mbit/s, %d retransmits, %d drops, worst lateness %d us"
                  % (streams, direction, mbit, retransmits, drops, late))
            if retransmits == 0 and drops == 0:
                best = max(best, mbit)
    print("delay line highest rate carried without loss\t%.0f Mbit/s" % best)


if __name__ == "__main__":
    main()
