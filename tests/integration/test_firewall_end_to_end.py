# labels: threaded
"""The firewall test from the page: a WebSocket page client, the real agent
and tarn-testserver on loopback. Ports the server opens, ports it refuses to
open, target hosts probed without an open request, the UDP timeout check,
one stored report per range, and the verdicts compared with nmap's."""
import os
import subprocess
import urllib.parse
import xml.etree.ElementTree as ElementTree

import pytest

from agent_fixture import Agent
from firewall_page import (AUDIT, FINAL_PROGRESS, IDS, PROGRESS, RESULTS, TcpListener, UdpEcho, free_ports, keys, port_sets,
                           run_firewall_test)
from server_fixture import TestServer


class Lab:
    """P..P+2 may be opened by the server, P+3 may not; L is a listener and U an
    echo of this test (probed as target hosts), F has nothing behind it."""

    def __init__(self):
        self.p = free_ports(4)
        self.f = free_ports(1)
        self.listener = TcpListener()
        self.echo = UdpEcho()
        self.l, self.u = self.listener.port, self.echo.port
        self.server = TestServer("--firewall-ports", "%d-%d" % (self.p, self.p + 2))
        self.agent = Agent()

    def blocks(self):
        p, l, u, f = self.p, self.l, self.u, self.f
        return [
            "%d/%d/tcp/2" % (p, p + 1),
            "%d/%d/tcp/1" % (p + 3, p + 3),
            "%d/%d/tcp/1/x/0/no/127.0.0.1" % (l, l),
            "%d/%d/tcp/1/x/0/no/127.0.0.1" % (f, f),
            "%d/%d/udp/2/x/1500" % (p, p + 1),
            "%d/%d/udp/1" % (p + 3, p + 3),
            "%d/%d/udp/2/x/1500/no/127.0.0.1" % (u, u),
            "%d/%d/udp/1/x/500/no/127.0.0.1" % (f, f),
            "%d/%d/udp/1/x/400/yes" % (p + 2, p + 2),
        ]

    def close(self):
        self.agent.cleanup()
        self.server.stop()
        self.listener.close()
        self.echo.close()


@pytest.fixture(scope="module")
def lab():
    lab = Lab()
    try:
        lab.server.start()
        lab.agent.start()
        spec = "testports=%s&testid=41&sid=fw-e2e" % "+".join(lab.blocks())
        lab.messages = run_firewall_test(lab.agent.ws_url, lab.server.host_port, spec)
        yield lab
        # A clean exit of both, so that a sanitizer report fails the run.
        assert lab.agent.stop() == 0, lab.agent.read("stderr.txt")
        assert lab.server.stop() == 0, lab.server.last_stderr
    finally:
        lab.close()


def expected(lab):
    p, l, u, f = lab.p, lab.l, lab.u, lab.f
    opened = {(p, "TCP"), (p + 1, "TCP"), (l, "TCP"), (p, "UDP"), (p + 1, "UDP"), (u, "UDP"), (p + 2, "UDP")}
    blocked = {(p + 3, "TCP"), (f, "TCP"), (p + 3, "UDP"), (f, "UDP")}
    return opened, blocked


def test_page_gets_open_and_blocked_ports(lab):
    messages = lab.messages
    assert messages[0] == "Firewall test created"
    assert "%%010100010100020000ptbt=11" in messages
    assert port_sets(messages) == expected(lab)
    # Progress names the port under test with its block's target and connection count.
    p, l, u, f = lab.p, lab.l, lab.u, lab.f
    described = {"%d TCP" % p: ("", "2"), "%d TCP" % (p + 1): ("", "2"), "%d TCP" % (p + 3): ("", "1"),
                 "%d TCP" % l: ("127.0.0.1", "1"), "%d TCP" % f: ("127.0.0.1", "1"),
                 "%d UDP" % p: ("", "2"), "%d UDP" % (p + 1): ("", "2"), "%d UDP" % (p + 3): ("", "1"),
                 "%d UDP" % u: ("127.0.0.1", "2"), "%d UDP" % f: ("127.0.0.1", "1"), "%d UDP" % (p + 2): ("", "1")}
    details = [keys(m[len(PROGRESS) + 3:]) for m in messages if m.startswith(PROGRESS) and "&info=" in m]
    assert details, messages
    for d in details:
        assert described[d["info"]] == (d["tgt"], d["tpp"]), d
    # 100 may come while the last report is posted; the ids come once, at the end.
    final = [m for m in messages if m.startswith(FINAL_PROGRESS) and "&blk=" in m]
    assert len(final) == 1 and final[0].startswith(FINAL_PROGRESS + "po=7&pb=4&blk=comp&mssids="), final
    assert messages.index(final[0]) == messages.index(next(m for m in messages if m.startswith(RESULTS))) - 1
    audit = next(m for m in messages if m.startswith(AUDIT))
    # The last range's section: the timeout check that passed.
    assert "Sending open firewall udp port %d" % (lab.p + 2) in audit
    assert "Performing firewall timeout check...\nPassed\n" in audit


def test_one_report_per_range(lab):
    messages = lab.messages
    final = next(m for m in messages if m.startswith(FINAL_PROGRESS) and "&blk=" in m)
    ids = [int(i) for i in final.split("&mssids=")[1].split("|")]
    stored = {r["mssid"]: r for r in lab.server.reports() if r["plugin"] == "firewall"}
    assert sorted(stored) == sorted(ids) and len(ids) == len(lab.blocks())
    # The page's report id is the last range's.
    assert messages[-1] == IDS + "&repid=%d" % ids[-1]

    p, l, f = lab.p, lab.l, lab.f
    want = [  # ports, protocol, open, blocked, blocked list
        ("%d-%d" % (p, p + 1), "tcp", "2", "0", None),
        (str(p + 3), "tcp", "0", "1", "%d," % (p + 3)),
        (str(l), "tcp", "1", "0", None),
        (str(f), "tcp", "0", "1", "%d," % f),
        ("%d-%d" % (p, p + 1), "udp", "2", "0", None),
        (str(p + 3), "udp", "0", "1", "%d," % (p + 3)),
        (str(lab.u), "udp", "1", "0", None),
        (str(f), "udp", "0", "1", "%d," % f),
        (str(p + 2), "udp", "1", "0", None),
    ]
    for report_id, (ports, protocol, popen, pblock, blocklist) in zip(ids, want):
        body = stored[report_id]["body"].decode("latin-1")
        fields = keys(body.split("&detail.")[0])
        assert fields["firewall.ports"] == ports and fields["firewall.protocol"] == protocol, body
        assert (fields["firewall.popen"], fields["firewall.pblock"]) == (popen, pblock), body
        assert fields.get("firewall.pblocklist") == blocklist, body
        assert fields["testspecid"] == "41" and stored[report_id]["sid"] == "fw-e2e"
        assert ("&detail.pblock=" in body) == (pblock != "0")
        console = urllib.parse.unquote_plus(body)
        target = ports in (str(l), str(f), str(lab.u))
        # Target hosts are probed without asking the server to open anything.
        assert ("Sending open firewall" in console) == (not target), console
    # A refused open request: not probed, and the server's reason is in the audit.
    refused = urllib.parse.unquote_plus(stored[ids[1]]["body"].decode("latin-1"))
    assert "Open firewall test port: error=port not allowed" in refused
    assert "FirewallTest: to TCP port" not in refused
    # The open TCP range: two connections per port, each with its time.
    detail = stored[ids[0]]["body"].decode("latin-1").split("&detail.times=")[1].split("&")[0]
    pieces = urllib.parse.unquote(detail).split(",")
    assert pieces[0] == "p=%dT" % p and pieces[3] == "p=%dT" % (p + 1)
    assert all(int(v) >= 0 for v in pieces[1:3] + pieces[4:6]), detail


def nmap_states(scan, ports):
    """nmap's state per port ("open", "closed", ...) for a scan type "-sT" or "-sU"."""
    output = subprocess.run(["nmap", "-n", "-Pn", scan, "--host-timeout", "90s", "-p",
                             ",".join(str(p) for p in sorted(ports)), "127.0.0.1", "-oX", "-"],
                            check=True, capture_output=True, timeout=120).stdout
    root = ElementTree.fromstring(output)
    return {int(port.get("portid")): port.find("state").get("state") for port in root.iter("port")}


def open_on_server(lab, port, protocol):
    """The open request the agent makes, held long enough for a scan."""
    status, body = lab.server.get("/vantor/plugin/firewall/openport?port=%d&threadtimeout=60000&prot=%s"
                                  "&ip=127.0.0.1&tok=1" % (port, protocol))
    assert status == 200
    return body.decode()


@pytest.mark.parametrize("protocol,scan", [("TCP", "-sT"), ("UDP", "-sU")])
def test_verdicts_agree_with_nmap(lab, protocol, scan):
    if scan == "-sU" and os.geteuid() != 0:
        pytest.skip("nmap's UDP scan needs root")
    opened, blocked = port_sets(lab.messages)
    ours = {port: True for port, proto in opened if proto == protocol}
    ours.update({port: False for port, proto in blocked if proto == protocol})
    # The server opens what the agent had opened, and refuses what it refused.
    for port in range(lab.p, lab.p + 4):
        if port in ours and not (protocol == "TCP" and port == lab.p + 2):
            reply = open_on_server(lab, port, protocol.lower())
            assert reply == ("status=ok" if port <= lab.p + 2 else "error=port not allowed")
    states = nmap_states(scan, ours)
    assert set(states) == set(ours)
    for port, is_open in ours.items():
        # A closed UDP port may read "open|filtered" when loopback's ICMP answers are rate-limited.
        assert (states[port] == "open") == is_open, (port, states[port], protocol)
