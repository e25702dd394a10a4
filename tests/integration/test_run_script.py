"""run.sh starts the test server and the agent together and Ctrl-C stops both."""
import asyncio
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest
import websockets

SOURCE = os.environ.get("TARN_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
VERSION_REQUEST = "!!010100099999020000"
VERSION_HEAD = "%%010100099901020000"


def free_port(pair=False):
    """A free loopback port; with pair=True, one whose port + 2 is free too."""
    for _ in range(50):
        with socket.socket() as first:
            first.bind(("127.0.0.1", 0))
            port = first.getsockname()[1]
            if not pair:
                return port
            if port + 2 > 65535:
                continue
            with socket.socket() as second:
                try:
                    second.bind(("127.0.0.1", port + 2))
                except OSError:
                    continue
                return port
    raise RuntimeError("no free port")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie left for the reaper counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """The script's tarn processes (its waiting loop also runs short sleeps)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids = [int(p) for p in f.read().split()]
    except OSError:
        return []
    found = []
    for child in pids:
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().startswith("tarn"):
                    found.append(child)
        except OSError:
            pass
    return found


def test_run_script_serves_the_page_starts_the_agent_and_stops_both_on_ctrl_c():
    http_port, ws_port = free_port(), free_port(pair=True)
    with tempfile.TemporaryDirectory(prefix="tarn-run-") as run_dir:
        env = dict(os.environ,
                   TARN_RUN_HTTP_PORT=str(http_port), TARN_RUN_WS_PORT=str(ws_port),
                   TARN_RUN_DIR=run_dir, TARN_RUN_BUILD="0",
                   TARN_RUN_TESTSERVER_ARGS="--port-base 0")
        env.setdefault("TARN_BIN", os.path.join(SOURCE, "build", "tarn"))
        env.setdefault("TARN_TESTSERVER_BIN", os.path.join(SOURCE, "build", "tarn-testserver"))
        proc = subprocess.Popen(["bash", os.path.join(SOURCE, "run.sh")], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        kids = []
        try:
            page_url = None
            deadline = time.monotonic() + 60
            seen = []
            while time.monotonic() < deadline and page_url is None:
                line = proc.stdout.readline()
                if not line:
                    break
                seen.append(line)
                if "http://" in line:
                    page_url = line[line.index("http://"):].strip()
            assert page_url == "http://127.0.0.1:%d/vantor/index.html?port=%d" % (http_port, ws_port), seen
            kids = children(proc.pid)
            assert len(kids) == 2, kids

            with urllib.request.urlopen(page_url, timeout=10) as reply:
                assert reply.status == 200
                assert b"<html" in reply.read().lower()

            async def ask_version(origin):
                async with websockets.connect("ws://127.0.0.1:%d" % ws_port, open_timeout=10, origin=origin) as ws:
                    await ws.send(VERSION_REQUEST)
                    for _ in range(10):
                        message = await asyncio.wait_for(ws.recv(), 10)
                        if message.startswith(VERSION_HEAD):
                            return message
                    return None
            # The page it serves gets in, from either loopback name; other pages do not.
            for origin in ("http://127.0.0.1:%d" % http_port, "http://localhost:%d" % http_port):
                assert asyncio.run(ask_version(origin)) == VERSION_HEAD + "5.60"
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                asyncio.run(ask_version("http://127.0.0.1:%d" % (http_port + 1)))
            assert refused.value.status_code == 403

            # Logs go to the run directory, not the checkout.
            assert os.path.exists(os.path.join(run_dir, "log.txt"))

            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=20) == 0
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(alive(k) for k in kids):
                time.sleep(0.1)
            assert not any(alive(k) for k in kids)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            for k in kids:
                if alive(k):
                    os.kill(k, signal.SIGKILL)
            proc.stdout.close()


def test_run_script_rejects_a_bad_port():
    env = dict(os.environ, TARN_RUN_HTTP_PORT="80x", TARN_RUN_BUILD="0")
    result = subprocess.run(["bash", os.path.join(SOURCE, "run.sh")], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert "bad port" in result.stderr
