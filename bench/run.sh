#!/usr/bin/env bash
# Runs every benchmark against real peers on loopback and prints one table.
# Figures are from this machine in this run; compare the ratios, not the numbers.
#
#   bench/run.sh [build-dir]        (TARN_BENCH_SECONDS=3 per throughput run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${TARN_BENCH_SECONDS:-3}
py=/usr/bin/python3

if [ ! -x "$build/tarn" ] || [ ! -x "$build/speed_probe" ]; then
  cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target tarn tarn-testserver speed_probe bench_websocket capacity_probe >/dev/null

work=$(mktemp -d /tmp/tarn-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

rows=()
row() { rows+=("$(printf '%-64s %s' "$1" "$2")"); }

# TCP speed engine alone and through the agent against iperf3, both directions,
# equal buffer sizes (64 KiB and 4 MiB), medians of TARN_BENCH_ROUNDS rounds.
while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
  < <($py "$root/bench/tcp_bench.py" "$build" "$seconds" "${TARN_BENCH_ROUNDS:-3}")

# Latency probes on (every 100 ms, and 10 ms) against off, alternating in one
# run: the rate ratio on/off (a 100 Mbit/s tbf lab with root, else loopback).
while IFS=$'\t' read -r name value; do row "lul_$name" "$value"; done \
  < <($py "$root/bench/lul_bench.py" "$build" "${TARN_BENCH_ROUNDS:-3}" "$seconds")

# Accuracy over shaped links (10, 100, 1000 Mbit/s) against iperf3 with and
# without its first second; root only, TARN_BENCH_LAB=0 leaves it out.
if [ "$(id -u)" = 0 ] && [ "${TARN_BENCH_LAB:-1}" != 0 ]; then
  while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
    < <($py "$root/bench/speed_lab.py" "$build" "${TARN_BENCH_LAB_SECONDS:-4}" "${TARN_BENCH_LAB_ROUNDS:-1}")
  # The delay line that the long-path labs use: what it carries without loss.
  cmake --build "$build" -j2 --target tarn-delayline >/dev/null
  while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
    < <($py "$root/bench/delay_line_bench.py" "$build" "${TARN_BENCH_LAB_SECONDS:-4}")
else
  row "lab" "skipped (needs root; TARN_BENCH_LAB=0)"
fi

# Capacity engine pacing against iperf3 -u at the same target rate.
rate_kBps=${TARN_BENCH_UDP_KBPS:-1500}
target_kbps=$((rate_kBps * 8))
"$build/tarn-testserver" --listen 127.0.0.1:0 --port-base 0 --db "$work/reports.db" >"$work/ready" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do grep -q ready "$work/ready" 2>/dev/null && break; sleep 0.1; done
http=$(sed -n 's/.*"http": *\([0-9]*\).*/\1/p' "$work/ready" | head -1)
for dir in down up; do
  json=$("$build/capacity_probe" "127.0.0.1:$http" "$dir" 1000 "$rate_kBps" "$rate_kBps" 2>/dev/null || true)
  kbps=$(sed -n 's/.*"kbps": *\(-\?[0-9]*\).*/\1/p' <<<"$json")
  row "capacity engine $dir, target $target_kbps kbit/s" "${kbps:-n/a}"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
port=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf3 -s -1 -B 127.0.0.1 -p "$port" >/dev/null 2>&1 &
iperf_pid=$!
sleep 0.5
udp=$(iperf3 -c 127.0.0.1 -p "$port" -u -b "${target_kbps}K" -l 1000 -t "$seconds" -f k 2>/dev/null || true)
wait "$iperf_pid" 2>/dev/null || true
iperf_udp=$(grep receiver <<<"$udp" | sed -n 's/.* \([0-9.]*\) Kbits\/sec.*/\1/p' | head -1)
row "iperf3 -u, target $target_kbps kbit/s" "${iperf_udp:-n/a}"
cap_up=$(printf '%s\n' "${rows[@]}" | sed -n 's/^capacity engine up.* \(-\?[0-9]*\)$/\1/p')
if [ -n "$cap_up" ] && [ -n "$iperf_udp" ]; then
  row "ratio capacity up/iperf3 -u" "$($py -c "print('%.3f' % ($cap_up / $iperf_udp))")"
fi

# The highest packet rate that the engine paces and counts without loss, against iperf3 -u.
while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
  < <($py "$root/bench/udp_limit.py" "$build" "$seconds")

# Report intake on a SQLite file and on a PostgreSQL database started here:
# post latency and the server's own store write time.
while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
  < <($py "$root/bench/store_bench.py" "$build" "${TARN_BENCH_POSTS:-300}")

# WebSocket host: frame rates in-process and loopback round trips.
while IFS= read -r line; do row "websocket: ${line%%:*}" "${line#*: }"; done \
  < <("$build/bench_websocket" 2>/dev/null | grep ':' || true)

# Test server: an ordinary client's requests alone and under a slow flood
# (trickling and idle connections from 127.0.0.2 and up).
while IFS=$'\t' read -r name value; do row "$name" "$value"; done \
  < <($py "$root/bench/server_flood_bench.py" "$build" "$seconds" "${TARN_BENCH_FLOOD:-512}")

# Agent: control round trips over many connections, idle CPU and memory, memory in a speed test.
while IFS=$'\t' read -r name value; do row "agent: $name" "$value"; done \
  < <($py "$root/bench/agent_bench.py" "$build" "${TARN_BENCH_CONNECTIONS:-100}" "$seconds")

printf '%s\n' "---- tarn benchmarks ($(date -u +%FT%TZ), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg))"
printf '%s\n' "${rows[@]}"
