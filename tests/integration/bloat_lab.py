"""A routed bottleneck lab for latency under load: client and server
namespaces, each joined by a veth pair to a router namespace whose two
outgoing links carry the bottleneck, and cubic on both end hosts.

    with bloat_lab("tbl", "deep", rate_kbit=20000) as lab:
        lab.client_ns, lab.server_ns, lab.router_ns, lab.wrapper

Forms of the bottleneck queue on each outgoing router link:
- "deep": tbf with about 350 ms of buffer;
- "shallow": tbf with about 20 ms;
- "fair": this kernel has no fq_codel, fq, codel or prio, so a stand-in:
  an htb at the rate whose small packets (IP length below 128: handshakes,
  ACKs, pings) go to a class served first, the bulk to a deep FIFO.

Names carry the pid; everything is removed on exit, also after a failure."""
import contextlib
import os

from netns_lab import cubic_allowed, made_namespaces, run, server_wrapper

CLIENT_ADDRESS = "198.18.5.2"
CLIENT_GATEWAY = "198.18.5.1"
SERVER_ADDRESS = "198.18.6.2"
SERVER_GATEWAY = "198.18.6.1"

QUEUE_MS = {"deep": 350, "shallow": 20, "fair": 350}


class BloatLab:
    pass


def _shape(ns, dev, form, rate_kbit):
    queue_bytes = rate_kbit * 1000 // 8 * QUEUE_MS[form] // 1000
    if form in ("deep", "shallow"):
        run("tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", "%dkbit" % rate_kbit,
            "burst", "16kb", "limit", str(queue_bytes))
        return
    run("tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "handle", "1:", "htb", "default", "20")
    run("tc", "-n", ns, "class", "add", "dev", dev, "parent", "1:", "classid", "1:1", "htb",
        "rate", "%dkbit" % rate_kbit, "ceil", "%dkbit" % rate_kbit, "quantum", "1514")
    # The small packets' class stays under its own rate and so is always served first.
    run("tc", "-n", ns, "class", "add", "dev", dev, "parent", "1:1", "classid", "1:10", "htb",
        "rate", "%dkbit" % (rate_kbit // 10), "ceil", "%dkbit" % rate_kbit, "prio", "0", "quantum", "1514")
    run("tc", "-n", ns, "class", "add", "dev", dev, "parent", "1:1", "classid", "1:20", "htb",
        "rate", "%dkbit" % (rate_kbit - rate_kbit // 10), "ceil", "%dkbit" % rate_kbit, "prio", "1",
        "quantum", "1514")
    run("tc", "-n", ns, "qdisc", "add", "dev", dev, "parent", "1:10", "handle", "10:", "pfifo", "limit", "1000")
    run("tc", "-n", ns, "qdisc", "add", "dev", dev, "parent", "1:20", "handle", "20:", "bfifo",
        "limit", str(queue_bytes))
    # IP total length below 128: the top nine bits of the 16-bit length are zero.
    run("tc", "-n", ns, "filter", "add", "dev", dev, "parent", "1:", "protocol", "ip", "prio", "1", "u32",
        "match", "u16", "0x0000", "0xff80", "at", "2", "flowid", "1:10")


@contextlib.contextmanager
def bloat_lab(prefix, form, rate_kbit=20000):
    with cubic_allowed(), _bloat_lab(prefix, form, rate_kbit) as lab:
        yield lab


@contextlib.contextmanager
def _bloat_lab(prefix, form, rate_kbit):
    tag = "%04x" % (os.getpid() & 0xFFFF)
    lab = BloatLab()
    lab.client_ns, lab.router_ns, lab.server_ns = (prefix + s + tag for s in "CRS")
    with made_namespaces((lab.client_ns, lab.router_ns, lab.server_ns), "tarn-bloat-") as workdir:
        links = ((lab.client_ns, "c" + tag, CLIENT_ADDRESS, "rc" + tag, CLIENT_GATEWAY),
                 (lab.server_ns, "s" + tag, SERVER_ADDRESS, "rs" + tag, SERVER_GATEWAY))
        for ns, dev, address, router_dev, gateway in links:
            run("ip", "link", "add", dev, "netns", ns, "type", "veth", "peer", "name", router_dev,
                "netns", lab.router_ns)
            run("ip", "-n", ns, "addr", "add", address + "/30", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "route", "add", "default", "via", gateway)
            run("ip", "-n", lab.router_ns, "addr", "add", gateway + "/30", "dev", router_dev)
            run("ip", "-n", lab.router_ns, "link", "set", router_dev, "up")
            _shape(lab.router_ns, router_dev, form, rate_kbit)
            run("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.tcp_congestion_control=cubic")
        run("ip", "netns", "exec", lab.router_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        lab.wrapper = server_wrapper(workdir, lab.server_ns)
        yield lab
