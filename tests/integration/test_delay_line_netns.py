# labels: netns serial
"""The labs' delay line (tests/lab/delay_line.cpp) against real peers: ping
sees the round trip grow by the two one-way delays it was set to, iperf3 is
held to the set rate, and a ping during an iperf3 load sees the queue limit
as added delay."""

import os
import statistics
import subprocess
import time

import pytest

from delay_lab import SERVER_ADDRESS, delay_lab, iperf3_command, iperf3_kbps, iperf3_server, ping_rtts_ms

PINGS = 20


@pytest.fixture(autouse=True)
def need_root():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")


def median_rtt_ms(lab):
    rtts = ping_rtts_ms(lab.client_ns, SERVER_ADDRESS, PINGS, "0.05")
    assert len(rtts) >= PINGS - 1, rtts
    return statistics.median(rtts)


@pytest.fixture(scope="module")
def base_rtt_ms():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with delay_lab("tdb", 0, 0) as lab:
        return median_rtt_ms(lab)


@pytest.mark.parametrize("down_us, up_us", [
    (10000, 10000),
    (5000, 15000),  # asymmetric: only the sum shows in a round trip
    (40000, 40000),
    (0, 250),       # below a timer tick
])
def test_ping_sees_the_set_delay(base_rtt_ms, down_us, up_us):
    with delay_lab("tdp", down_us, up_us) as lab:
        added = median_rtt_ms(lab) - base_rtt_ms
        counters = lab.stop_line()
    assert abs(added - (down_us + up_us) / 1000.0) <= 0.5, (added, base_rtt_ms)
    for direction in ("down", "up"):
        assert counters[direction]["packets"] >= PINGS - 1, counters
        assert counters[direction]["dropped_queue"] == 0 and counters[direction]["dropped_full"] == 0, counters


@pytest.mark.parametrize("direction", ["down", "up"])
def test_rate_holds_iperf3_to_the_setting(direction):
    rate_kbit = 20000
    with delay_lab("tdr", 5000, 5000, rate_kbit=rate_kbit, queue_bytes=125000) as lab:
        with iperf3_server(lab) as port:
            kbps = iperf3_kbps(lab, port, direction, 3, omit=1)
    assert kbps is not None
    assert 0.85 * rate_kbit <= kbps <= 1.02 * rate_kbit, kbps


def test_queue_limit_shows_as_delay_under_load():
    # 20 Mbit/s with a 50000-byte queue: a full queue holds 20 ms. A UDP stream
    # above the rate keeps it full (TCP's saw-tooth would drain it now and then).
    rate_kbit, queue_bytes = 20000, 50000
    with delay_lab("tdq", 2000, 2000, rate_kbit=rate_kbit, queue_bytes=queue_bytes) as lab:
        with iperf3_server(lab) as port:
            load = subprocess.Popen(iperf3_command(lab, port, "up", 4) + ["-u", "-b", "30M"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1)
                loaded = ping_rtts_ms(lab.client_ns, SERVER_ADDRESS, 15, "0.1")
            finally:
                load.wait(30)
        counters = lab.stop_line()
    full_ms = queue_bytes * 8 / rate_kbit
    # The idle path is 4 ms; the full upstream queue adds its 20 ms, and no more.
    assert len(loaded) >= 10, loaded
    assert 4 + 0.8 * full_ms <= statistics.median(loaded) <= 4 + full_ms + 3, (loaded, counters)
    assert counters["up"]["dropped_queue"] > 0, counters
