# labels: threaded
"""Speed and efficiency tests driven by a WebSocket page client against the
real agent and the real test server: messages to the page and the stored report."""
import asyncio
import re
import urllib.parse

import pytest
import websockets

from agent_fixture import Agent
from server_fixture import TestServer
from test_relay import command, fields


@pytest.fixture(scope="module")
def server():
    with TestServer() as srv:
        yield srv


@pytest.fixture
def agent():
    a = Agent()
    try:
        a.start()
        yield a
        assert a.stop() == 0, a.read("stderr.txt")
    finally:
        a.cleanup()


def run_test(agent, server, spec, timeout=90):
    """Confirms the server, runs one test, returns every message up to the 120 one."""
    async def main():
        async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as ws:
            hp = server.host_port
            await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
            assert (await asyncio.wait_for(ws.recv(), 30)).startswith("%%0101000200")
            await ws.send(command("12", "", spec + "&testto=" + hp))
            messages = []
            while True:
                message = await asyncio.wait_for(ws.recv(), timeout)
                messages.append(message)
                if message.startswith("%%030100012001020000"):
                    return messages
    return asyncio.run(main())


def keys(text):
    return dict(urllib.parse.parse_qsl(text.lstrip("&"), keep_blank_values=True))


def results(messages):
    return [m[len("%%010100010701020000100"):] for m in messages if m.startswith("%%010100010701020000100")]


def stored_report(server, repid):
    found = [r for r in server.reports() if str(r["mssid"]) == str(repid)]
    assert found, repid
    return keys(found[0]["body"].decode("latin-1").split("&detail.console=")[0])


@pytest.mark.parametrize("transport", ["socket", "http"])
def test_speed_both_directions(server, agent, transport):
    spec = ("testtype=speed&testtime=1000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1&uptype=%s&downtype=%s"
            "&testid=7" % (transport, transport))
    messages = run_test(agent, server, spec)
    assert messages[0] == "Speed test created"
    assert any(m.startswith("Test Params: !!") and spec in m for m in messages)
    texts = results(messages)
    assert len(texts) == 2, messages
    down, up = keys(texts[0]), keys(texts[1])
    assert texts[0].endswith("&init=01") and "&init=01" not in texts[1]
    assert down["dir"] == "d" and up["dir"] == "u"
    assert down["type"] == ("socket" if transport == "socket" else "http")
    assert int(down["bw"]) > 0 and int(up["bw"]) > 0
    assert down["sktused"] == "1" and down["auc"] == "0" and down["tr"] == "1"
    assert "%%010100010101020000" in messages
    assert any(m.startswith("%%010100015001020000&ad=") and "Speed Test Audit" in m for m in messages)
    final = messages[-1]
    repid = keys(final[len("%%030100012001020000"):])["repid"]
    assert int(repid) > 0, final
    report = stored_report(server, repid)
    assert report["plugin"] == "act" and report["testspecid"] == "7"
    assert report["act.dspeed"] == down["bw"] + "000" and report["act.uspeed"] == up["bw"] + "000"
    # The RTT figures run on over both directions: the report carries them as the
    # upload's text, the last, gives them.
    assert report["act.dtesttype"] == "s1 " and report["act.rtt"] == up["rmin"]
    assert int(up["rmin"]) <= int(down["rmin"])


def raw_pairs(text):
    """Key and value as sent, in order: no form decoding, so that a "+" stays one."""
    return [tuple(p.split("=", 1)) if "=" in p else (p, "") for p in text.lstrip("&").split("&") if p]


LUL_KEYS = ["lulidle", "lulmed", "lulp90", "lulp99", "lulinc", "lulgrade", "lulrpm", "lulnum", "lulfail",
            "lulidlenum", "lulidlefail", "lultcp", "lult", "lulrtt"]


def test_speed_latency_under_load_only_when_asked(server, agent):
    base = "testtype=speed&testtime=1500&rttnumtests1=1&rttnumtests2=1&rttnumtests=1&testid=7"
    plain = run_test(agent, server, base)
    for text in results(plain):
        assert "lul" not in text
    plain_report = [r for r in server.reports() if str(r["mssid"]) == keys(plain[-1][20:])["repid"]]
    assert b"lul" not in plain_report[0]["body"]

    messages = run_test(agent, server, base + "&lulprobe=50")
    texts = [t.replace("&init=01", "") for t in results(messages)]
    assert len(texts) == 2
    final = keys(messages[-1][len("%%030100012001020000"):])
    body = [r for r in server.reports() if str(r["mssid"]) == final["repid"]][0]["body"].decode("latin-1")
    stored = dict(raw_pairs(body))
    for text, d in zip(texts, "du"):
        pairs = raw_pairs(text)
        # Last, in their order, after every key there was before.
        assert [k for k, _ in pairs[-len(LUL_KEYS):]] == LUL_KEYS, text
        lul = dict(pairs)
        assert lul["lulgrade"] in ("A+", "A", "B", "C", "D", "F"), lul["lulgrade"]
        assert int(lul["lulidlenum"]) >= 15 and lul["lulidlefail"] == "0"
        assert int(lul["lulnum"]) >= 20 and lul["lulfail"] == "0"
        assert 0 < int(lul["lulidle"]) and 0 < int(lul["lulmed"]) <= int(lul["lulp90"]) <= int(lul["lulp99"])
        assert int(lul["lulinc"]) == int(lul["lulmed"]) - int(lul["lulidle"])
        assert int(lul["lulrpm"]) == 60000000 // int(lul["lulmed"])
        times = [int(v) for v in lul["lult"].split(",")]
        assert len(times) == int(lul["lulnum"]) == len(lul["lulrtt"].split(","))
        assert times == sorted(times) and times[-1] < 2 * 1500
        # The report carries the same figures; the grade percent-encoded, so a "+" is no space.
        for key in LUL_KEYS[:-2]:
            assert urllib.parse.unquote(stored["act.%s%s" % (d, key)]) == lul[key], key
        assert stored["detail.%slult" % d] == lul["lult"] + ","
        assert stored["detail.%slulrtt" % d] == lul["lulrtt"] + ","


def test_speed_download_only_sends_one_result(server, agent):
    messages = run_test(agent, server, "testtype=speed&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                                       "&doupload=no&displayspeed=end&numsockets=2")
    assert "NumSessionsDown: 2" in messages
    texts = results(messages)
    assert len(texts) == 1 and "&init=01" not in texts[0]
    assert keys(texts[0])["dir"] == "d" and keys(texts[0])["sktused"] == "2"
    assert "%%010100010101020000" not in messages


def test_speed_pre_test_reports_the_sessions_it_chose(server, agent):
    messages = run_test(agent, server, "testtype=speed&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                                       "&displayspeed=end&numsockets=0&numusockets=0")
    audit = "".join(m for m in messages if "Pre-test estimates" in m)
    chosen = [int(n) for n in re.findall(r"Pre-test estimates (\d+) socket", audit)]
    assert len(chosen) == 2, audit[-500:]
    texts = [keys(t) for t in results(messages)]
    # What ran, not the 0 that asked for the pre-test.
    assert [int(t["sktused"]) for t in texts] == chosen, texts
    assert all(n >= 1 for n in chosen)


def test_efficiency_posts_a_report(server, agent):
    messages = run_test(agent, server, "testtype=efficiency&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                                       "&numsockets=1&testid=9")
    assert messages[0] == "Speed test created"
    texts = results(messages)
    assert len(texts) == 1 and "dir" not in keys(texts[0])
    text = keys(texts[0])
    assert int(text["bw"]) > 0 and "." in text["qos"] and len(text["qos"].split(".")[1]) == 6
    final = keys(messages[-1][len("%%030100012001020000"):])
    assert "tot" in final and int(final["repid"]) > 0
    report = stored_report(server, final["repid"])
    plugin = "act" if "mtu" in text else "speed"
    assert report["plugin"] == plugin and report["testspecid"] == "9"


def test_efficiency_finalreport_posts_nothing(server, agent):
    before = len(server.reports())
    messages = run_test(agent, server, "testtype=efficiency&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                                       "&numsockets=1&finalreport=yes")
    assert "%%010100015001020000&ad=-1" in messages
    assert messages[-1].startswith("%%030100012001020000&repid=-1&tot=")
    assert len(server.reports()) == before


def progress_by_direction(messages):
    """The percentages of the progress messages with a detail, in order, by their "d=" value."""
    head = "%%010100010401020023"
    seen = {}
    for m in messages:
        if m.startswith(head) and len(m) > len(head) + 3:
            detail = keys(m[len(head) + 3:])
            seen.setdefault(detail.get("d", ""), []).append(int(m[len(head):len(head) + 3]))
    return seen


@pytest.mark.parametrize("testtype,transport", [("speed", "socket"), ("speed", "http"), ("efficiency", "socket"),
                                                ("efficiency", "http")])
def test_progress_never_goes_back_within_a_direction(server, agent, testtype, transport):
    # A direction that has ended used to read 0 again until the next one began.
    messages = run_test(agent, server, "testtype=%s&testtime=1000&rttnumtests1=1&rttnumtests2=1&rttnumtests=1"
                                       "&uptype=%s&downtype=%s&numsockets=1" % (testtype, transport, transport))
    directions = progress_by_direction(messages)
    if testtype == "speed":
        # Before the first direction starts (a slow run's set-up) progress reads 0 with no direction yet.
        assert set(directions.pop("", [])) <= {0}, messages
    assert set(directions) == ({"d", "u"} if testtype == "speed" else {""}), messages
    for name, values in directions.items():
        assert values, name
        assert values == sorted(values), (name, values)
        assert values[-1] > 0, (name, values)
    assert messages.count("%%010100010401020023100") == (2 if testtype == "speed" else 0)
