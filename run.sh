#!/usr/bin/env bash
# One-command start: the test server (serving the page) and the agent, side by
# side on loopback, until Ctrl-C.
#
# Settings (environment):
#   TARN_RUN_HTTP_PORT        test server HTTP port (default 8080)
#   TARN_RUN_WS_PORT          agent's plain WebSocket port (default 32658; TLS is two higher)
#   TARN_RUN_DIR              working directory for logs and databases (default build/run)
#   TARN_RUN_BUILD            0 = do not build, use the binaries as they are (default 1)
#   TARN_RUN_FIREWALL_PORTS   ports the firewall test may have the server open (default 40000-40099)
#   TARN_RUN_TESTSERVER_ARGS  extra arguments for tarn-testserver (e.g. "--port-base 0")
#   TARN_BIN, TARN_TESTSERVER_BIN   binaries to run (default build/tarn, build/tarn-testserver)
#   TARN_ALLOWED_ORIGINS      page origins the agent admits (default: this page's, on 127.0.0.1 and localhost)
set -u

src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
http_port="${TARN_RUN_HTTP_PORT:-8080}"
ws_port="${TARN_RUN_WS_PORT:-32658}"
run_dir="${TARN_RUN_DIR:-$src/build/run}"
tarn_bin="${TARN_BIN:-$src/build/tarn}"
server_bin="${TARN_TESTSERVER_BIN:-$src/build/tarn-testserver}"
# The page's firewall defaults probe ports of this range.
firewall_ports="${TARN_RUN_FIREWALL_PORTS:-40000-40099}"

for value in "$http_port" "$ws_port"; do
    if ! [[ "$value" =~ ^[0-9]+$ ]] || (( value < 1 || value > 65533 )); then
        echo "run.sh: bad port '$value'" >&2
        exit 2
    fi
done

if [[ "${TARN_RUN_BUILD:-1}" != 0 ]]; then
    if [[ ! -f "$src/build/CMakeCache.txt" ]]; then
        cmake -S "$src" -B "$src/build" || exit 1
    fi
    cmake --build "$src/build" -j || exit 1
fi

mkdir -p "$run_dir" || exit 1
cd "$run_dir" || exit 1
ready_file="$run_dir/testserver-ready.json"
rm -f "$ready_file"

server_pid=""
agent_pid=""
stop_all() {
    trap - INT TERM EXIT
    for pid in $agent_pid $server_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    # Bounded wait, then force.
    for _ in $(seq 50); do
        alive=0
        for pid in $agent_pid $server_pid; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        (( alive )) || break
        sleep 0.1
    done
    for pid in $agent_pid $server_pid; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# shellcheck disable=SC2086  # extra arguments are meant to split
"$server_bin" --listen "127.0.0.1:$http_port" --root "$src/web" --db "$run_dir/tarn-testserver.db" \
    --ports-file "$ready_file" --firewall-ports "$firewall_ports" ${TARN_RUN_TESTSERVER_ARGS:-} \
    </dev/null >>"$run_dir/testserver.out" 2>>"$run_dir/testserver.err" &
server_pid=$!

# The agent admits WebSocket upgrades only from the page's own origin; its
# default assumes the page on port 8080.
export TARN_ALLOWED_ORIGINS="${TARN_ALLOWED_ORIGINS:-http://127.0.0.1:$http_port,http://localhost:$http_port}"
"$tarn_bin" "-p$ws_port" nogui </dev/null >>"$run_dir/tarn.out" 2>>"$run_dir/tarn.err" &
agent_pid=$!

for _ in $(seq 300); do
    [[ -s "$ready_file" ]] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "run.sh: tarn-testserver stopped; see $run_dir/testserver.err" >&2
        exit 1
    fi
    sleep 0.1
done
if [[ ! -s "$ready_file" ]]; then
    echo "run.sh: tarn-testserver did not get ready; see $run_dir/testserver.err" >&2
    exit 1
fi

page="http://127.0.0.1:$http_port/vantor/index.html"
[[ "$ws_port" != 32658 ]] && page="$page?port=$ws_port"
echo "Tarn agent on ws://127.0.0.1:$ws_port (wss on $((ws_port + 2))), logs in $run_dir"
echo "Open the test page: $page"
echo "Press Ctrl-C to stop."

# Whichever ends first ends both.
while kill -0 "$server_pid" 2>/dev/null && kill -0 "$agent_pid" 2>/dev/null; do
    sleep 0.5 &
    wait $! 2>/dev/null
done
echo "run.sh: a process ended; stopping" >&2
exit 1
