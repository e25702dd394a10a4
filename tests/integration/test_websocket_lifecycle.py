# labels: threaded
"""Start-up, console and shutdown of the real agent."""
import os
import socket
import subprocess
import time

import pytest

from agent_fixture import TARN_BIN, Agent, free_port_pair
from ws_raw import RawClient, client_frame


@pytest.fixture
def make_agent():
    made = []

    def make(**kw):
        a = Agent(**kw)
        made.append(a)
        return a

    yield make
    for a in made:
        a.cleanup()


def test_start_up_logs_and_quit_from_the_console(make_agent):
    a = make_agent()
    with open(a.path("log.txt"), "w") as f:
        f.write("left over from an earlier run\n")
    a.start()
    log = a.wait_log("Tarn Version 5.60\n")
    assert "left over" not in log, "the log starts afresh with each process"
    order = ["Starting Websocket Server on port %d\n" % a.port,
             "Starting Websocket Server on port %d\n" % a.tls_port,
             "StartSoftwareAgent\n", "Tarn Version 5.60\n"]
    positions = [log.index(line) for line in order]
    assert positions == sorted(positions)
    # The command list follows a one-second pause; a busy machine may add to it.
    commands = "\nCommands:\n q = quit\n s = support\n b = bind error help\n"
    deadline = time.monotonic() + 15
    while commands not in a.stdout() and time.monotonic() < deadline:
        time.sleep(0.1)
    out = a.stdout()
    # The console names both addresses, each once, before the command list.
    listening = ["Listening on ws://127.0.0.1:%d\n" % a.port, "Listening on wss://127.0.0.1:%d\n" % a.tls_port]
    assert [out.count(line) for line in listening] == [1, 1], out
    assert max(out.index(line) for line in listening) < out.index(commands)
    assert "Cannot listen" not in out

    # Other keys do nothing; '?' shows the usage; 'q' quits even with a client connected.
    c = RawClient(a.port)
    c.upgrade()
    a.proc.stdin.write(b"xsb?\n")
    a.proc.stdin.flush()
    deadline = time.monotonic() + 10
    while "Tarn V5.60\nOptions:" not in a.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "Tarn V5.60\nOptions:\n       -p = Sets Websocket server port (default=%d)\n" % a.port in a.stdout()
    assert a.proc.poll() is None
    started = time.monotonic()
    assert a.stop() == 0
    assert time.monotonic() - started < 10
    assert c.wait_closed()
    c.close()
    # The open session is destroyed as part of the shutdown.
    tail = a.log().split("StopSoftwareAgent\n", 1)[1]
    assert "Destroying HttpServerSession on socket" in tail


def test_port_busy_at_start_is_retried_until_it_frees(make_agent):
    port = free_port_pair()
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen(1)
    a = make_agent(port=port)
    busy = "Cannot listen on 127.0.0.1:%d [Address already in use]; retrying every second\n" % port
    listening = "Listening on ws://127.0.0.1:%d\n" % port
    try:
        a.start(wait_ready=False)
        log = a.wait_log("Webserver: bind failed on port %d [Address already in use]\n" % port, count=3)
        assert "WebServer active on port %d\n" % port not in log
        # The console says it once, not once per retry, and names no address yet.
        out = a.wait_stdout("Listening on wss://127.0.0.1:%d\n" % a.tls_port)
        assert out.count(busy) == 1, out
        assert listening not in out
    finally:
        holder.close()
    a.wait_log("WebServer active on port %d\n" % port)
    a.wait_listening()
    out = a.wait_stdout(listening)
    assert out.count(busy) == 1 and out.index(busy) < out.index(listening), out
    c = RawClient(port)
    try:
        c.upgrade()
        c.send(client_frame(8, b""))
        assert c.read_frame()[:3] == (True, 8, b"")
    finally:
        c.close()
    assert a.stop() == 0


def test_end_of_input_is_not_a_quit_command(make_agent):
    a = make_agent()
    a.start()
    a.proc.stdin.close()
    time.sleep(1.5)
    assert a.proc.poll() is None
    c = RawClient(a.port)
    try:
        c.upgrade()
    finally:
        c.close()
    a.kill()


def test_background_mode_never_reads_the_console(make_agent):
    a = make_agent(nogui=True)
    a.start()
    a.proc.stdin.write(b"q\n")
    a.proc.stdin.flush()
    time.sleep(1.5)
    assert a.proc.poll() is None
    assert "Commands:" not in a.stdout()
    a.kill()


@pytest.mark.parametrize("word", ["a?b", "?"])
def test_question_mark_prints_usage_and_exits(tmp_path, word):
    out = subprocess.run([TARN_BIN, "-p40000", word, "nogui"], cwd=tmp_path, capture_output=True, timeout=20)
    assert out.returncode == 0
    assert out.stdout.decode() == "Tarn V5.60\nOptions:\n       -p = Sets Websocket server port (default=40000)\n"
    assert not os.path.exists(tmp_path / "log.txt")
