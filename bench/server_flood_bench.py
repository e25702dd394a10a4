"""Test server under a slow flood, for bench/run.sh: a well-behaved client's
request rate and latency (p50, p99) on the HTTP port, first alone and then
while other loopback addresses (127.0.0.2 and up) hold trickling heads and
idle connections within their per-address share. The flood runs in a process
of its own so that it does not share the client's interpreter.

    /usr/bin/python3 bench/server_flood_bench.py BUILD_DIR [seconds] [flood connections]

Prints one "name<TAB>value" line per figure."""
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

READY_PREFIX = "tarn-testserver ready "
PER_ADDRESS = 128  # below the server's default share of 192


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def ordinary(port, seconds):
    """Requests one after another, a new connection each; their latencies."""
    times = []
    failures = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/vantor/VantorServer/mss")
            response = connection.getresponse()
            response.read()
            connection.close()
            failures += response.status != 200
        except OSError:
            failures += 1
        times.append(time.monotonic() - start)
    return times, failures


def flood(port, count, seconds):
    """Holds count connections from 127.0.0.2 and up: half send a head one
    byte a second, half send nothing. Cut ones are opened again."""
    addresses = ["127.0.0.%d" % (2 + i // PER_ADDRESS) for i in range(count)]
    sockets = [None] * count

    def open_one(i):
        s = socket.socket()
        s.setblocking(False)
        s.bind((addresses[i], 0))
        s.connect_ex(("127.0.0.1", port))
        sockets[i] = s

    for i in range(count):
        open_one(i)
    end = time.monotonic() + seconds
    next_byte = time.monotonic()
    while time.monotonic() < end:
        readable, _, _ = select.select([s for s in sockets if s], [], [], 0.2)
        for s in readable:
            try:
                if s.recv(65536):
                    continue
            except OSError:
                pass
            i = sockets.index(s)
            s.close()
            open_one(i)
        if time.monotonic() >= next_byte:
            next_byte += 1.0
            for i in range(0, count, 2):
                try:
                    sockets[i].send(b"a")
                except OSError:
                    pass
    for s in sockets:
        s.close()


def row(name, value):
    print("%s\t%s" % (name, value))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    work = tempfile.mkdtemp(prefix="tarn-flood-")
    server = subprocess.Popen([os.path.join(build, "tarn-testserver"), "--listen", "127.0.0.1:0", "--port-base", "0",
                               "--db", os.path.join(work, "reports.db")], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    flooder = None
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            line = server.stdout.readline()
            if not line:
                break
            if line.startswith(READY_PREFIX):
                port = json.loads(line[len(READY_PREFIX):])["http"]
        if port is None:
            row("server flood", "n/a (no server)")
            return
        base, base_failures = ordinary(port, seconds)
        flooder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood", str(port), str(count),
                                    str(seconds + 3)])
        time.sleep(1.5)  # the flood is in place before the client starts
        loaded, loaded_failures = ordinary(port, seconds)
        flooder.wait(seconds + 30)
        flooder = None
        row("server: requests/s alone", "%.0f" % (len(base) / seconds))
        row("server: request p50 ms alone", "%.3f" % (1000 * percentile(base, 50)))
        row("server: request p99 ms alone", "%.3f" % (1000 * percentile(base, 99)))
        row("server: requests/s, %d slow connections" % count, "%.0f" % (len(loaded) / seconds))
        row("server: request p50 ms, %d slow connections" % count, "%.3f" % (1000 * percentile(loaded, 50)))
        row("server: request p99 ms, %d slow connections" % count, "%.3f" % (1000 * percentile(loaded, 99)))
        row("server: failed requests alone/flooded", "%d/%d" % (base_failures, loaded_failures))
        row("ratio server requests/s flooded/alone", "%.3f" % (len(loaded) / max(1, len(base))))
        row("ratio server p50 flooded/alone", "%.3f" % (percentile(loaded, 50) / percentile(base, 50)))
        row("ratio server p99 flooded/alone", "%.3f" % (percentile(loaded, 99) / percentile(base, 99)))
    finally:
        if flooder:
            flooder.kill()
            flooder.wait()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
