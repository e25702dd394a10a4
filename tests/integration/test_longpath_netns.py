# labels: netns serial
"""The page's Start series speed test fills a long path: over the delay line,
with the socket buffer ceilings of a stock machine (rmem_max / wmem_max
212992) and of a tuned one (4 MiB), Tarn's download and upload, run by
tarn-cli with the page's form values, read within 5 % of iperf3 with its own
autotuned buffers and its first 2 s left out, in the same lab. At 80 ms and
50 Mbit/s with stock buffers the pre-test's two sessions fill the path with
nothing to spare (0.92-0.97 of iperf3 here, README: long paths): that row
holds a wider floor, still far above what one session or 64 KB buffers give.
The 80 ms row at 400 Mbit/s is on the bench (bench/longpath_bench.py): one
autotuned flow does not fill it there, and it takes too long for the suite."""

import os
import statistics
import time

import pytest

from longpath_lab import SPEED_SECONDS, STOCK_BUFFER_MAX, TUNED_BUFFER_MAX, buffer_ceiling, iperf3_kbps, \
    longpath_lab, tarn_speed

WITHIN = (0.95, 1.05)
ROUNDS_MAX = 2  # a second round only when the first disagrees; the median of the rounds taken decides
BUDGET_S = 480  # no second round after this, so that ctest never kills a row holding the machine's sysctls
STARTED = time.monotonic()


@pytest.fixture(autouse=True)
def need_root():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")


def agree(ratios, bounds):
    return all(bounds[0] <= statistics.median(r) <= bounds[1] for r in ratios.values())


@pytest.mark.parametrize("rtt_ms, mbit, ceiling, bounds", [
    (20, 100, STOCK_BUFFER_MAX, WITHIN),
    (20, 100, TUNED_BUFFER_MAX, WITHIN),
    # 500 kB in flight: a stock session carries half of it, one alone would read 0.5.
    (80, 50, STOCK_BUFFER_MAX, (0.85, 1.05)),
])
def test_start_series_reads_as_iperf3_on_a_long_path(rtt_ms, mbit, ceiling, bounds):
    ratios = {"down": [], "up": []}
    seen = []
    for _ in range(ROUNDS_MAX):
        with longpath_lab("tlp", rtt_ms, mbit) as lab, buffer_ceiling(ceiling):
            reference = {d: iperf3_kbps(lab, lab.iperf3_port, d, SPEED_SECONDS, omit=2) for d in ratios}
            tarn = tarn_speed(lab)
        assert all(reference.values()), reference
        # The page's choice is in effect: each direction's sessions came from a pre-test.
        assert tarn["pretests"] == 2 and len(tarn["sessions"]) == 2, tarn
        for d in ratios:
            ratios[d].append(tarn[d] / reference[d])
        seen.append((tarn["down"], tarn["up"], tarn["sessions"], reference))
        if agree(ratios, bounds) or time.monotonic() - STARTED > BUDGET_S:
            break
    print("%d ms @ %d Mbit/s, ceiling %d: %s" % (rtt_ms, mbit, ceiling, seen))
    assert agree(ratios, bounds), (ratios, seen)
