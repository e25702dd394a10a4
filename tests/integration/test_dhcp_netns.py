# labels: netns
"""The DHCP test end to end in a namespace lab: dnsmasq and tarn-testserver in
one namespace, the agent and its page client in another, a veth pair between
them. What the page and the stored report show is checked against the
datagrams on the wire and against nmap's own DHCP discover."""

import ipaddress
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agent_fixture import Agent  # noqa: E402
from dhcp_lab import message_type, options, xid  # noqa: E402
from server_fixture import TestServer, server_binary  # noqa: E402

SERVER_ADDRESS = "198.18.7.1"
CLIENT_ADDRESS = "198.18.7.2"
RANGE = ("198.18.7.100", "198.18.7.150")
DNS_OPTION = "198.18.7.53"
RESULT = "%%010100010701020000100"
AUDIT = "%%010100015001020000&ad="
NO_PRIVILEGE = ("%%010100040001020000The test could not open a socket. This is likely due to lack of admin "
                "privileges. Please restart the Tarn with admin privileges.")
LAB_SCRIPT = os.path.join(os.path.dirname(__file__), "dhcp_lab.py")
PYTHON = "/usr/bin/python3"


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, timeout=30, text=True, **kw)


class Lab:
    def __init__(self, tag, workdir):
        self.server_ns, self.client_ns = "tdhS" + tag, "tdhC" + tag
        self.server_dev, self.client_dev = "tds" + tag, "tdc" + tag
        self.workdir = workdir
        self.client_mac = None

    def in_client(self, *args):
        return ["ip", "netns", "exec", self.client_ns] + list(args)

    def in_server(self, *args):
        return ["ip", "netns", "exec", self.server_ns] + list(args)


@pytest.fixture(scope="module")
def lab():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    tag = "%04x" % (os.getpid() & 0xFFFF)
    workdir = tempfile.mkdtemp(prefix="tarn-dhcplab-")
    lab = Lab(tag, workdir)
    created = []
    old_bin = os.environ.get("TARN_TESTSERVER_BIN")
    try:
        for ns in (lab.server_ns, lab.client_ns):
            run("ip", "netns", "add", ns)
            created.append(ns)
        run("ip", "link", "add", lab.server_dev, "netns", lab.server_ns, "type", "veth", "peer", "name",
            lab.client_dev, "netns", lab.client_ns)
        for ns, dev, addr in ((lab.server_ns, lab.server_dev, SERVER_ADDRESS),
                              (lab.client_ns, lab.client_dev, CLIENT_ADDRESS)):
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        # The limited broadcast leaves by the default route, as on a real client.
        run("ip", "-n", lab.client_ns, "route", "add", "default", "via", SERVER_ADDRESS)
        link = json.loads(run("ip", "-j", "-n", lab.client_ns, "link", "show", lab.client_dev).stdout)
        lab.client_mac = link[0]["address"]
        wrapper = os.path.join(workdir, "testserver-in-ns")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (lab.server_ns, server_binary()))
        os.chmod(wrapper, 0o755)
        os.environ["TARN_TESTSERVER_BIN"] = wrapper
        with TestServer("--listen", SERVER_ADDRESS + ":0", "--allow-host", SERVER_ADDRESS) as server:
            lab.server = server
            yield lab
    finally:
        if old_bin is None:
            os.environ.pop("TARN_TESTSERVER_BIN", None)
        else:
            os.environ["TARN_TESTSERVER_BIN"] = old_bin
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


class Dnsmasq:
    """dnsmasq serving DHCP on the server end of the lab only."""

    def __init__(self, lab, *extra):
        self.dir = tempfile.mkdtemp(prefix="dnsmasq-", dir=lab.workdir)
        self.log_path = os.path.join(self.dir, "dnsmasq.log")
        args = lab.in_server("dnsmasq", "--conf-file=/dev/null", "--no-daemon", "--port=0", "--no-ping",
                             "--user=root", "--group=root", "--log-dhcp", "--log-facility=-",
                             "--pid-file=" + os.path.join(self.dir, "dnsmasq.pid"),
                             "--dhcp-leasefile=" + os.path.join(self.dir, "leases"),
                             "--interface=" + lab.server_dev, "--bind-interfaces",
                             "--dhcp-range=%s,%s,255.255.255.0,1h" % RANGE,
                             "--dhcp-option=3," + SERVER_ADDRESS, "--dhcp-option=6," + DNS_OPTION, *extra)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while "DHCP, IP range" not in self.text():
            assert self.proc.poll() is None, self.text()
            assert time.monotonic() < deadline, self.text()
            time.sleep(0.05)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()


@pytest.fixture
def dnsmasq(lab, request):
    servers = []

    def start(*extra):
        servers.append(Dnsmasq(lab, *extra))
        return servers[-1]
    try:
        yield start
    finally:
        for s in servers:
            s.stop()


class Capture:
    """BOOTP datagrams on the server end of the veth, both directions."""

    def __init__(self, lab):
        self.proc = subprocess.Popen(lab.in_server(PYTHON, LAB_SCRIPT, "capture", lab.server_dev, "50"),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", self.proc.stderr.read()

    def finish(self):
        self.proc.terminate()
        out, err = self.proc.communicate(timeout=15)
        return [dict(p, payload=bytes.fromhex(p["hex"])) for p in json.loads(out.strip().splitlines()[-1])]


def run_agent(lab, spec, prefix=(), timeout=45):
    """Runs one DHCP test through a page client in the client namespace; returns (messages, agent log)."""
    agent = Agent(nogui=True)
    agent.args = lab.in_client(*prefix, *agent.args)
    try:
        agent.start()
        page = subprocess.run(lab.in_client(PYTHON, LAB_SCRIPT, "page", agent.ws_url, lab.server.host_port,
                                            "testtype=dhcp&sid=dhcp-lab&" + spec, str(timeout)),
                              capture_output=True, text=True, timeout=timeout + 15)
        assert page.returncode == 0, page.stderr + agent.log()
        return json.loads(page.stdout.strip().splitlines()[-1]), agent.log()
    finally:
        agent.cleanup()


def keys(text):
    # "+" joins option codes here; it is not a space.
    return dict(urllib.parse.parse_qsl(text.lstrip("&").replace("+", "%2B"), keep_blank_values=True))


def stored(lab, repid):
    found = [r for r in lab.server.reports() if r["mssid"] == repid]
    assert len(found) == 1, (repid, lab.server.reports())
    return found[0], keys(found[0]["body"].decode("latin-1").split("&detail.console=")[0])


def codes(payload):
    return "+".join(str(code) for code, _ in options(payload))


def test_offer_and_its_options_reach_the_page_and_the_report(lab, dnsmasq):
    dnsmasq()
    capture = Capture(lab)
    messages, _ = run_agent(lab, "options=1+3+6&retry=1&timeo=4&testid=41")
    wire = capture.finish()

    discovers = [p for p in wire if not p["out"] and p["dport"] == 67 and message_type(p["payload"]) == 1]
    assert len(discovers) == 1, wire
    discover = discovers[0]["payload"]
    assert len(discover) == 249
    assert discover[243:] == bytes([55, 3, 1, 3, 6, 255])
    assert discover[28:34] == bytes.fromhex(lab.client_mac.replace(":", ""))
    offers = [p for p in wire if p["out"] and xid(p["payload"]) == xid(discover) and message_type(p["payload"]) == 2]
    assert len(offers) == 1, wire
    offer = offers[0]["payload"]
    offered = ".".join(str(b) for b in offer[16:20])
    assert ipaddress.ip_address(RANGE[0]) <= ipaddress.ip_address(offered) <= ipaddress.ip_address(RANGE[1])
    received = codes(offer)
    assert {"53", "54", "1", "3", "6"} <= set(received.split("+")), received

    results = [m for m in messages if m.startswith(RESULT)]
    assert results == [RESULT + "&ip=1&optreq=1+3+6&optrec=" + received], messages
    audit = next(m for m in messages if m.startswith(AUDIT))
    assert "Options Requested: 1+3+6\n" in audit
    assert "Offer of %s from " % offered in audit
    assert "\nDHCP test complete\n" in audit
    ids = messages[-1]
    repid = int(re.fullmatch(r"%%020100012001020000&repid=(\d+)", ids).group(1))
    record, body = stored(lab, repid)
    assert record["plugin"] == "dhcp"
    assert record["body"].startswith(b"plugin=dhcp&src=act&ip=")
    assert body["testto"] == "DHCPservers" and body["testspecid"] == "41" and body["sid"] == "dhcp-lab"
    assert (body["dhcp.offer"], body["dhcp.optsreq"], body["dhcp.optsrecvd"]) == ("y", "1+3+6", received)
    assert (body["detail.offer"], body["detail.optsreq"], body["detail.optsrecvd"]) == ("y", "1+3+6", received)

    # nmap's own discover, from the same hardware address, gets the same offer.
    nmap = subprocess.run(lab.in_client("nmap", "-e", lab.client_dev, "--script", "broadcast-dhcp-discover",
                                        "--script-args", "broadcast-dhcp-discover.mac=%s,broadcast-dhcp-discover"
                                        ".timeout=5s" % lab.client_mac),
                          capture_output=True, text=True, timeout=60)
    assert "IP Offered: %s" % offered in nmap.stdout, nmap.stdout + nmap.stderr
    assert "Server Identifier: %s" % SERVER_ADDRESS in nmap.stdout
    assert "Domain Name Server: %s" % DNS_OPTION in nmap.stdout


def test_retries_are_counted_while_the_server_ignores_the_client(lab, dnsmasq):
    server = dnsmasq("--dhcp-host=%s,ignore" % lab.client_mac)
    capture = Capture(lab)
    messages, _ = run_agent(lab, "retry=2&timeo=1")
    wire = capture.finish()
    discovers = [p for p in wire if not p["out"] and p["dport"] == 67]
    assert len(discovers) == 3, wire
    assert len({xid(p["payload"]) for p in discovers}) == 1   # one transaction, sent three times
    assert all(len(p["payload"]) == 244 for p in discovers)
    assert not [p for p in wire if p["out"]]
    assert len(re.findall(r"DHCPDISCOVER\(%s\) %s ignored" % (lab.server_dev, lab.client_mac), server.text())) == 3
    assert RESULT + "&ip=0&optreq=&optrec=" in messages
    audit = next(m for m in messages if m.startswith(AUDIT))
    assert audit.count("DHCP discover sent - waiting for offer...\n") == 3
    assert "\nDHCP server not detected\n" in audit


def test_without_a_server_the_offer_is_n_and_the_report_is_stored(lab):
    messages, _ = run_agent(lab, "retry=0&timeo=1&options=3&groupid=7")
    assert RESULT + "&ip=0&optreq=3&optrec=" in messages
    ids = re.fullmatch(r"%%030100012001020000repid=(\d+)&gid=(-?\d+)&ct=(\w*)&pxy=([01])", messages[-1])
    assert ids, messages[-1]
    _, body = stored(lab, int(ids.group(1)))
    assert (body["dhcp.offer"], body["dhcp.optsreq"], body["dhcp.optsrecvd"]) == ("n", "3", "")
    assert body["plugin"] == "dhcp"


def test_without_the_bind_privilege_the_page_is_told_and_an_error_is_reported(lab):
    before = {r["mssid"] for r in lab.server.reports()}
    drop = ("setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service")
    messages, _ = run_agent(lab, "retry=0&timeo=1", prefix=drop)
    assert NO_PRIVILEGE in messages
    audit = next(m for m in messages if m.startswith(AUDIT))
    assert "Failed to bind to local port/interface: Error 13" in audit
    assert "needs the capability CAP_NET_BIND_SERVICE" in audit
    errors = [r for r in lab.server.reports() if r["mssid"] not in before]
    assert len(errors) == 1, errors
    body = errors[0]["body"].decode("latin-1")
    assert body.startswith("plugin=error&src=act&testspecid=0&")
    assert "&testto=DHCPServer&error.source=Corvane&error.type=Plugin&error.id=dhcp&error.code=1114113&" in body
    assert "DHCP%3A+Failed+to+bind" in body or "DHCP: Failed to bind" in body
