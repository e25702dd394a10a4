"""Each report store, on a SQLite file and on a PostgreSQL database started
here: the latency of report posts end to end over HTTP with the server's own
store write time from /metrics, reports stored per second from 32 posters at
once, and the browser's first page and a filtered export over 1,000,000 stored
reports (time and server peak RSS). Prints tab-separated rows.

    store_bench.py BUILD_DIR [POSTS] [PLANTED]
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import threading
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


POSTERS = 32


def post_ok(server):
    status, _ = server.post(REPORT_PATH, BODY)
    if status != 200:
        raise SystemExit("report post answered %d" % status)


def concurrent_rate(server, posts):
    """Reports stored per second with POSTERS clients posting at once."""
    each = max(1, posts // POSTERS)
    threads = [threading.Thread(target=lambda: [post_ok(server) for _ in range(each)]) for _ in range(POSTERS)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return each * POSTERS / (time.perf_counter() - started)


def peak_rss_mib(server):
    with open("/proc/%d/status" % server.process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def timed_get(server, path):
    started = time.perf_counter()
    status, body = server.get(path, timeout=600)
    if status != 200:
        raise SystemExit("%s answered %d" % (path, status))
    return time.perf_counter() - started, len(body)


def measure(location, posts):
    with TestServer("--db", location, "--report-rate", "0", "--per-address", "1000") as server:
        for _ in range(10):  # warm the connection and the statement cache
            post_ok(server)
        before = store_write_seconds(server)
        times = []
        for _ in range(posts):
            started = time.perf_counter()
            post_ok(server)
            times.append(time.perf_counter() - started)
        after = store_write_seconds(server)
        rate = concurrent_rate(server, posts * 4)
    times.sort()
    writes = after[1] - before[1]
    write_ms = (after[0] - before[0]) / writes * 1000 if writes else float("nan")
    return statistics.median(times) * 1000, times[int(len(times) * 0.99) - 1] * 1000, write_ms, rate


PLANT_COLUMNS = "testid, received, peer, path, plugin, sid, body, instance, bytes, received_unix"


def plant_sqlite(path, count):
    db = sqlite3.connect(path)
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO reports (" + PLANT_COLUMNS + ") SELECT i, datetime('now'), '127.0.0.1', ?, "
               "CASE i % 3 WHEN 0 THEN 'act' WHEN 1 THEN 'voip' ELSE 'route' END, 's' || i, "
               "CAST('plugin=act&sid=s' AS BLOB), 'bench', 16, CAST(strftime('%s', 'now') AS INTEGER) FROM n",
               (count, REPORT_PATH))
    db.execute("UPDATE store_totals SET reports = (SELECT count(*) FROM reports), "
               "bytes = (SELECT sum(bytes) FROM reports)")
    db.commit()
    db.close()


def plant_postgres(pg, uri, count):
    database = uri.rsplit("/", 1)[1]
    pg.psql("INSERT INTO reports (" + PLANT_COLUMNS + ") SELECT i, now()::text, '127.0.0.1', '" + REPORT_PATH +
            "', (ARRAY['act', 'voip', 'route'])[i % 3 + 1], 's' || i, 'plugin=act&sid=s'::bytea, 'bench', 16, "
            "extract(epoch FROM now())::bigint FROM generate_series(1, " + str(int(count)) + ") AS i; "
            "UPDATE store_totals SET reports = (SELECT count(*) FROM reports), "
            "bytes = (SELECT sum(bytes) FROM reports)", database)


def listing(location, planted, plant):
    """First page and a filtered export over the planted reports: seconds, seconds, peak RSS MiB."""
    with TestServer("--db", location):
        pass  # creates the schema
    plant()
    with TestServer("--db", location, "--retain-bytes", "0") as server:
        page, _ = timed_get(server, "/tarnserver/")
        export, size = timed_get(server, "/tarnserver/reports.csv?type=voip")
        return page, export, size, peak_rss_mib(server)


def main():
    posts = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    planted = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    rows = []
    with tempfile.TemporaryDirectory() as work:
        sqlite = measure("sqlite:" + os.path.join(work, "bench.db"), posts)
        big = os.path.join(work, "big.db")
        rows.append(("SQLite", sqlite, listing("sqlite:" + big, planted, lambda: plant_sqlite(big, planted))))
    bin_dir = server_bin_dir()
    if bin_dir:
        pg = PostgresServer(bin_dir)
        try:
            pg.start()
            intake = measure(pg.new_database(), posts)
            uri = pg.new_database()
            rows.append(("PostgreSQL", intake, listing(uri, planted, lambda: plant_postgres(pg, uri, planted))))
        finally:
            pg.stop()
    for name, (p50, p99, write, rate), (page, export, size, rss) in rows:
        print("store %s: report post p50 / p99 ms, store write mean ms\t%.2f / %.2f, %.2f" % (name, p50, p99, write))
        print("store %s: reports stored per second, %d posters\t%.0f" % (name, POSTERS, rate))
        print("store %s: %d reports, first page s / filtered export s (%d KiB) / peak RSS MiB\t%.2f / %.2f / %.0f"
              % (name, planted, size // 1024, page, export, rss))
    if len(rows) == 2:
        print("ratio store PostgreSQL/SQLite report post p50\t%.2f" % (rows[1][1][0] / rows[0][1][0]))
        print("ratio store PostgreSQL/SQLite reports per second\t%.2f" % (rows[1][1][3] / rows[0][1][3]))
    else:
        print("store PostgreSQL\tskipped (no PostgreSQL server binaries)")


if __name__ == "__main__":
    main()
