# labels: threaded
"""Two tests at once on the real agent, each from its own page, against the
real test server: a speed test and a route test. Each keeps its own audit
text, in the page's audit message and in the report the server stores."""
import asyncio
import os
import urllib.parse

import pytest
import websockets

from agent_fixture import agent  # noqa: F401
from server_fixture import TestServer
from test_relay import command

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="raw ICMP sockets need privilege")

AUDIT = "%%010100015001020000&ad="
REPORT_IDS = "%%030100012001020000"
PROGRESS = "%%010100010401020023"

SPEED = "testtype=speed&testtime=3000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1&numsockets=1"
ROUTE = ("testtype=route&pingsperhop=2&pingtimeout=2000&nodetimeout=200&nullhop=2&bidirectional=no"
         "&tracefrom=CLIENT&defaultaddress=127.0.0.1:8080")

# Lines each test's own audit text must hold, and the other's must not.
OWN = {
    "speed": ["Speed Test Audit", "Down Sessions: "],
    "route": ["TraceRoute to 127.0.0.1"],
}


@pytest.fixture(scope="module")
def server():
    with TestServer() as srv:
        yield srv


async def open_page(agent, server):
    ws = await websockets.connect(agent.ws_url, max_size=None, open_timeout=10)
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
    reply = await asyncio.wait_for(ws.recv(), 30)
    assert reply.startswith("%%0101000200"), reply
    return ws


async def collect(ws, first=None, timeout=90):
    """Messages up to the report-id message; `first` is set once testing has begun."""
    messages = []
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        messages.append(message)
        if first is not None and message.startswith(PROGRESS):
            first.set()
        if message.startswith(REPORT_IDS):
            return messages


def audit_text(messages):
    texts = [m[len(AUDIT):] for m in messages if m.startswith(AUDIT)]
    assert len(texts) == 1, messages
    return texts[0]


def console(server, messages):
    repid = dict(urllib.parse.parse_qsl(messages[-1][len(REPORT_IDS):].lstrip("&")))["repid"]
    found = [r for r in server.reports() if str(r["mssid"]) == str(repid)]
    assert found, repid
    body = found[0]["body"].decode("latin-1")
    assert "&detail.console=" in body
    return urllib.parse.unquote_plus(body.split("&detail.console=", 1)[1].split("&", 1)[0])


def test_each_test_keeps_its_own_audit_text(server, agent):
    async def main():
        speed_page = await open_page(agent, server)
        route_page = await open_page(agent, server)
        try:
            testing = asyncio.Event()
            await speed_page.send(command("12", "", SPEED + "&testto=" + server.host_port))
            speed = asyncio.create_task(collect(speed_page, testing))
            await asyncio.wait_for(testing.wait(), 30)
            # The route test starts while the speed test measures, and ends before it.
            await route_page.send(command("12", "", ROUTE + "&testto=" + server.host_port))
            route = await collect(route_page)
            assert not speed.done(), "the speed test ended before the route test: no overlap"
            return await speed, route
        finally:
            await speed_page.close()
            await route_page.close()

    speed, route = asyncio.run(main())
    texts = {"speed": audit_text(speed), "route": audit_text(route)}
    consoles = {"speed": console(server, speed), "route": console(server, route)}
    for name, other in (("speed", "route"), ("route", "speed")):
        for where in (texts, consoles):
            for line in OWN[name]:
                assert line in where[name], (name, where[name])
            for line in OWN[other]:
                assert line not in where[name], (name, line, where[name])
    # Complete: each audit text begins with its own title block.
    assert texts["speed"].lstrip("\n").startswith("Speed Test Audit"), texts["speed"][:200]
