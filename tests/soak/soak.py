#!/usr/bin/python3
"""Soak run (on demand, not part of CI).

A thousand WebSocket clients send keep-alives and version checks while tests of
every type run at once, each type in a loop of its own: speed, efficiency,
capacity, voip (with SIP call-setup timing), route, firewall and dhcp, all
against tarn-testserver.

    /usr/bin/python3 tests/soak/soak.py [--minutes 10] [--clients 1000] [--build build]
                                        [--types speed,voip,...] [--no-lab]

Setting. Run as root, the soak builds a namespace lab and runs everything
inside it: the agent, the test server and the clients share the lab's loopback,
and a veth pair leads to a second namespace where dnsmasq answers the DHCP
test. The lab needs no free ports on the host and its traffic never leaves it.
Without root (or with --no-lab) it runs on the host's loopback: the DHCP test
is then not run, and the route test can only end with its no-privilege failure.

Checks, each printed with its figures:
- nothing crashes: the agent and the server are alive at the end and both
  exit with 0 when asked to quit;
- every client request gets its answer (requests counted against answers);
- every test ends with its report ids, after its results or after a failure
  message of the page's failure classes (counted per type); a test that never
  ends, or ends without either, is a fault, and so is a report the server did
  not store (report id -1);
- the agent's RSS is flat: after a warm-up of the first fifth of the run, the
  median RSS of the last tenth may exceed the median of the tenth right after
  the warm-up by at most 10 % + 4 MiB (one minute windows in a 10-minute run);
- the agent's open descriptors and threads return to their level before the
  first client within 60 s after the last client and test have gone.

Exit code 0 when every check passes. Ctrl-C or a failure still stops every
process and removes the lab."""
import argparse
import asyncio
import ctypes
import os
import random
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

import websockets  # noqa: E402

from firewall_page import free_ports  # noqa: E402
from server_fixture import TestServer  # noqa: E402

KEEPALIVE = "!!010100000008000000"
KEEPALIVE_REPLY = "%%010100110008020000"
VERSION = "!!010100099999020000"
VERSION_REPLY = "%%010100099901020000"
START_ACCEPTED = "%%0101000200"            # codes 200 and 201: the start page let the client in
RESULT = "%%010100010701020000"
FAILURE_HEADS = ("%%010100040001020000", "%%010100050001020000")
IDS_HEADS = ("%%020100012001020000", "%%030100012001020000")

LAB_DHCP_ADDRESS = "198.18.9.1"
LAB_AGENT_ADDRESS = "198.18.9.2"
CLONE_NEWNET = 0x40000000


def command(msg_type, field1="", field2=""):
    start1 = 20 if field1 else 0
    start2 = 20 + len(field1) if field2 else 0
    return "!!0101000000%s%03d%03d%s%s" % (msg_type, start1, start2, field1, field2)


# ---- the test types --------------------------------------------------------

class Kind:
    """One test type: its specification for run n, and how many report-id
    messages end one run (the two-way route test sends one per direction)."""

    def __init__(self, name, spec, ends=1, timeout=240, note=""):
        self.name, self.spec, self.ends, self.timeout, self.note = name, spec, ends, timeout, note


def kinds(firewall_port):
    p = firewall_port
    return [
        Kind("speed", lambda n: "testtype=speed&testtime=2000&rttnumtests1=1&rttnumtests2=1&numsockets=2"),
        Kind("efficiency", lambda n: "testtype=efficiency&testtime=2000&rttnumtests1=1&rttnumtests2=1&numsockets=1"),
        Kind("capacity", lambda n: "testtype=capacity&udppacketsize=500&udpinitialbandwidth=150"
                                   "&udpinitialubandwidth=150&udpmaxbandwidth=150&udpmaxubandwidth=150"
                                   "&confirmations=1&losswait=200"),
        # SIP over UDP and TCP in turn, each with REGISTER, INVITE, BYE and the ALG check.
        Kind("voip", lambda n: "testtype=voip&rttnumtests=2&bytesperpacket=160&simulationseconds=3"
                               "&packetspersecond=20&discardms=100&lines=1&siptests=RIBF&siptype="
                               + ("udp" if n % 2 == 0 else "tcp")),
        Kind("route", lambda n: "testtype=route&pingsperhop=2&pingtimeout=2000&nodetimeout=200&nullhop=2", ends=2),
        Kind("firewall", lambda n: "testtype=firewall&testports=%d/%d/tcp/2+%d/%d/tcp/1+%d/%d/udp/2/x/1500"
                                   "+%d/%d/udp/1" % (p, p + 1, p + 3, p + 3, p, p + 1, p + 3, p + 3)),
        Kind("dhcp", lambda n: "testtype=dhcp&options=1+3+6&retry=1&timeo=4"),
    ]


class Tally:
    def __init__(self):
        self.started = 0
        self.results = 0          # ended with results and no failure message
        self.failures = {}        # failure text -> count (ended with a failure message)
        self.no_end = []          # never sent its report ids, or ended without results or failure
        self.errors = []          # the page connection itself failed
        self.unstored = 0         # report ids "-1": the server did not store the report
        self.unstored_runs = []
        self.unstored_messages = []

    def ended(self):
        return self.results + sum(self.failures.values())


async def one_test(port, hp, kind, n, tally):
    spec = kind.spec(n) + "&sid=soak-%s-%d&testto=%s" % (kind.name, n, hp)
    tally.started += 1
    messages = []
    try:
        async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=60, max_size=None,
                                      ping_interval=None, close_timeout=5) as ws:
            await ws.send(command("10", hp, "/start?x=1&dh=" + hp))
            for _ in range(20):
                reply = await asyncio.wait_for(ws.recv(), 60)
                if reply.startswith(START_ACCEPTED):
                    break
            else:
                raise RuntimeError("start page not accepted")
            await ws.send(command("12", "", spec))
            loop = asyncio.get_running_loop()
            deadline = loop.time() + kind.timeout
            ends = 0
            while ends < kind.ends:
                message = await asyncio.wait_for(ws.recv(), max(1, deadline - loop.time()))
                messages.append(message)
                if message.startswith(IDS_HEADS):
                    ends += 1
    except asyncio.TimeoutError:
        tally.no_end.append("%s #%d: no report ids after %d messages, last %r" %
                            (kind.name, n, len(messages), messages[-1][:80] if messages else None))
        return
    except Exception as error:  # noqa: BLE001 - every failure counts against the run
        tally.errors.append("%s #%d: %r" % (kind.name, n, error))
        return
    failures = [m[20:] for m in messages if m.startswith(FAILURE_HEADS)]
    ids = [urllib.parse.parse_qs(m[20:].lstrip("&")).get("repid", ["?"])[0] for m in messages
           if m.startswith(IDS_HEADS)]
    if "-1" in ids:
        tally.unstored += 1
        tally.unstored_runs.append("%s #%d" % (kind.name, n))
        tally.unstored_messages.append(messages)
    if failures:
        text = failures[0][:90]
        tally.failures[text] = tally.failures.get(text, 0) + 1
    elif any(m.startswith(RESULT) for m in messages):
        tally.results += 1
    else:
        tally.no_end.append("%s #%d: report ids without results or failure" % (kind.name, n))


async def run_kind(port, hp, kind, tally, deadline):
    """One type's tests one after the other until the deadline."""
    loop = asyncio.get_running_loop()
    n = 0
    await asyncio.sleep(random.uniform(0, 3))
    while loop.time() < deadline:
        await one_test(port, hp, kind, n, tally)
        n += 1
        await asyncio.sleep(random.uniform(0.5, 2))


# ---- the chatty clients ----------------------------------------------------

class Chatter:
    def __init__(self):
        self.connected = 0
        self.sent = 0
        self.answered = 0
        self.missing = 0
        self.errors = []


async def chatter(port, stats, deadline, rate):
    """One client: keep-alive and version check in turn, each answered before the next."""
    try:
        async with websockets.connect("ws://127.0.0.1:%d" % port, open_timeout=60, ping_interval=None,
                                      close_timeout=5) as ws:
            stats.connected += 1
            loop = asyncio.get_running_loop()
            while loop.time() < deadline:
                for request, reply in ((KEEPALIVE, KEEPALIVE_REPLY), (VERSION, VERSION_REPLY)):
                    stats.sent += 1
                    await ws.send(request)
                    try:
                        answer = await asyncio.wait_for(ws.recv(), 30)
                    except asyncio.TimeoutError:
                        stats.missing += 1
                        continue
                    if answer.startswith(reply):
                        stats.answered += 1
                    else:
                        stats.errors.append("unexpected %r" % answer[:40])
                await asyncio.sleep(random.uniform(0.5, 1.5) / rate)
    except Exception as error:  # noqa: BLE001
        stats.errors.append("client: %r" % error)


# ---- the agent's figures ---------------------------------------------------

def proc_status(pid):
    """(RSS kB, threads) of a process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def fd_targets(pid):
    targets = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return targets


def figures(pid):
    rss, threads = proc_status(pid)
    return {"rss": rss, "threads": threads, "fds": len(fd_targets(pid))}


def rss_verdict(samples, seconds):
    """(first window median, last window median, flat?) of (t, rss) samples."""
    warm, window = seconds * 0.2, min(60.0, seconds * 0.1)
    first = [kb for t, kb in samples if warm <= t < warm + window]
    last = [kb for t, kb in samples if t >= seconds - window]
    if not first or not last:
        return None, None, False
    a, b = statistics.median(first), statistics.median(last)
    return a, b, b <= a * 1.10 + 4096


# ---- the namespace lab -----------------------------------------------------

def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


class Lab:
    """The agent's namespace and a DHCP server's namespace joined by a veth pair;
    the process itself moves into the agent's namespace with enter()."""

    def __init__(self, workdir):
        tag = "%04x" % (os.getpid() & 0xFFFF)
        self.agent_ns, self.dhcp_ns = "tskA" + tag, "tskD" + tag
        self.agent_dev, self.dhcp_dev = "tka" + tag, "tkd" + tag
        self.workdir = workdir
        self.created = []
        self.dnsmasq = None
        self.dnsmasq_log = os.path.join(workdir, "dnsmasq.log")
        self.home = None
        self.libc = ctypes.CDLL(None, use_errno=True)

    def up(self):
        for ns in (self.agent_ns, self.dhcp_ns):
            run("ip", "netns", "add", ns)
            self.created.append(ns)
        run("ip", "link", "add", self.agent_dev, "netns", self.agent_ns, "type", "veth", "peer", "name",
            self.dhcp_dev, "netns", self.dhcp_ns)
        for ns, dev, address in ((self.agent_ns, self.agent_dev, LAB_AGENT_ADDRESS),
                                 (self.dhcp_ns, self.dhcp_dev, LAB_DHCP_ADDRESS)):
            run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
            run("ip", "-n", ns, "link", "set", dev, "up")
            run("ip", "-n", ns, "link", "set", "lo", "up")
        # The DHCP discover leaves by the default route, as on a real client.
        run("ip", "-n", self.agent_ns, "route", "add", "default", "via", LAB_DHCP_ADDRESS)
        prefix = LAB_DHCP_ADDRESS.rsplit(".", 1)[0]
        self._log = open(self.dnsmasq_log, "wb")
        self.dnsmasq = subprocess.Popen(
            ["ip", "netns", "exec", self.dhcp_ns, "dnsmasq", "--conf-file=/dev/null", "--no-daemon", "--port=0",
             "--no-ping", "--user=root", "--group=root", "--log-facility=-",
             "--pid-file=" + os.path.join(self.workdir, "dnsmasq.pid"),
             "--dhcp-leasefile=" + os.path.join(self.workdir, "leases"),
             "--interface=" + self.dhcp_dev, "--bind-interfaces",
             "--dhcp-range=%s.100,%s.150,255.255.255.0,1h" % (prefix, prefix),
             "--dhcp-option=3," + LAB_DHCP_ADDRESS, "--dhcp-option=6," + LAB_DHCP_ADDRESS],
            stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while b"DHCP, IP range" not in open(self.dnsmasq_log, "rb").read():
            if self.dnsmasq.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dnsmasq did not start: " + open(self.dnsmasq_log, "rb").read().decode())
            time.sleep(0.05)

    def _setns(self, fd):
        if self.libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")

    def enter(self):
        # Only the calling thread moves: this runs before any other thread exists,
        # and children and later threads inherit the namespace.
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.agent_ns, os.O_RDONLY)
        try:
            self._setns(target)
        finally:
            os.close(target)

    def down(self):
        if self.dnsmasq is not None:
            if self.dnsmasq.poll() is None:
                self.dnsmasq.terminate()
                try:
                    self.dnsmasq.wait(10)
                except subprocess.TimeoutExpired:
                    self.dnsmasq.kill()
                    self.dnsmasq.wait(5)
            self._log.close()
        if self.home is not None:
            self._setns(self.home)
            os.close(self.home)
            self.home = None
        for ns in reversed(self.created):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=30)
        self.created = []


def free_pair():
    for _ in range(200):
        port = free_ports(1)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port + 2))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port pair")


# ---- the run ---------------------------------------------------------------

async def soak(args, agent_pid, port, server, chosen):
    stats = Chatter()
    tallies = {kind.name: Tally() for kind in chosen}
    loop = asyncio.get_running_loop()
    start = loop.time()
    seconds = args.minutes * 60
    deadline = start + seconds
    clients = []
    for i in range(args.clients):
        clients.append(asyncio.ensure_future(chatter(port, stats, deadline, args.rate)))
        if i % 50 == 49:
            await asyncio.sleep(0.2)  # the listener accepts at its own pace
    testers = [asyncio.ensure_future(run_kind(port, server.host_port, kind, tallies[kind.name], deadline))
               for kind in chosen]
    samples = []
    next_line = start
    while loop.time() < deadline:
        await asyncio.sleep(min(2, max(0.1, deadline - loop.time())))
        if not os.path.exists("/proc/%d" % agent_pid):
            stats.errors.append("agent exited")
            break
        now = loop.time()
        sample = figures(agent_pid)
        samples.append((now - start, sample["rss"]))
        if now >= next_line or now >= deadline:
            next_line = now + 30
            print("t=%4.0fs rss=%6d kB fds=%5d threads=%5d clients=%d requests=%d answered=%d tests=%s" %
                  (now - start, sample["rss"], sample["fds"], sample["threads"], stats.connected, stats.sent,
                   stats.answered, " ".join("%s:%d" % (k, t.ended()) for k, t in tallies.items())), flush=True)
    print("deadline reached: waiting for the clients and the running tests", flush=True)
    await asyncio.wait_for(asyncio.gather(*clients, *testers, return_exceptions=True), 300)
    return stats, tallies, samples


def wait_listening(agent, log_path, seconds=60):
    """Waits until every listener that will run accepts: the level before the
    clients is only meaningful once the TLS identity is made and both listen."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if agent.poll() is not None:
            raise RuntimeError("tarn exited with %s at start" % agent.returncode)
        try:
            with open(log_path, "rb") as f:
                log = f.read().decode("latin-1")
        except FileNotFoundError:
            log = ""
        if "StartSoftwareAgent\n" in log:
            secure = "SSL Success\n" in log
            if log.count("HTTP server running OK\n") >= (2 if secure else 1):
                time.sleep(1)
                return
        time.sleep(0.1)
    raise RuntimeError("tarn did not start listening")


def wait_for_level(pid, base, seconds=60):
    """Polls until fds and threads are back at the base level; returns the last figures."""
    deadline = time.monotonic() + seconds
    while True:
        now = figures(pid)
        if (now["fds"] <= base["fds"] and now["threads"] <= base["threads"]) or time.monotonic() > deadline:
            return now
        time.sleep(1)


def stop_process(proc, quit_text=None, timeout=30):
    """Asks for a clean exit (console 'q') and returns the exit code, None if it had to be killed."""
    if proc.poll() is not None:
        return proc.returncode
    if quit_text is not None:
        try:
            proc.stdin.write(quit_text)
            proc.stdin.flush()
        except OSError:
            pass
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait(10)
    return None


def interrupt(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=2.0, help="request pairs per second per client")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--types", default="speed,efficiency,capacity,voip,route,firewall,dhcp")
    parser.add_argument("--no-lab", action="store_true", help="run on the host loopback even as root")
    parser.add_argument("--keep", action="store_true", help="keep the working directory (logs, reports) for a look")
    args = parser.parse_args()
    args.minutes = max(0.5, min(args.minutes, 10))
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGINT, interrupt)   # also when started with SIGINT ignored
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * args.clients + 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, want)), hard))

    build = os.path.abspath(args.build)
    os.environ.setdefault("TARN_TESTSERVER_BIN", os.path.join(build, "tarn-testserver"))
    root = os.geteuid() == 0
    use_lab = root and not args.no_lab
    notes = []
    wanted = [t for t in args.types.split(",") if t]
    if "dhcp" in wanted and not use_lab:
        wanted.remove("dhcp")
        notes.append("dhcp: NOT RUN - it needs the namespace lab (root) with dnsmasq")
    if "route" in wanted and not root:
        notes.append("route: runs without root, so the agent has no raw ICMP socket; "
                     "expect every run to end with the -6 failure")

    workdir = tempfile.TemporaryDirectory(prefix="tarn-soak-")
    if args.keep:
        workdir = argparse.Namespace(name=tempfile.mkdtemp(prefix="tarn-soak-"))
    lab = Lab(workdir.name) if use_lab else None
    agent = server = None
    outcome = None
    agent_code = server_code = None
    try:
        if lab:
            lab.up()
            lab.enter()
            print("lab: agent namespace %s, dnsmasq in %s on %s" % (lab.agent_ns, lab.dhcp_ns, LAB_DHCP_ADDRESS))
        port = free_pair()
        firewall_port = free_ports(4)
        chosen = [k for k in kinds(firewall_port) if k.name in wanted]
        for note in notes:
            print("note: " + note)

        def raise_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))

        agent_dir = os.path.join(workdir.name, "agent")
        os.mkdir(agent_dir)
        agent = subprocess.Popen([os.path.join(build, "tarn"), "-p%d" % port], cwd=agent_dir,
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=raise_limit)
        server = TestServer("--firewall-ports", "%d-%d" % (firewall_port, firewall_port + 2),
                            workdir=os.path.join(workdir.name, "server"))
        os.mkdir(server.workdir)
        server.start()
        wait_listening(agent, os.path.join(agent_dir, "log.txt"))
        base = figures(agent.pid)
        print("agent before the clients: rss=%d kB fds=%d threads=%d" % (base["rss"], base["fds"], base["threads"]))
        stats, tallies, samples = asyncio.run(soak(args, agent.pid, port, server, chosen))
        alive = agent.poll() is None
        end = wait_for_level(agent.pid, base) if alive else None
        outcome = (stats, tallies, samples, alive, base, end)
        if not alive or end["fds"] > base["fds"]:
            print("agent descriptors at the end:", sorted(fd_targets(agent.pid)) if alive else "-")
    except KeyboardInterrupt:
        print("interrupted: cleaning up", flush=True)
    finally:
        if agent is not None:
            agent_code = stop_process(agent, b"q\n")
        if server is not None:
            server_code = server.stop()
        if lab:
            lab.down()
        if args.keep:
            print("kept: " + workdir.name)
            if outcome is not None:
                with open(os.path.join(workdir.name, "unstored.txt"), "w") as f:
                    for tally in outcome[1].values():
                        for messages in tally.unstored_messages:
                            f.write("\n".join(messages) + "\n==========\n")
        else:
            workdir.cleanup()
    if outcome is None:
        return 2

    stats, tallies, samples, alive, base, end = outcome
    problems = []
    if not alive:
        problems.append("agent died")
    if agent_code != 0:
        problems.append("agent exit code %s on quit" % agent_code)
    if server_code != 0:
        problems.append("test server exit code %s" % server_code)
    if stats.connected != args.clients:
        problems.append("%d of %d clients connected" % (stats.connected, args.clients))
    if stats.missing or stats.answered != stats.sent:
        problems.append("%d of %d requests unanswered" % (stats.sent - stats.answered, stats.sent))
    if stats.errors:
        problems.append("%d client errors, first: %s" % (len(stats.errors), stats.errors[0]))
    print("clients: %d connected, %d requests, %d answers, %d missing" %
          (stats.connected, stats.sent, stats.answered, stats.missing))
    for name, tally in tallies.items():
        print("%-10s started %3d  results %3d  failures %3d  no end %d  errors %d  unstored reports %d" %
              (name, tally.started, tally.results, sum(tally.failures.values()), len(tally.no_end),
               len(tally.errors), tally.unstored))
        if tally.unstored_runs:
            print("           unstored: " + ", ".join(tally.unstored_runs[:10]))
        for text, count in sorted(tally.failures.items()):
            print("           %3d x %s" % (count, text))
        if tally.no_end or tally.errors:
            problems.append("%s: %s" % (name, (tally.no_end + tally.errors)[0]))
        if tally.unstored:
            problems.append("%s: %d reports not stored by the server" % (name, tally.unstored))
        if tally.ended() == 0:
            problems.append("%s: no test ended" % name)
    for note in notes:
        print("note: " + note)
    first, last, flat = rss_verdict(samples, args.minutes * 60)
    peak = max((kb for _, kb in samples), default=0)
    print("rss: before %d kB, first window median %s kB, last window median %s kB, peak %d kB" %
          (base["rss"], first, last, peak))
    if not flat:
        problems.append("RSS not flat: %s kB -> %s kB" % (first, last))
    if end is not None:
        print("fds: %d before, %d at the end; threads: %d before, %d at the end" %
              (base["fds"], end["fds"], base["threads"], end["threads"]))
        if end["fds"] > base["fds"] or end["threads"] > base["threads"]:
            problems.append("descriptors or threads not back: fds %d -> %d, threads %d -> %d" %
                            (base["fds"], end["fds"], base["threads"], end["threads"]))
    print("soak: " + ("PASS" if not problems else "FAIL: " + "; ".join(problems)))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
