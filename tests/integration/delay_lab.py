"""A routed lab with a delay line: client and server namespaces, each joined
by a veth pair to a router namespace, where tarn-delayline holds every packet
for a one-way delay per direction (and optionally shapes it to a rate with a
bounded queue). The kernel has no netem, so the delay is made in user space.

    with delay_lab("tdl", down_us=10000, up_us=10000, rate_kbit=100000) as lab:
        lab.client_ns, lab.server_ns, lab.router_ns, lab.wrapper, lab.counters()

"down" is server to client, "up" client to server. Packets coming in on a
router veth are steered by policy routing into that direction's TUN device;
the delay line writes them back into the same device, and the main table then
forwards them to the other side. Names carry the pid; everything is removed
on exit, also after a failure."""
import contextlib
import json
import os
import select
import signal
import subprocess
import tempfile
import time

from netns_lab import run
from server_fixture import built_binary, server_binary

CLIENT_ADDRESS = "198.18.1.2"
CLIENT_GATEWAY = "198.18.1.1"
SERVER_ADDRESS = "198.18.2.2"
SERVER_GATEWAY = "198.18.2.1"


def delayline_binary():
    return built_binary("TARN_DELAYLINE_BIN", "tarn-delayline")


class DelayLab:
    def __init__(self):
        self.line = None
        self.final = None

    def stop_line(self):
        """Stops the delay line and returns its counters, keyed by direction."""
        if self.line is None:
            return self.final
        self.line.send_signal(signal.SIGTERM)
        try:
            out, _ = self.line.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.line.kill()
            out, _ = self.line.communicate(timeout=10)
        self.line = None
        rows = [json.loads(line) for line in out.decode().splitlines() if line.startswith("{")]
        self.final = {("down" if row["dev"] == self.down_dev else "up"): row for row in rows}
        return self.final


def _line_spec(dev, delay_us, rate_kbit, queue_bytes):
    spec = "%s:%d" % (dev, delay_us)
    if rate_kbit:
        spec += ":%d" % rate_kbit
        if queue_bytes:
            spec += ":%d" % queue_bytes
    return spec


@contextlib.contextmanager
def delay_lab(prefix, down_us, up_us, rate_kbit=0, queue_bytes=None, up_rate_kbit=None):
    tag = "%04x" % (os.getpid() & 0xFFFF)
    lab = DelayLab()
    lab.client_ns, lab.router_ns, lab.server_ns = prefix + "C" + tag, prefix + "R" + tag, prefix + "S" + tag
    short = prefix[:3]
    client_dev, client_peer = short + "c" + tag, short + "C" + tag
    server_dev, server_peer = short + "s" + tag, short + "S" + tag
    lab.down_dev, lab.up_dev = short + "d" + tag, short + "u" + tag
    created = []
    workdir = tempfile.mkdtemp(prefix="tarn-delaylab-")
    try:
        for ns in (lab.client_ns, lab.router_ns, lab.server_ns):
            run("ip", "netns", "add", ns)
            created.append(ns)
        run("ip", "link", "add", client_dev, "netns", lab.client_ns, "type", "veth", "peer", "name", client_peer,
            "netns", lab.router_ns)
        run("ip", "link", "add", server_dev, "netns", lab.server_ns, "type", "veth", "peer", "name", server_peer,
            "netns", lab.router_ns)
        for ns, dev, address, gateway in ((lab.client_ns, client_dev, CLIENT_ADDRESS, CLIENT_GATEWAY),
                                          (lab.server_ns, server_dev, SERVER_ADDRESS, SERVER_GATEWAY)):
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "route", "add", "default", "via", gateway)
        router = lab.router_ns
        run("ip", "-n", router, "addr", "add", CLIENT_GATEWAY + "/24", "dev", client_peer)
        run("ip", "-n", router, "addr", "add", SERVER_GATEWAY + "/24", "dev", server_peer)
        for dev in (client_peer, server_peer, "lo"):
            run("ip", "-n", router, "link", "set", dev, "up")
        for key in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"):
            run("ip", "netns", "exec", router, "sysctl", "-qw", key)

        up_rate = rate_kbit if up_rate_kbit is None else up_rate_kbit
        lab.line = subprocess.Popen(
            ["ip", "netns", "exec", router, delayline_binary(),
             _line_spec(lab.down_dev, down_us, rate_kbit, queue_bytes),
             _line_spec(lab.up_dev, up_us, up_rate, queue_bytes)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([lab.line.stdout], [], [], 10)
        if not ready or lab.line.stdout.readline().strip() != b"ready":
            raise RuntimeError("delay line did not start: %s" % lab.line.stderr.read1(4096).decode(errors="replace"))
        for dev, table, incoming in ((lab.up_dev, "101", client_peer), (lab.down_dev, "102", server_peer)):
            run("ip", "-n", router, "link", "set", dev, "txqueuelen", "10000")
            run("ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.conf.%s.rp_filter=0" % dev)
            run("ip", "-n", router, "route", "add", "default", "dev", dev, "table", table)
            run("ip", "-n", router, "rule", "add", "iif", incoming, "lookup", table)

        lab.wrapper = os.path.join(workdir, "testserver-in-ns")
        with open(lab.wrapper, "w") as f:
            f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (lab.server_ns, server_binary()))
        os.chmod(lab.wrapper, 0o755)
        yield lab
    finally:
        if lab.line is not None:
            try:
                lab.stop_line()
            except Exception:  # noqa: BLE001 - cleanup goes on
                lab.line.kill()
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


def ping_rtts_ms(netns, address, count, interval="0.2"):
    """RTTs of count pings (ms, as ping prints them), bounded in time."""
    done = subprocess.run(["ip", "netns", "exec", netns, "ping", "-n", "-c", str(count), "-i", interval,
                           "-W", "2", address], capture_output=True, text=True,
                          timeout=count * max(float(interval), 0.2) + 20)
    rtts = []
    for line in done.stdout.splitlines():
        if "time=" in line:
            rtts.append(float(line.split("time=")[1].split()[0]))
    return rtts



@contextlib.contextmanager
def iperf3_server(lab, port=5201):
    """An iperf3 server in the lab's server namespace, for any number of tests."""
    server = subprocess.Popen(["ip", "netns", "exec", lab.server_ns, "iperf3", "-s", "-B", SERVER_ADDRESS,
                               "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):  # until it listens, at most 5 s
            done = subprocess.run(["ip", "netns", "exec", lab.server_ns, "ss", "-ltnH", "sport", "= :%d" % port],
                                  capture_output=True, text=True, timeout=10)
            if done.stdout.strip():
                break
            time.sleep(0.05)
        yield port
    finally:
        server.kill()
        server.wait(10)


def iperf3_command(lab, port, direction, seconds, omit=0, window=0):
    command = ["ip", "netns", "exec", lab.client_ns, "iperf3", "-c", SERVER_ADDRESS, "-p", str(port),
               "-t", str(seconds), "-J"]
    if omit:
        command += ["-O", str(omit)]
    if window:
        command += ["-w", str(window)]
    if direction == "down":
        command.append("-R")
    return command


def iperf3_kbps(lab, port, direction, seconds, omit=0, window=0):
    """iperf3's receiver rate over the lab in kbit/s, or None."""
    for _ in range(3):  # a server still busy with the previous test answers with an error
        done = subprocess.run(iperf3_command(lab, port, direction, seconds, omit, window), capture_output=True,
                              text=True, timeout=seconds + omit + 60)
        try:
            return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"] / 1000.0
        except (ValueError, KeyError):
            time.sleep(0.5)
    return None
