"""Start the real tarn-testserver for a test.

    from server_fixture import TestServer, testserver   # fixture + class

    def test_x(testserver):                  # default server on free ports
        status, body = testserver.get("/vantor/VantorServer/mss")

    with TestServer("--ticket-delay", "2500") as srv:   # custom options
        srv.ports["mss.download.port"], srv.http_port, srv.reports()

Every server runs in its own temporary working directory with its own
database, binds 127.0.0.1 only, picks free ports for HTTP and every responder
(--port-base 0), and is stopped (and killed if need be) on exit.
"""

import base64
import http.client
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse

import pytest

READY_PREFIX = "tarn-testserver ready "


def built_binary(variable, name):
    """The binary that CTest names in the variable, else the one in the source tree's build directory."""
    binary = os.environ.get(variable)
    if binary:
        return binary
    source = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    return os.path.join(source, "build", name)


def server_binary():
    return built_binary("TARN_TESTSERVER_BIN", "tarn-testserver")


def sanitizer_build(variable="TARN_TESTSERVER_BIN", name="tarn-testserver"):
    """Whether the named binary was built with AddressSanitizer or ThreadSanitizer."""
    binary = built_binary(variable, name)
    if not os.path.exists(binary):
        return False
    with open(binary, "rb") as f:
        content = f.read()
    return b"libasan.so" in content or b"libtsan.so" in content


def web_root():
    source = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
    return os.path.join(source, "web")


class TestServer:
    __test__ = False  # not a test class for pytest

    def __init__(self, *args, root=None, env=None, workdir=None, ready_timeout=30.0, test_controls=True):
        self.args = list(args) + (["--test-controls"] if test_controls else [])
        self.root = root
        self.env = env
        self.ready_timeout = ready_timeout
        self._own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="tarn-testserver-")
        self.db = os.path.join(self.workdir, "reports.db")
        self.log_path = os.path.join(self.workdir, "testserver.err")
        self.process = None
        self.address = "127.0.0.1"
        self.http_port = None
        self.ports = {}
        self.ready = None
        self.returncode = None
        self.last_stderr = ""

    # ---------------------------------------------------------------- lifecycle
    def start(self):
        self.launch()
        return self.await_ready()

    def launch(self):
        """Starts the process without waiting for it (await_ready does)."""
        command = [server_binary(), "--listen", "127.0.0.1:0", "--port-base", "0",
                   "--db", self.db, "--root", self.root or web_root(), "--exit-with-parent"]
        command += self.args
        environment = dict(os.environ)
        environment.update(self.env or {})
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(command, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self._log, env=environment)

    def await_ready(self):
        try:
            line = self._read_ready_line()
        except Exception:
            self.stop()
            raise
        self.ready = json.loads(line[len(READY_PREFIX):])
        self.address = self.ready["address"]
        self.http_port = self.ready["http"]
        self.ports = dict(self.ready["ports"])
        return self

    def _read_ready_line(self):
        deadline = time.monotonic() + self.ready_timeout
        buffered = b""
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if readable:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                buffered += chunk
                for line in buffered.decode(errors="replace").splitlines():
                    if line.startswith(READY_PREFIX):
                        return line
            elif self.process.poll() is not None:
                break
        raise RuntimeError("tarn-testserver did not get ready (exit %s): %s\n%s" %
                           (self.process.poll(), buffered.decode(errors="replace"), self.stderr_text()))

    def stop(self):
        """Stops the server; returns its exit code (None when it never ran)."""
        stderr = ""
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(timeout=10)
            self.process.stdout.close()
            self._log.close()
            self.returncode = self.process.returncode
            self.process = None
            stderr = self.stderr_text()
        if self._own_workdir and os.environ.get("TARN_KEEP_TMP") != "1":
            shutil.rmtree(self.workdir, ignore_errors=True)
        self.last_stderr = stderr
        return self.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        code = self.stop()
        # A sanitizer report or a crash at shutdown fails the test that ran it.
        if exc_type is None and code not in (None, 0):
            raise AssertionError("tarn-testserver exited with %s:\n%s" % (code, self.last_stderr[-4000:]))

    def stderr_text(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read().decode(errors="replace")
        except OSError:
            return ""

    # ---------------------------------------------------------------- clients
    @property
    def host_port(self):
        """The "host:port" text the agent takes as its test server."""
        return "%s:%d" % (self.address, self.http_port)

    def url(self, path):
        return "http://%s%s" % (self.host_port, path if path.startswith("/") else "/" + path)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a fresh connection: (status, headers dict, body bytes)."""
        connection = http.client.HTTPConnection(self.address, self.http_port, timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def get(self, path, **kw):
        status, _, body = self.request("GET", path, **kw)
        return status, body

    def post(self, path, body, **kw):
        status, _, reply = self.request("POST", path, body=body, **kw)
        return status, reply

    def control(self, **settings):
        """Run-time switches, e.g. control(ticket_delay=2500, ticket_busy=1)
        or control(force="/vantor/VantorServer/rtapass", status=404)."""
        query = urllib.parse.urlencode({k.replace("_", "-"): v for k, v in settings.items()})
        status, body = self.post("/tarnserver/control?" + query, b"")
        assert status == 200, body
        return body

    def reports(self, via_http=False):
        """Stored reports, each a dict with "mssid", "testid", "plugin", "sid",
        "peer", "path" and "body" as the exact bytes received."""
        if via_http:
            status, text = self.get("/tarnserver/reports")
            assert status == 200, text
        else:
            text = subprocess.run([server_binary(), "--db", self.db, "--list-reports"], cwd=self.workdir,
                                  check=True, capture_output=True, timeout=30).stdout
        reports = json.loads(text)
        for report in reports:
            report["body"] = base64.b64decode(report.pop("body_base64"))
        return reports


@pytest.fixture
def testserver():
    with TestServer() as server:
        yield server
