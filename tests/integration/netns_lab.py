"""Two network namespaces joined by a veth pair, each end shaped by tbf, and
tarn-testserver started inside the server namespace through a wrapper.

    with veth_lab("tspd", server_rate_kbit, client_rate_kbit, burst="32kb", latency="50ms") as lab:
        lab.server_ns, lab.client_ns, lab.wrapper

Names carry the pid so that labs of several runs can coexist; everything is
removed on exit, also after a failure."""
import contextlib
import os
import subprocess
import tempfile

from server_fixture import server_binary

SERVER_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Lab:
    pass


def server_wrapper(workdir, ns):
    """A script that runs tarn-testserver inside ns, for TARN_TESTSERVER_BIN."""
    path = os.path.join(workdir, "testserver-in-ns")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec ip netns exec %s %s \"$@\"\n" % (ns, server_binary()))
    os.chmod(path, 0o755)
    return path


@contextlib.contextmanager
def made_namespaces(names, workdir_prefix):
    """Creates the namespaces (loopback up) and a work folder; removes them all on exit."""
    created = []
    workdir = tempfile.mkdtemp(prefix=workdir_prefix)
    try:
        for ns in names:
            run("ip", "netns", "add", ns)
            created.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        yield workdir
    finally:
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


@contextlib.contextmanager
def veth_lab(prefix, server_rate_kbit, client_rate_kbit, burst="4kb", latency="30ms"):
    tag = "%04x" % (os.getpid() & 0xFFFF)
    lab = Lab()
    lab.server_ns, lab.client_ns = prefix + "S" + tag, prefix + "C" + tag
    server_dev, client_dev = prefix[:3] + "s" + tag, prefix[:3] + "c" + tag
    created = []
    workdir = tempfile.mkdtemp(prefix="tarn-lab-")
    try:
        for ns in (lab.server_ns, lab.client_ns):
            run("ip", "netns", "add", ns)
            created.append(ns)
        run("ip", "link", "add", server_dev, "netns", lab.server_ns, "type", "veth", "peer", "name", client_dev,
            "netns", lab.client_ns)
        for ns, dev, address, rate in ((lab.server_ns, server_dev, SERVER_ADDRESS, server_rate_kbit),
                                       (lab.client_ns, client_dev, CLIENT_ADDRESS, client_rate_kbit)):
            run("ip", "-n", ns, "addr", "add", address + "/30", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("tc", "-n", ns, "qdisc", "add", "dev", dev, "root", "tbf", "rate", "%dkbit" % rate,
                "burst", burst, "latency", latency)
        lab.wrapper = server_wrapper(workdir, lab.server_ns)
        yield lab
    finally:
        for ns in reversed(created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        subprocess.run(["rm", "-rf", workdir], timeout=30)


ALLOWED_CC = "/proc/sys/net/ipv4/tcp_allowed_congestion_control"


@contextlib.contextmanager
def cubic_allowed():
    """A namespace may pick only the congestion controls the host allows: cubic
    is added for the lab's life when the host's list lacks it."""
    with open(ALLOWED_CC) as f:
        before = f.read().split()
    if "cubic" in before:
        yield
        return
    with open(ALLOWED_CC, "w") as f:
        f.write(" ".join(before + ["cubic"]))
    try:
        yield
    finally:
        with open(ALLOWED_CC, "w") as f:
            f.write(" ".join(before))
