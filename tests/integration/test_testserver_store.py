# labels: threaded
"""The report store behind tarn-testserver: several servers on one store, retention,
listings that stream and never hold up a report post. Each case runs on a SQLite
file and, where the PostgreSQL server binaries are installed, on a PostgreSQL
database that the test starts itself."""

import csv
import io
import json
import os
import re
import socket
import tempfile
import time

import pytest

from pg_fixture import postgres_server  # noqa: F401  (fixture)
from server_fixture import TestServer

REPORT_PATH = "/vantor/VantorServer/report"
REPLY = re.compile(rb"^mssid=(\d+)&testid=(\d+)$")
STORES = {}  # PostgreSQL URI -> the server that holds it


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """A fresh store location for the servers of one test."""
    if request.param == "sqlite":
        yield "sqlite:" + str(tmp_path / "shared.db")
    else:
        server = request.getfixturevalue("postgres_server")
        location = server.new_database()
        STORES[location] = server
        yield location


def post(server, body):
    status, reply = server.post(REPORT_PATH, body)
    assert status == 200, reply
    match = REPLY.match(reply)
    assert match, reply
    return int(match.group(1))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_together(*servers):
    """Starts the servers at the same moment, so their schema set-up races.
    (From this thread: a server started with --exit-with-parent ends with the
    thread that started it.)"""
    for server in servers:
        server.launch()
    for server in servers:
        server.await_ready()


def test_two_servers_share_one_store(store):
    first = TestServer("--db", store, "--instance", "north")
    second = TestServer("--db", store, "--instance", "south")
    try:
        start_together(first, second)
        ids = {"north": [], "south": []}
        for i in range(3):
            ids["north"].append(post(first, b"plugin=act&testto=a&sid=n%d" % i))
            ids["south"].append(post(second, b"plugin=voip&testto=b&sid=s%d" % i))
        every = sorted(ids["north"] + ids["south"])
        assert len(set(every)) == 6

        for server in (first, second):
            listed = server.reports(via_http=True)
            assert sorted(r["mssid"] for r in listed) == every
            assert {r["instance"] for r in listed} == {"north", "south"}
            status, text = server.get("/tarnserver/reports.json")
            assert status == 200
            exported = json.loads(text)
            assert {(e["id"], e["instance"]) for e in exported} == \
                {(i, name) for name in ids for i in ids[name]}
            status, text = server.get("/tarnserver/reports.csv?instance=south")
            assert status == 200
            rows = list(csv.DictReader(io.StringIO(text.decode())))
            assert sorted(int(r["id"]) for r in rows) == ids["south"]
            assert {r["instance"] for r in rows} == {"south"}
            status, page = server.get("/tarnserver/?instance=north")
            assert status == 200
            shown = [int(i) for i in re.findall(rb'<tr data-id="(\d+)"', page)]
            assert sorted(shown) == ids["north"]
            assert b'data-instance="south"' in page  # the other server is one click away
    finally:
        first.stop()
        second.stop()


def test_size_retention_keeps_the_newest(store):
    with TestServer("--db", store, "--retain-bytes", "5000") as server:
        body = b"plugin=act&x=" + b"x" * 987  # 1000 bytes
        ids = [post(server, body) for _ in range(10)]
        kept = [r["mssid"] for r in server.reports(via_http=True)]
        assert kept == ids[-5:]


def backdate(location, days):
    """Moves every stored report's receive time back by that many days."""
    if location in STORES:
        STORES[location].psql("UPDATE reports SET received_unix = received_unix - %d" % (days * 86400),
                              database=location.rsplit("/", 1)[1])
        return
    import sqlite3
    with sqlite3.connect(location[len("sqlite:"):]) as db:
        db.execute("UPDATE reports SET received_unix = received_unix - ?", (days * 86400,))


def test_age_retention(store):
    with TestServer("--db", store) as server:
        old = [post(server, b"plugin=act") for _ in range(3)]
    backdate(store, 10)
    with TestServer("--db", store, "--retain-days", "30") as server:
        assert [r["mssid"] for r in server.reports(via_http=True)] == old
        new = post(server, b"plugin=voip")
    with TestServer("--db", store, "--retain-days", "5") as server:
        assert [r["mssid"] for r in server.reports(via_http=True)] == [new]


def test_listings_stream_and_never_hold_up_a_post(store):
    with TestServer("--db", store, "--retain-bytes", "0") as server:
        planted = b"plugin=act&detail.console=" + b"%41" * (1 << 20)
        for _ in range(24):
            post(server, planted)
        before = rss_kib(server.process.pid)
        # A client that asks for everything and reads almost nothing.
        slow = socket.create_connection((server.address, server.http_port), timeout=10)
        try:
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.sendall(b"GET /tarnserver/reports HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = slow.recv(4096)
            assert head.startswith(b"HTTP/1.1 200"), head
            assert b"Transfer-Encoding: chunked" in head
            started = time.monotonic()
            new_id = post(server, b"plugin=voip&sid=meanwhile")
            assert time.monotonic() - started < 5
            assert new_id > 0
            # The listing buffers a page, not the store.
            assert rss_kib(server.process.pid) - before < 64 * 1024
        finally:
            slow.close()
        status, body = server.get("/tarnserver/reports/%d" % new_id)
        assert (status, body) == (200, b"plugin=voip&sid=meanwhile")
        status, body = server.get("/tarnserver/reports/1")
        assert status == 200 and body == planted
