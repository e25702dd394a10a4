# labels: threaded
"""The route test driven by a WebSocket page client against the real agent and
the real test server on loopback: a trace by the server towards the agent, then
a local trace, hop tables with lookup names, and both reports stored."""
import os
import time

import pytest

from agent_fixture import Agent, agent  # noqa: F401
from route_page_client import PROGRESS, REPORT_IDS, hop_table, keys, results, run_route_test
from server_fixture import TestServer

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="raw ICMP sockets need privilege")

FAST = "testtype=route&pingsperhop=2&pingtimeout=2000&nodetimeout=200&nullhop=2"


@pytest.fixture(params=["plain", "scrambled"])
def server(request):
    extra = ["--setting", "route.scramble=1"] if request.param == "scrambled" else []
    with TestServer(*extra) as srv:
        yield srv


def stored(server, repid):
    found = [r for r in server.reports() if str(r["mssid"]) == str(repid)]
    assert found, repid
    return found[0]


def test_both_directions_reach_the_page_and_the_server(server, agent):
    messages = run_route_test(agent.ws_url, server.host_port, FAST + "&groupid=5&testid=9", runs=2)
    assert messages[0] == "Speed test created"
    texts = results(messages)
    assert len(texts) == 2, messages
    first, second = keys(texts[0].split("&hopdata=")[0]), keys(texts[1].split("&hopdata=")[0])
    assert (first["bi"], first["dir"], first["pph"]) == ("yes", "from", "2")
    assert (second["bi"], second["dir"], second["address"]) == ("yes", "to", "127.0.0.1")
    for text in texts:
        rows = hop_table(text)
        assert len(rows) == 1, text
        index, responder, timedout, avg, maxms, minms, loss, name = rows[0][:8]
        assert (index, responder, loss, name) == ("0", "127.0.0.1", "0", "localhost"), rows
        assert 0 <= int(minms) <= int(avg) <= int(maxms)
    # Progress messages carry the hop table while the trace runs.
    assert any(m.startswith(PROGRESS) and "&hopdata=" in m for m in messages)
    assert any(m.startswith("%%010100015001020000&ad=") and "TraceRoute to 127.0.0.1 :" in m
               for m in messages)

    ends = [m for m in messages if m.startswith(REPORT_IDS)]
    ids = [keys(m[len(REPORT_IDS):])["repid"] for m in ends]
    final = keys(ends[1][len(REPORT_IDS):])
    assert final["mssids"] == "|".join(ids) and final["gid"] != "-1"
    for repid, plugin_from in zip(ids, ("127.0.0.1", "127.0.0.1")):
        report = stored(server, repid)
        assert report["plugin"] == "route"
        body = keys(report["body"].decode("latin-1").split("&detail.console=")[0])
        assert body["route.ipto"] == "127.0.0.1" and body["route.ipfrom"] == plugin_from
        assert body["route.hops"] == "1" and body["route.endloss"] == "0"
        assert body["detail.ips"] == "127.0.0.1," and body["detail.hops"] == "1,"
        assert body["detail.nname"] == "localhost,"
        assert body["testspecid"] == "9"


def test_one_way_keys_choose_the_direction(server, agent):
    local = run_route_test(agent.ws_url, server.host_port,
                           FAST + "&bidirectional=no&tracefrom=CLIENT&defaultaddress=127.0.0.1:8080", runs=1)
    remote = run_route_test(agent.ws_url, server.host_port, FAST + "&bidirectional=no", runs=1)
    (local_text,), (remote_text,) = results(local), results(remote)
    assert keys(local_text.split("&hopdata=")[0])["address"] == "127.0.0.1"
    assert keys(local_text.split("&hopdata=")[0])["bi"] == "no"
    assert keys(remote_text.split("&hopdata=")[0])["dir"] == "from"
    assert "&repid=" in local[-1] and "&mssids=" not in local[-1]


def test_server_traces_only_towards_the_asking_agent(server):
    status, _ = server.get("/vantor/plugin/route/applet/trace?proto=2&url=198.18.0.9&pph=1")
    assert status == 403
    status, body = server.get("/vantor/plugin/route/applet/relookup?&detail.ips=127.0.0.1%2Cnot-an-address%2C%2C")
    assert status == 200
    text = body.decode() if isinstance(body, bytes) else body
    assert text == "127.0.0.1,name=localhost\nEOF\n"


def test_lookups_are_bounded_per_request(server):
    listed = ["127.0.0.%d" % (i % 250 + 1) for i in range(200)]
    started = time.monotonic()
    status, body = server.get("/vantor/plugin/route/applet/relookup?&detail.ips=" + "%2C".join(listed) + "%2C")
    assert status == 200 and time.monotonic() - started < 4.5
    lines = body.decode().splitlines()
    assert lines[-1] == "EOF" and len(lines) - 1 <= 64
    assert all(line.split(",")[0] in listed[:64] for line in lines[:-1])


def test_missing_raw_socket_privilege_is_reported_as_minus_6(server):
    a = Agent()
    # The agent runs without CAP_NET_RAW, as a user without the capability would.
    a.args = ["setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"] + a.args
    try:
        a.start()
        messages = run_route_test(a.ws_url, server.host_port, FAST + "&bidirectional=no&tracefrom=CLIENT", runs=1)
        assert a.stop() == 0, a.read("stderr.txt")
    finally:
        a.cleanup()
    assert any(m.startswith("%%010100040001020000The test could not open a socket.") for m in messages), messages
    audit = [m for m in messages if m.startswith("%%010100015001020000&ad=")]
    assert audit and "Failed to create raw socket.\nMay require administrator/root privilege\n" in audit[0]
    assert messages[-1].startswith(REPORT_IDS)
