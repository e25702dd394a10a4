"""A real PostgreSQL server for the report store tests: a new cluster in a
temporary folder, listening on a free loopback port, run as an unprivileged
user when the tests run as root. Without the server binaries the tests that
ask for it are skipped, saying why."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest


def server_bin_dir():
    for candidate in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(candidate, "initdb")) and os.path.exists(os.path.join(candidate, "pg_ctl")):
            return candidate
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="tarn-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.user = None
        self.databases = 0
        if os.geteuid() == 0:
            # The server refuses to run as root.
            self.user = pwd.getpwnam("nobody")
            os.chmod(self.dir, 0o755)
            os.chown(self.dir, self.user.pw_uid, self.user.pw_gid)

    def _run(self, *command, timeout=60):
        def demote():
            if self.user:
                os.setgid(self.user.pw_gid)
                os.setuid(self.user.pw_uid)
        return subprocess.run(command, cwd=self.dir, capture_output=True, timeout=timeout, check=True,
                              preexec_fn=demote, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})

    def start(self):
        self._run(os.path.join(self.bin_dir, "initdb"), "-D", self.data, "-U", "tarn", "--auth=trust",
                  "-E", "UTF8", "--no-sync")
        options = "-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s -c fsync=off" % (
            self.port, self.dir)
        self._run(os.path.join(self.bin_dir, "pg_ctl"), "-D", self.data, "-o", options, "-l",
                  os.path.join(self.dir, "log"), "-w", "-t", "60", "start", timeout=90)
        return self

    def uri(self, database="postgres"):
        return "postgresql://tarn@127.0.0.1:%d/%s" % (self.port, database)

    def psql(self, sql, database="postgres"):
        return self._run(os.path.join(self.bin_dir, "psql"), "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                         self.uri(database), "-c", sql).stdout.decode()

    def new_database(self):
        """A URI of a new, empty database."""
        self.databases += 1
        name = "store%d" % self.databases
        self.psql("CREATE DATABASE %s" % name)
        return self.uri(name)

    def stop(self):
        try:
            self._run(os.path.join(self.bin_dir, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop",
                      timeout=60)
        except (subprocess.SubprocessError, OSError):
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def postgres_server():
    bin_dir = server_bin_dir()
    if not bin_dir:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl) are not installed; install the postgresql package")
    server = PostgresServer(bin_dir)
    try:
        server.start()
    except (subprocess.SubprocessError, OSError) as error:
        server.stop()
        detail = getattr(error, "stderr", b"") or b""
        pytest.fail("PostgreSQL did not start: %s %s" % (error, detail.decode(errors="replace")))
    yield server
    server.stop()
