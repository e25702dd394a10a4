"""Starts the real tarn binary in a temporary directory on free ports.

Usage from a test module:

    from agent_fixture import agent, Agent, free_port_pair   # noqa: F401
"""
import contextlib
import os
import random
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

TARN_BIN = os.environ.get("TARN_BIN", "")

# A generated TLS identity, reused by later agents of this test run: creating
# an RSA key for every agent would only slow the suite down.
_identity_cache = {}


def _port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def ephemeral_low():
    """The low end of the kernel's ephemeral range."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port_pair(attempts=200):
    """A port p such that p and p + 2 are free on 127.0.0.1. It lies below the
    ephemeral range, where other tests' outgoing connections cannot take it
    between the pick and the agent's bind."""
    high = max(ephemeral_low(), 10003) - 3
    for _ in range(attempts):
        p = random.randint(10000, high)
        if _port_free(p) and _port_free(p + 2):
            return p
    raise RuntimeError("no free port pair")


class Agent:
    """One tarn process. stop() types 'q' and waits for a clean exit."""

    def __init__(self, port=None, args=None, env=None, workdir=None, nogui=False, fresh_identity=False):
        if not TARN_BIN:
            raise RuntimeError("TARN_BIN is not set")
        self.port = port if port is not None else free_port_pair()
        self.tls_port = self.port + 2
        self._tmp = None
        if workdir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="tarn-agent-")
            workdir = self._tmp.name
        self.workdir = workdir
        identity = os.path.join(workdir, "tarn-identity.pem")
        if not fresh_identity and "pem" in _identity_cache and not os.path.exists(identity):
            fd = os.open(identity, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as f:
                f.write(_identity_cache["pem"])
        self.args = [TARN_BIN, "-p%d" % self.port] + list(args or [])
        if nogui:
            self.args.append("nogui")
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.proc = None
        self._stdout = None
        self._stderr = None

    # -- process ---------------------------------------------------------
    def start(self, wait_ready=True, timeout=20):
        self._stdout = open(os.path.join(self.workdir, "stdout.txt"), "wb")
        self._stderr = open(os.path.join(self.workdir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(self.args, cwd=self.workdir, env=self.env, stdin=subprocess.PIPE,
                                     stdout=self._stdout, stderr=self._stderr)
        if wait_ready:
            self.wait_listening(timeout)
        return self

    def wait_listening(self, timeout=20):
        """Waits until every listener that will run accepts connections."""
        # The port line tells this process's log from one left by an earlier agent.
        self.wait_log("Starting Websocket Server on port %d\n" % self.tls_port, timeout)
        log = self.wait_log("StartSoftwareAgent\n", timeout)
        secure = "SSL Success\n" in log
        # "WebServer active" comes at bind, before listen: only this line means connectable.
        self.wait_log("HTTP server running OK\n", timeout, count=2 if secure else 1)
        if secure:
            self._remember_identity()
        return secure

    def _remember_identity(self):
        identity = self.path("tarn-identity.pem")
        if "pem" not in _identity_cache and os.path.exists(identity) and not self.env.get("TARN_TLS_CERT"):
            with open(identity, "rb") as f:
                _identity_cache["pem"] = f.read()

    def stop(self, timeout=30):
        """Quit through the console; returns the exit code (None if it had to be killed)."""
        if self.proc is None:
            return None
        code = self.proc.poll()
        if code is None:
            try:
                self.proc.stdin.write(b"q\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                code = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
                code = None
        self.close()
        return code

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.close()

    def close(self):
        if self.proc is not None and self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        for f in (self._stdout, self._stderr):
            if f is not None and not f.closed:
                f.close()

    def cleanup(self):
        self.kill()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    # -- files -----------------------------------------------------------
    def path(self, name):
        return os.path.join(self.workdir, name)

    def read(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read("log.txt")

    def stdout(self):
        return self.read("stdout.txt")

    def wait_stdout(self, text, timeout=15):
        """Waits until text occurs in the agent's standard output; returns it."""
        deadline = time.monotonic() + timeout
        while text not in self.stdout():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %r on stdout:\n%s" % (text, self.stdout()))
            time.sleep(0.05)
        return self.stdout()

    def wait_log(self, text, timeout=15, count=1):
        """Waits until text occurs count times in log.txt; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if log.count(text) >= count:
                return log
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("tarn exited (%s) before logging %r:\n%s%s" %
                                     (self.proc.returncode, text, log, self.read("stderr.txt")))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %r in log.txt:\n%s" % (text, log))
            time.sleep(0.05)

    # -- endpoints -------------------------------------------------------
    @property
    def ws_url(self):
        return "ws://127.0.0.1:%d" % self.port

    @property
    def wss_url(self):
        return "wss://127.0.0.1:%d" % self.tls_port

    def client_tls_context(self, verify=True):
        """A client context that trusts the agent's own certificate when verify is set."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if verify:
            ctx.load_verify_locations(self.path("tarn-identity.pem"))
            ctx.check_hostname = True
        else:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        return ctx


@contextlib.contextmanager
def running_agent(**kwargs):
    """An Agent(**kwargs), started; on leaving, it must quit with status 0."""
    a = Agent(**kwargs)
    try:
        a.start()
        yield a
        assert a.stop() == 0, a.read("stderr.txt")
    finally:
        a.cleanup()


@pytest.fixture
def agent():
    with running_agent() as a:
        yield a
