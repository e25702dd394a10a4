# labels: threaded
"""The capacity test end to end: a page client on the agent's WebSocket, the
agent and tarn-testserver on loopback; results at the page, report in the
server's database."""

import asyncio
import re

import pytest
import websockets

from agent_fixture import Agent
from capacity_page import AUDIT, IDS, PROGRESS, RESULT, field
from capacity_page import run_test as run_page_test
from server_fixture import TestServer

# Small rates so that a loaded machine carries them without loss; the
# initial rate is the limit, so each direction needs one search stream.
KEYS = ("udppacketsize=500&udpinitialbandwidth=150&udpinitialubandwidth=150&udpmaxbandwidth=150"
        "&udpmaxubandwidth=150&confirmations=1&losswait=200&testid=31")


async def run_test(agent, server, keys, timeout=150):
    # The agent answers no ping, as a browser never sends one.
    return await run_page_test(lambda: websockets.connect(agent.ws_url, open_timeout=10, max_size=None,
                                                          ping_interval=None), server, keys, timeout)


@pytest.fixture
def pair():
    server = TestServer()
    agent = Agent(nogui=False)
    try:
        server.start()
        agent.start()
        yield agent, server
    finally:
        agent.cleanup()
        server.stop()


def test_both_directions_reach_page_and_report(pair):
    agent, server = pair
    messages = asyncio.run(run_test(agent, server, KEYS))

    assert "%%010100010401020025tt=cpd=down" in messages
    assert "%%010100010401020025tt=cpd=up" in messages
    results = [m for m in messages if m.startswith(RESULT)]
    assert len(results) == 2, messages
    down, up = results
    assert down.startswith(RESULT + "&dir=down&") and down.endswith("&init=01")
    assert up.startswith(RESULT + "&dir=up&")
    assert messages.index("%%010100010101020000") == messages.index(down) + 1
    for text in (down, up):
        # 150 kbytes/s is 1200 kbit/s; pacing on a busy machine moves it a little.
        assert 900 <= field(text, "bw") <= 1600, text
        assert field(text, "fps") == 500
        assert 225 <= field(text, "pps") <= 400, text
        assert 0 <= field(text, "qos") <= 100

    progress = [m for m in messages if m.startswith(PROGRESS) and "cbw=" in m]
    assert any(m.endswith("&d=d") for m in progress)
    assert any(m.endswith("&d=u") for m in progress)
    assert any("&tc=1&tbw=1200000&" in m for m in progress), progress

    audit = next(m for m in messages if m.startswith(AUDIT))
    assert "Capacity Test Related Information" in audit
    assert "UDP downstream capacity is around" in audit
    assert "UDP upstream capacity is around" in audit

    ids = messages[-1]
    report_id = int(re.fullmatch(re.escape(IDS) + r"&repid=(\d+)", ids).group(1))
    assert report_id > 0
    stored = [r for r in server.reports() if r["mssid"] == report_id]
    assert len(stored) == 1
    body = stored[0]["body"].decode()
    assert stored[0]["plugin"] == "capacity"
    assert body.startswith("plugin=capacity&src=act&")
    assert "&testspecid=31&" in body
    assert 900000 <= field(body, "capacity.dcapacity") <= 1600000
    assert 900000 <= field(body, "capacity.ucapacity") <= 1600000
    assert field(body, "capacity.dmaxbandwidth") == 1200000
    assert field(body, "capacity.packetsize") == 500
    assert "&detail.packetsize=500&detail.dtg=150000,150000" in body
    assert "&detail.packetsize=500&detail.utg=150000,150000" in body
    assert "&detail.dlo=" in body and "&detail.ulo=" in body
    assert "&detail.console=" in body


def test_busy_server_fails_both_directions_with_its_message(pair):
    agent, server = pair
    server.control(ticket_busy=1)
    messages = asyncio.run(run_test(agent, server, KEYS + "&groupid=12", timeout=60))
    busy = "%%010100050001020000The server is busy."
    assert any(m.startswith(busy) for m in messages), messages
    results = [m for m in messages if m.startswith(RESULT)]
    assert results == [RESULT + "&init=01", RESULT]   # no direction produced fields of its own
    assert messages[-1].startswith(IDS + "repid=")
    assert "&gid=" in messages[-1] and messages[-1].endswith("&pxy=0")
