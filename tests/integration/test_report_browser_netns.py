# labels: netns
"""Who may see tarn-testserver's stored reports and its report browser:
loopback clients, and clients of another machine (a second network namespace)
only when --reports-allow or TARN_TESTSERVER_REPORTS_ALLOW names them."""

import json
import os
import subprocess
import sys

import pytest

from netns_lab import CLIENT_ADDRESS, SERVER_ADDRESS, veth_lab
from server_fixture import TestServer

REPORT_PATH = "/vantor/VantorServer/report"
BROWSER_PATHS = ["/tarnserver/", "/tarnserver/reports", "/tarnserver/reports/1", "/tarnserver/reports/1.html",
                 "/tarnserver/reports.csv", "/tarnserver/reports.json?type=route", "/tarnserver/reports.css"]

# Statuses of GETs made from inside a namespace, optionally from a chosen source address.
FETCH = r"""
import http.client, json, socket, sys
host, port, source = sys.argv[1], int(sys.argv[2]), sys.argv[3]
statuses = []
for path in sys.argv[4:]:
    c = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0) if source else None)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    statuses.append(r.status)
    c.close()
print(json.dumps(statuses))
"""


def statuses_from(ns, host, port, paths, source=""):
    done = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", FETCH, host, str(port), source, *paths],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def lab():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    with veth_lab("trb", 100000, 100000, burst="64kb", latency="50ms") as made:
        yield made


def lab_server(lab, *args, env=None):
    """tarn-testserver inside the server namespace on all its addresses, with one report stored."""
    old = os.environ.get("TARN_TESTSERVER_BIN")
    os.environ["TARN_TESTSERVER_BIN"] = lab.wrapper
    try:
        server = TestServer("--listen", "0.0.0.0:0", *args, env=env).start()
    finally:
        if old is None:
            del os.environ["TARN_TESTSERVER_BIN"]
        else:
            os.environ["TARN_TESTSERVER_BIN"] = old
    # The agent's side posts from the client namespace; anyone may post.
    done = subprocess.run(["ip", "netns", "exec", lab.client_ns, sys.executable, "-c",
                           "import http.client,sys; c=http.client.HTTPConnection(sys.argv[1],int(sys.argv[2]),timeout=10);"
                           "c.request('POST','%s',body=b'plugin=route&route.hops=2'); print(c.getresponse().status)"
                           % REPORT_PATH, SERVER_ADDRESS, str(server.http_port)],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "200", done.stderr
    return server


CASES = [
    # (name, server args, environment, status for the client, status for the server's own lab address)
    ("default: loopback only", [], None, 403, 403),
    ("another address named", ["--reports-allow", "198.18.0.3"], None, 403, 403),
    ("the client named", ["--reports-allow", "198.18.0.3," + CLIENT_ADDRESS], None, 200, 403),
    ("the client's network", ["--reports-allow", "198.18.0.0/30"], None, 200, 200),
    ("any client, from the environment", [], {"TARN_TESTSERVER_REPORTS_ALLOW": "*"}, 200, 200),
    ("the command line replaces the environment", ["--reports-allow", "198.18.0.3"],
     {"TARN_TESTSERVER_REPORTS_ALLOW": "*"}, 403, 403),
]


@pytest.mark.parametrize("name,args,env,client,own", CASES, ids=[c[0] for c in CASES])
def test_who_sees_the_reports(lab, name, args, env, client, own):
    server = lab_server(lab, *args, env=env)
    try:
        port = server.http_port
        assert statuses_from(lab.client_ns, SERVER_ADDRESS, port, BROWSER_PATHS) == [client] * len(BROWSER_PATHS)
        # The switches and ports are for loopback clients whatever the setting.
        assert statuses_from(lab.client_ns, SERVER_ADDRESS, port, ["/tarnserver/ports", "/tarnserver/control"]) == [403, 403]
        # On the server's machine: any 127/8 source is loopback; its own lab
        # address is not, though such a connection never leaves the machine.
        for source in ("127.0.0.1", "127.0.0.2"):
            assert statuses_from(lab.server_ns, "127.0.0.1", port, BROWSER_PATHS, source) == [200] * len(BROWSER_PATHS)
        assert statuses_from(lab.server_ns, SERVER_ADDRESS, port, ["/tarnserver/"], SERVER_ADDRESS) == [own]
    finally:
        assert server.stop() == 0, server.last_stderr[-2000:]


def test_refused_answer_names_the_setting(lab):
    server = lab_server(lab)
    try:
        done = subprocess.run(["ip", "netns", "exec", lab.client_ns, sys.executable, "-c",
                               "import urllib.request,sys\ntry: urllib.request.urlopen(sys.argv[1])\n"
                               "except urllib.error.HTTPError as e: print(e.read().decode())",
                               "http://%s:%d/tarnserver/" % (SERVER_ADDRESS, server.http_port)],
                              capture_output=True, text=True, timeout=60)
        assert "--reports-allow" in done.stdout and "TARN_TESTSERVER_REPORTS_ALLOW" in done.stdout, done.stdout
    finally:
        server.stop()
