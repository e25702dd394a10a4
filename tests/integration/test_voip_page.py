# labels: threaded
"""The VoIP test end to end: a page client on the agent's WebSocket, the agent
and tarn-testserver on loopback. The server drops and holds back packets by
their number, so loss, order and discards are known exactly in both
directions; the page's per-packet lists and the stored report must show them."""

import asyncio
import re
import urllib.parse

import pytest
import websockets

from agent_fixture import Agent
from server_fixture import TestServer
from test_relay import command

RESULT = "%%010100010701020000100"
AUDIT = "%%010100015001020000&ad="
IDS_SHORT = "%%020100012001020000&repid="
IDS_FULL = "%%030100012001020000repid="
UP_MISSING = ("%%010100040001020000Some upstream results could not be retrieved. "
              "This indicates that the port required for testing is blocked.")
DOWN_MISSING = ("%%010100040001020000Some downstream results could not be retrieved. "
                "This indicates that the port required for testing is blocked.")

RATE, SECONDS = 5, 6                  # 30 packets, 200 ms apart
PACKETS = RATE * SECONDS
DROP_EVERY = 10                       # packets 9, 19, 29 are lost
DELAYS = [0, 0, 0, 0, 300, 0, 0, 0, 0, 0]   # packets 4, 14, 24 arrive 300 ms late
KEYS = ("rttnumtests=2&bytesperpacket=160&simulationseconds=%d&packetspersecond=%d&discardms=100"
        "&lines=1&testid=44" % (SECONDS, RATE))
LOST = 0x80000000 - 2 ** 32           # the lost marker, as a signed 32-bit value


def model_received():
    """Receive times as the impairment makes them; real delays on loopback are
    far below the 100 ms gaps that the figures depend on."""
    return [LOST if (n + 1) % DROP_EVERY == 0 else 1000 * n // RATE + DELAYS[n % len(DELAYS)]
            for n in range(PACKETS)]


def order_metric(r):
    """The packet order figure (0.01 %) over receive times, as the agent scans them."""
    n, prev, out, i, j = len(r), 0, 0, 0, 0
    while i < n:
        v = r[j]
        if v == LOST:
            v = prev
        elif v < prev:
            while r[i] < prev:
                out += 1
                i += 1
                if i == n:
                    break
        i += 1
        j += 1
        prev = v
    return ((n - out) * 10000 + n // 2) // n


def expected_figures():
    r = model_received()
    lost = sum(1 for v in r if v == LOST)
    late = sum(1 for n, v in enumerate(r) if v != LOST and DELAYS[n % len(DELAYS)])
    return {"order": order_metric(r), "loss": lost * 10000 // PACKETS, "discards": late * 10000 // PACKETS}


@pytest.fixture
def server():
    srv = TestServer("--voip-drop-every", str(DROP_EVERY),
                     "--voip-delay-pattern", ",".join(str(d) for d in DELAYS))
    try:
        srv.start()
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def agent():
    a = Agent()
    try:
        a.start()
        yield a
    finally:
        a.cleanup()


def run_voip(agent, server, keys, timeout=90):
    async def main():
        async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as ws:
            hp = server.host_port
            await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
            assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
            await ws.send(command("12", "", "testtype=voip&sid=voip-e2e&" + keys + "&testto=" + hp))
            messages = []
            loop = asyncio.get_running_loop()
            deadline = loop.time() + timeout
            while True:
                message = await asyncio.wait_for(ws.recv(), max(1, deadline - loop.time()))
                messages.append(message)
                if message.startswith(IDS_SHORT) or message.startswith(IDS_FULL):
                    return messages
    return asyncio.run(main())


def fields(text):
    return dict(urllib.parse.parse_qsl(text.lstrip("&"), keep_blank_values=True))


def percent(value):
    """A 0.01 % figure as the page shows it, rounded to one decimal."""
    return "%.1f" % (value / 100.0)


def test_impaired_streams_give_exact_figures_at_page_and_report(agent, server):
    messages = run_voip(agent, server, KEYS)
    expected = expected_figures()
    assert expected == {"order": 9667, "loss": 1000, "discards": 1000}

    complete = messages.index("%%010100010401020000100")
    assert messages[complete + 1] == "%%010100010601000000"
    results = [m for m in messages if m.startswith(RESULT)]
    assert len(results) == 1, messages
    assert UP_MISSING not in messages and DOWN_MISSING not in messages
    got = fields(results[0][len(RESULT):])

    for side in ("up", "dw"):
        assert got[side + "order"] == percent(expected["order"]), (side, got)
        assert got[side + "loss"] == percent(expected["loss"]), (side, got)
        assert got[side + "disc"] == percent(expected["discards"]), (side, got)
        assert float(got[side + "maxjit"]) >= 200.0          # the held packets stand out
    for key in ("mos", "dmos"):
        assert 0.0 < float(got[key]) <= 4.3
    assert got["vlines"] == "1" and got["lines"] == "1"
    assert got["alg"] == "NA"
    assert "reg" not in got and "inv" not in got and "bye" not in got
    assert len(got["rttraw"].split(",")) == 2
    assert int(got["rttmin"]) <= int(got["rttav"]) <= int(got["rttmax"])

    dropped = {n for n in range(PACKETS) if (n + 1) % DROP_EVERY == 0}
    for key in ("vlu", "vld"):
        entries = got[key].split(",")
        assert len(entries) == PACKETS
        assert {n for n, e in enumerate(entries) if e == "-"} == dropped, (key, entries)
        assert all(e == "0.00" for n, e in enumerate(entries) if n not in dropped)
    for key in ("jdu", "jdd"):
        entries = got[key].split(",")
        assert len(entries) == PACKETS
        assert {n for n, e in enumerate(entries) if e == "-"} == dropped, (key, entries)
        late = [float(entries[n]) for n in range(PACKETS) if n not in dropped and DELAYS[n % len(DELAYS)]]
        assert all(v > 200.0 for v in late), entries

    audit = next(m for m in messages if m.startswith(AUDIT))
    assert "VoIP Test Audit" in audit and "VoIP Lines Simulated: 1" in audit
    assert "Send Session started OK" in audit and "Receive Session started OK" in audit
    assert "VOIP download: 27 of 30 packets received" in audit

    ids = messages[-1]
    report_id = int(re.fullmatch(re.escape(IDS_SHORT) + r"(\d+)", ids).group(1))
    assert report_id > 0
    stored = [r for r in server.reports() if r["mssid"] == report_id]
    assert len(stored) == 1 and stored[0]["plugin"] == "voip"
    body = stored[0]["body"].decode("latin-1")
    assert body.startswith("plugin=voip&src=act&")
    summary = fields(body.split("&detail.")[0])
    assert summary["testspecid"] == "44"
    assert summary["voip.loss"] == summary["voip.dloss"] == "%d.%02d" % divmod(expected["loss"], 100)
    assert summary["voip.order"] == summary["voip.dorder"] == "%d.%02d" % divmod(expected["order"], 100)
    assert summary["voip.discards"] == "%d.%02d" % divmod(expected["discards"], 100)
    assert summary["voip.lines"] == "1"
    assert summary["voip.bandwidth"] == str((160 * 8 + 320) * RATE)
    assert summary["voip.register"] == summary["voip.invite"] == summary["voip.bye"] == "-1"
    assert summary["voip.sipalgfw"] == "NA"
    assert "voip.rttconsistency" in summary
    loss_list = "".join("y," if n in dropped else "n," for n in range(PACKETS))
    assert "&detail.loss=" + loss_list in body
    assert "&detail.dloss=" + loss_list in body
    assert re.search(r"&detail\.jtr=(-?\d+\.\d,){%d}" % PACKETS, body)
    assert re.search(r"&detail\.djtr=(-?\d+\.\d,){%d}" % PACKETS, body)
    console = urllib.parse.unquote_plus(body.split("&detail.console=", 1)[1])
    assert "Upload Voip packet detail\n[Id, tSent, tRecd]\n0 " in console
    assert "Download Voip packet detail" in console
    assert "\n9 - - \n" in console


def test_sip_times_and_group_id_come_back(agent, server):
    messages = run_voip(agent, server, KEYS.replace("simulationseconds=6", "simulationseconds=1")
                        + "&groupid=77&siptests=RIBF&siptype=udp")
    ids = messages[-1]
    assert ids.startswith(IDS_FULL) and "&gid=" in ids and ids.endswith("&pxy=0"), ids
    results = [m for m in messages if m.startswith(RESULT)]
    assert len(results) == 1
    got = fields(results[0][len(RESULT):])
    for key in ("reg", "inv", "bye"):
        assert int(got[key]) >= 0, got
    assert got["alg"] == "N"           # nothing on loopback rewrites the messages
    assert not any("Some SIP results could not be retrieved" in m for m in messages)
    report_id = int(re.search(r"repid=(\d+)", ids).group(1))
    body = [r for r in server.reports() if r["mssid"] == report_id][0]["body"].decode("latin-1")
    summary = fields(body.split("&detail.")[0])
    assert summary["voip.register"] == got["reg"] and summary["voip.bye"] == got["bye"]
    assert summary["voip.sipalgfw"] == "N"


def test_voice_streams_still_run_when_sip_cannot_connect(agent):
    import socket
    with socket.socket() as s:        # a port with nobody behind it
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    srv = TestServer("--setting", "voip.sipport=%d" % closed)
    try:
        srv.start()
        messages = run_voip(agent, srv, KEYS.replace("simulationseconds=6", "simulationseconds=1") + "&siptests=RIB")
    finally:
        srv.stop()
    assert any(m.startswith("%%010100040001020000Some SIP results could not be retrieved.") for m in messages)
    got = fields([m for m in messages if m.startswith(RESULT)][0][len(RESULT):])
    assert got["uploss"] == got["dwloss"] == "0.0"
    assert "reg" not in got and "inv" not in got and "bye" not in got
