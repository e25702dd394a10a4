"""Report intake on each store: the latency of report posts, end to end over
HTTP, and the server's own store write time from /metrics, on a SQLite file
and on a PostgreSQL database started here. Prints tab-separated rows.

    store_bench.py BUILD_DIR [POSTS]
"""
import os
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "integration"))
os.environ.setdefault("TARN_TESTSERVER_BIN", os.path.join(os.path.abspath(sys.argv[1]), "tarn-testserver"))

from pg_fixture import PostgresServer, server_bin_dir  # noqa: E402
from server_fixture import TestServer  # noqa: E402

REPORT_PATH = "/vantor/VantorServer/report"
# About the size of a speed report with its detail lists and audit text.
BODY = b"plugin=act&testto=bench&sid=s&act.dspeed=93000000&detail.console=" + b"x" * 20000


def store_write_seconds(server):
    """Sum and count of the store write histogram."""
    _, text = server.get("/metrics")
    total = count = 0.0
    for line in text.decode().splitlines():
        if line.startswith("tarn_testserver_store_write_seconds_sum"):
            total = float(line.split()[-1])
        elif line.startswith("tarn_testserver_store_write_seconds_count"):
            count = float(line.split()[-1])
    return total, count


def measure(location, posts):
    with TestServer("--db", location, "--report-rate", "0") as server:
        for _ in range(10):  # warm the connection and the statement cache
            server.post(REPORT_PATH, BODY)
        before = store_write_seconds(server)
        times = []
        for _ in range(posts):
            started = time.perf_counter()
            status, _ = server.post(REPORT_PATH, BODY)
            times.append(time.perf_counter() - started)
            if status != 200:
                raise SystemExit("report post answered %d" % status)
        after = store_write_seconds(server)
    times.sort()
    writes = after[1] - before[1]
    write_ms = (after[0] - before[0]) / writes * 1000 if writes else float("nan")
    return statistics.median(times) * 1000, times[int(len(times) * 0.99) - 1] * 1000, write_ms


def main():
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rows = []
    with tempfile.TemporaryDirectory() as work:
        sqlite = measure("sqlite:" + os.path.join(work, "bench.db"), posts)
    rows.append(("SQLite", sqlite))
    bin_dir = server_bin_dir()
    if bin_dir:
        pg = PostgresServer(bin_dir)
        try:
            pg.start()
            rows.append(("PostgreSQL", measure(pg.new_database(), posts)))
        finally:
            pg.stop()
    for name, (p50, p99, write) in rows:
        print("store %s: report post p50 / p99 ms, store write mean ms\t%.2f / %.2f, %.2f" % (name, p50, p99, write))
    if len(rows) == 2:
        print("ratio store PostgreSQL/SQLite report post p50\t%.2f" % (rows[1][1][0] / rows[0][1][0]))
    else:
        print("store PostgreSQL\tskipped (no PostgreSQL server binaries)")


if __name__ == "__main__":
    main()
