# labels: threaded
"""The plain listener against a real WebSocket client and raw peers."""
import asyncio
import time

import pytest
import websockets

from agent_fixture import agent  # noqa: F401
from ws_raw import RawClient, client_frame

CLOSE_ANSWER = (True, 8, b"")


def open_client(agent):
    c = RawClient(agent.port)
    head, accept = c.upgrade()
    assert head == ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: %s\r\n\r\n" % accept)
    return c


def test_real_client_upgrades_and_closes_cleanly(agent):
    async def talk():
        async with websockets.connect(agent.ws_url, open_timeout=10, close_timeout=10) as ws:
            await ws.send("!!010100011008020000")
            await ws.send("caf\u00e9")
        return ws.close_code

    # The agent answers a close with an empty close frame: "no status" on the client side.
    assert asyncio.run(talk()) == 1005
    log = agent.wait_log("Destroying HttpServerSession on socket")
    assert "Starting unsecured HTTP session thread for socket" in log
    assert "Upgrade to websocket\n" in log
    assert "Connection closed by remote\n" in log


def _frames(*parts):
    return b"".join(parts)


# Each case is a list of writes; after them the parser must still be in step,
# which a following close frame proves: its answer is the first thing the agent sends.
BIG = "x" * 300
SEQUENCES = {
    "header then payload": [client_frame(1, "hello")[:6], client_frame(1, "hello")[6:]],
    "two frames in one write": [client_frame(1, "one") + client_frame(1, "two")],
    "three fragments": [client_frame(1, "ab", fin=False), client_frame(0, "cd", fin=False), client_frame(0, "ef")],
    "fragments around a ping": [client_frame(1, "ab", fin=False) + client_frame(9, "p") + client_frame(0, "cd")],
    "two-byte length": [client_frame(1, BIG)],
    "largest frame that fits": [client_frame(1, "z" * 9991)],
    "binary and pong": [client_frame(2, b"\x00\x01") + client_frame(10, "")],
}


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_parser_stays_in_step(agent, name):
    c = open_client(agent)
    try:
        for write in SEQUENCES[name]:
            c.send(write)
            time.sleep(0.15)  # separate reads on the agent's side
        c.send(client_frame(8, b"\x03\xe8"))
        fin, opcode, payload, _ = c.read_frame()
        assert (fin, opcode, payload) == CLOSE_ANSWER
        assert c.wait_closed()
    finally:
        c.close()


def test_ping_gets_no_pong_and_the_connection_stays(agent):
    c = open_client(agent)
    try:
        c.send(client_frame(9, "are you there"))
        assert not c.wait_closed(timeout=0.6)
        assert c.pending == b"", "no pong is sent"
        c.send(client_frame(8, b""))
        assert c.read_frame()[:3] == CLOSE_ANSWER
    finally:
        c.close()


def test_frame_larger_than_the_buffer_ends_the_connection_with_1009(agent):
    c = open_client(agent)
    try:
        c.send(client_frame(1, "z" * 9992))
        assert c.wait_closed()
        assert c.pending == b"\x88\x02\x03\xf1", "closed with status 1009 (message too big)"
    finally:
        c.close()
    agent.wait_log("Destroying HttpServerSession on socket")


@pytest.mark.parametrize("head", [
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nContent-Length: 2\r\n\r\nab",
    b"GET / HTTP/1.1\r\nUpgrade: h2c\r\n\r\n",
    b"BREW / HTTP/1.1\r\n\r\n",
])
def test_other_requests_are_closed_without_an_answer(agent, head):
    c = RawClient(agent.port)
    try:
        c.send(head)
        assert c.wait_closed()
        assert c.pending == b""
    finally:
        c.close()


def test_closed_sessions_are_swept_and_many_clients_are_served(agent):
    clients = [open_client(agent) for _ in range(8)]
    for c in clients:
        c.send(client_frame(8, b""))
        assert c.read_frame()[:3] == CLOSE_ANSWER
        c.close()
    agent.wait_log("Destroying HttpServerSession on socket", count=8)


VERSION_REQUEST = "!!010100099999020000"
VERSION_REPLY = b"%%010100099901020000" + b"5.60"
REQUEST = client_frame(1, VERSION_REQUEST)


@pytest.mark.parametrize("writes,replies", [
    ([REQUEST[:4], REQUEST[4:9], REQUEST[9:]], 1),
    ([REQUEST + REQUEST], 2),
    ([client_frame(1, VERSION_REQUEST[:5], fin=False), client_frame(0, VERSION_REQUEST[5:12], fin=False),
      client_frame(0, VERSION_REQUEST[12:])], 1),
], ids=["split", "two in one write", "fragments"])
def test_messages_reach_the_dispatcher_once_and_replies_come_back(agent, writes, replies):
    c = open_client(agent)
    try:
        for w in writes:
            c.send(w)
            time.sleep(0.15)
        for _ in range(replies):
            assert c.read_frame()[:3] == (True, 1, VERSION_REPLY)
        c.send(client_frame(8, b""))
        # Nothing else came before the answer to the close.
        assert c.read_frame()[:3] == CLOSE_ANSWER
    finally:
        c.close()
