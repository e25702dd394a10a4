# labels: threaded
"""Managed mode end to end: the agent's updater asks tarn-testserver (as the
update server) for the version file, the page client's version check offers
the update, and the update request downloads the program as "appupdate"."""

import asyncio
import os
import socket
import stat
import tempfile
import time

import pytest

from agent_fixture import Agent
from control_client import Client, run
from server_fixture import TestServer

VERSION_REPLY = "%%030100024901020000" + "5.60"
OPTIONAL = ("%%010100025001020000There is an update for the test environment available. "
            "Would you like to update?")
NOT_COMPATIBLE = ("%%010100055101020112An update to the test environment is necessary. The version on the "
                  "server is not compatible.http://127.0.0.1:9/tarn/support/tarnupdatenotcompatible.html")
REQUIRED = ("%%010100055101020093An update to the test environment is required. Click here for information"
            "http://127.0.0.1:9/tarn/support/soupdate.html")
UPDATE_ACK = "%%010100025201000000"


def app_name():
    """The name the agent asks for: its program file without directory or extension."""
    return os.path.splitext(os.path.basename(os.environ.get("TARN_BIN", "tarn")))[0]


def make_updates(root, version_file, program):
    folder = os.path.join(root, app_name(), "linux")
    os.makedirs(folder)
    with open(os.path.join(folder, "version.txt"), "w") as f:
        f.write(version_file)
    with open(os.path.join(folder, "application"), "wb") as f:
        f.write(program)


def managed_agent(update_server):
    return Agent(args=["managed"], env={"TARN_UPDATE_SERVER": update_server, "TARN_WEB_HOST": "127.0.0.1:9"})


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def wait_stdout(agent, text, timeout=30):
    wait_for(lambda: text in agent.stdout(), "%r in the agent's output:\n%s" % (text, agent.stdout()), timeout)


async def check(agent, range_text):
    """09/249 with a range such as "500600": the replies before the next version answer."""
    client = await Client.connect(agent.port)
    try:
        replies = await client.exchange("!!010100024909020023" + range_text)
        assert replies[0] == VERSION_REPLY
        return replies[1:]
    finally:
        await client.close()


async def request_update(agent):
    client = await Client.connect(agent.port)
    try:
        return await client.exchange("!!010100025009020000")
    finally:
        await client.close()


@pytest.fixture
def updates_dir():
    with tempfile.TemporaryDirectory(prefix="tarn-updates-") as root:
        yield root


def test_update_is_offered_and_downloaded(updates_dir):
    program = bytes(range(256)) * 1200 + b"\x7fELF end"
    make_updates(updates_dir, "appname=%s\r\nmajorversion=5\r\nminorversion=61\r\nrevision=a\r\n" % app_name(),
                 program)
    with TestServer("--updates", updates_dir) as server:
        agent = managed_agent(server.host_port)
        try:
            agent.start()
            wait_stdout(agent, "HttpGet returned 200. Version on server is 5.61\n")
            assert "AppUpdaterThread running\nCurrent version of app is 5.60\n" in agent.stdout()
            assert ("Checking version on server. %s/appupdates/%s/linux/version.txt\n" %
                    (server.host_port, app_name())) in agent.stdout()

            assert run(check(agent, "500600")) == [OPTIONAL]
            assert not os.path.exists(agent.path("appupdate"))
            assert run(request_update(agent)) == [UPDATE_ACK]

            target = agent.path("appupdate")
            wait_for(lambda: os.path.exists(target), "appupdate")
            with open(target, "rb") as f:
                assert f.read() == program
            assert os.stat(target).st_mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH) == 0
            assert [n for n in os.listdir(agent.workdir) if n.startswith("appupdate")] == ["appupdate"]
            log = agent.log()
            assert "Contacting the update server was successful\n" in log
            assert "Version Available: 561\nCurrent Ver: 560\nKELM Max: 600\n" in log
            assert agent.stop() == 0
        finally:
            agent.cleanup()


def test_version_file_of_another_application(updates_dir):
    make_updates(updates_dir, "appname=someotherapp\nmajorversion=9\nminorversion=99\n", b"other program")
    with TestServer("--updates", updates_dir) as server:
        agent = managed_agent(server.host_port)
        try:
            agent.start()
            wait_stdout(agent, "HttpGet returned 200. Version on server is 0.0\n")
            assert run(check(agent, "500600")) == ["%%010100025101020000"]
            assert run(check(agent, "561600")) == [NOT_COMPATIBLE]
            assert "Current Version Not Compatible\n" in agent.log()
            assert agent.stop() == 0
            assert not os.path.exists(agent.path("appupdate"))
        finally:
            agent.cleanup()


def test_update_server_without_update_folder_answers_not_found():
    with TestServer() as server:   # no --updates: the paths are unknown
        status, _ = server.get("/appupdates/tarn/linux/version.txt")
        assert status == 404
        agent = managed_agent(server.host_port)
        try:
            agent.start()
            wait_stdout(agent, "HttpGet returned 404. Version on server is -1.0\n")
            assert run(check(agent, "500600")) == ["%%010100025101000000"]
            assert agent.stop() == 0
        finally:
            agent.cleanup()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_update_server_that_refuses():
    agent = managed_agent("127.0.0.1:%d" % closed_port())
    try:
        agent.start()
        wait_stdout(agent, "HttpGet returned 0. Version on server is -1.0\n")
        # No version known: the range alone decides, and the update request only answers.
        assert run(check(agent, "500600")) == ["%%010100025101000000"]
        assert run(check(agent, "561600")) == [REQUIRED + "?cv=560&min=561&max=600"]
        assert run(request_update(agent)) == [UPDATE_ACK]
        assert agent.stop() == 0
        assert not os.path.exists(agent.path("appupdate"))
    finally:
        agent.cleanup()


def test_quit_while_the_update_server_never_answers():
    """The listening socket accepts connections but sends nothing: the
    updater is stuck in its request, and 'q' must still end the agent."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        agent = managed_agent("127.0.0.1:%d" % silent.getsockname()[1])
        try:
            agent.start()
            wait_stdout(agent, "Checking version on server.")
            conn, _ = silent.accept()
            try:
                # The request arrived and gets no answer.
                conn.settimeout(20)
                assert conn.recv(4096).startswith(b"GET /appupdates/")
                assert run(check(agent, "500600")) == ["%%010100025101000000"]
                assert agent.stop(timeout=30) == 0
                assert "HttpGet returned" not in agent.stdout()
            finally:
                conn.close()
        finally:
            agent.cleanup()
