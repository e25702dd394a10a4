# labels: threaded
"""One direction of the speed test over HTTP, and the efficiency test over
HTTP, from the page client to the report stored by the test server."""
import pytest

# The fixtures: a fresh agent per test, one test server for the module.
from agent_fixture import agent  # noqa: F401
from server_fixture import TestServer
from test_speed_page import keys, results, run_test, server, stored_report  # noqa: F401


def test_upload_only_over_http(server, agent):
    messages = run_test(agent, server, "testtype=speed&testtime=1000&rttnumtests=1&dodownload=no&doupload=yes"
                                       "&uptype=http&downtype=http&testid=11")
    texts = results(messages)
    assert len(texts) == 1 and "&init=01" not in texts[0], messages
    up = keys(texts[0])
    assert up["dir"] == "u" and up["type"] == "http" and up["sktused"] == "1"
    assert int(up["bw"]) > 0 and len(up["qos"].split(".")[1]) == 1
    assert "%%010100010101020000" not in messages                    # no second direction announced
    assert sum(m == "%%010100010401020023100" for m in messages) == 1
    final = keys(messages[-1][len("%%030100012001020000"):])
    report = stored_report(server, final["repid"])
    assert report["plugin"] == "act" and report["testspecid"] == "11"
    # The direction that did not run keeps its reset values.
    assert report["act.uspeed"] == up["bw"] + "000" and report["act.dspeed"] == "0"
    assert report["act.qos"] == "-1" and report["act.maxpause"] == "-1"
    assert report["act.uqos"] == str((round(float(up["qos"]) * 10) + 5) // 10)
    assert report["act.umaxpause"] == up["mp"]
    assert report["act.rtt"] == up["rmin"] and report["act.rttmax"] == up["rmax"]


@pytest.fixture(scope="module")
def server_without_acm():
    """A test server that sends no TCP statistics (acmver 0)."""
    with TestServer("--acmver", "0") as srv:
        yield srv


@pytest.mark.parametrize("acm", [True, False])
def test_efficiency_over_http(server, server_without_acm, agent, acm):
    target = server if acm else server_without_acm
    messages = run_test(agent, target, "testtype=efficiency&testtime=1000&rttnumtests1=1&rttnumtests2=1"
                                       "&numsockets=1&downtype=http&testid=12")
    texts = results(messages)
    assert len(texts) == 1, messages
    text = keys(texts[0])
    assert text["type"] == "http" and int(text["bw"]) > 0
    assert ("mtu" in text) == acm
    final = keys(messages[-1][len("%%030100012001020000"):])
    assert final["tot"] == "1"
    report = stored_report(target, final["repid"])
    prefix = "act." if acm else "speed."
    assert report["plugin"] == prefix[:-1] and report["testspecid"] == "12"
    # Speeds reach the server in bit/s, whichever key set the report uses.
    assert report[prefix + "dspeed"] == text["bw"] + "000"
    assert report[prefix + "uspeed"] == "0"
    if not acm:
        assert report["speed.bandwidth"] == text["line"] + "000"
        assert report["speed.maxpause"] == text["mp"]
