# labels: threaded
"""The content relay driven by a WebSocket page client against the real agent
and the real test server: start-page check, files in chunks, error messages."""
import asyncio
import os
import random
import tempfile
import time

import pytest
import websockets

from agent_fixture import Agent
from server_fixture import TestServer

HELP_503 = "/tarn/support/ec_503.html"
HELP_515 = "/tarn/support/ec_515.html"
REFUSED = ("Web tests for public users have not been permitted. To learn why please contact the test "
           "provider. To learn more about this click here.")
TEXT_BODY = b"hello relay!"                       # 12 bytes
BIG_SIZE = 12_000_000


def command(msg_type, field1="", field2="", code="000"):
    """A page message: "!!" + 7 digits + code + type + the two field starts."""
    start1 = 20 if field1 else 0
    start2 = 20 + len(field1) if field2 else 0
    return "!!0101000%s%s%03d%03d%s%s" % (code, msg_type, start1, start2, field1, field2)


def fields(message):
    start1, start2 = int(message[14:17]), int(message[17:20])
    if start2 == 0:
        return message[start1:] if start1 else "", ""
    return message[start1:start2], message[start2:]


class Page:
    """One WebSocket client of the agent, as the test page would be."""

    def __init__(self, ws):
        self.ws = ws

    async def send(self, text):
        await self.ws.send(text)

    async def recv(self, timeout=30):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def recv_timed(self, timeout=30):
        message = await self.recv(timeout)
        return time.monotonic(), message

    async def confirm(self, host_port, dh="127.0.0.1"):
        await self.send(command("10", host_port, "/start?x=1&dh=%s:%s" % (dh, host_port.split(":")[1])))
        return await self.recv()

    async def version_probe(self):
        """Type 99 is always answered; used to prove an earlier command sent nothing."""
        await self.send(command("99"))
        return await self.recv()


def run_page(agent, body, timeout=120):
    async def main():
        # No pings, as from a browser: a pong waits behind a relayed chunk of
        # megabytes, which under a sanitizer can take longer than a ping's limit.
        async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10, close_timeout=10,
                                      ping_interval=None) as ws:
            return await asyncio.wait_for(body(Page(ws)), timeout)
    return asyncio.run(main())


@pytest.fixture(scope="module")
def web_root():
    with tempfile.TemporaryDirectory(prefix="tarn-relay-root-") as root:
        with open(os.path.join(root, "a.html"), "wb") as f:
            f.write(TEXT_BODY)
        os.makedirs(os.path.join(root, "p"))
        with open(os.path.join(root, "p", "page.html"), "wb") as f:
            f.write(b"<p>page</p>")
        rng = random.Random(1234)
        big = bytearray(rng.getrandbits(8) for _ in range(4096)) * (BIG_SIZE // 4096 + 1)
        big = bytes(big[:BIG_SIZE])
        assert b"\x00" in big
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(big)
        yield root


@pytest.fixture(scope="module")
def server(web_root):
    with TestServer(root=web_root) as srv:
        srv.control(force="/vantor/initiate.js", status=403)
        yield srv


@pytest.fixture
def agent(tmp_path):
    a = Agent(env={"TARN_WEB_HOST": "help.invalid"})
    try:
        a.start()
        yield a
        assert a.stop() == 0, a.read("stderr.txt")
    finally:
        a.cleanup()


def data_message(message):
    """(field 1 as a dict, field 2) of a file-data message."""
    assert message.startswith("%%010100020021020"), message[:80]
    f1, f2 = fields(message)
    assert int(message[17:20]) == len(f1) + 20
    keys = dict(part.split("=", 1) for part in f1[:-len("&data=")].split("&"))
    assert f1.endswith("&data=")
    return keys, f2


def test_start_page_confirms_the_server_and_unlocks_the_relay_commands(server, agent):
    with open(agent.path("test.txt"), "w") as f:
        f.write("diagnostics text")

    async def body(page):
        # Before confirmation types 11-14 and 16 are ignored: the 99 reply comes first.
        for ignored in (command("14", "0", "7"), command("13"), command("11", "", "a.html"),
                        command("16", "", "p/page.html?q=1")):
            await page.send(ignored)
        assert (await page.version_probe()).startswith("%%010100099901020000")

        assert await page.confirm(server.host_port) == "%%010100020001020000v=516"
        await page.send(command("14", "250", "7"))
        assert await page.recv() == "%%010100110014020000" + "7"
        await page.send(command("13"))
        assert await page.recv() == "diagnostics text"
        await page.send(command("12", "", "testtype=nosuchtest&testto=%s" % server.host_port))
        replies = [await page.recv() for _ in range(3)]
        assert replies == ["%%010100010201020000", "%%010100010701020000", "%%010100012001020000"]

        # A new type 10 clears the confirmation until the start page answers again.
        await page.send(command("10", server.host_port, "/start?dh=elsewhere.invalid:1"))
        refused = await page.recv()
        assert refused == "%%010100050501020155" + REFUSED + "http://help.invalid" + HELP_515
        await page.send(command("14", "0", "8"))
        assert (await page.version_probe()).startswith("%%010100099901020000")

    run_page(agent, body)
    log = agent.log()
    assert "gu %s\n" % server.host_port in log
    assert "RV for /vantor/maysite?dh=127.0.0.1&cci=yes is 200\n" in log


def test_start_page_mark_minus_and_unknown_answer(web_root):
    with TestServer("--maysite-mark", "-", root=web_root) as srv:
        a = Agent()
        try:
            a.start()

            async def body(page):
                assert await page.confirm(srv.host_port) == "%%010100020101020000v=516"
                # Type 15 checks a start-page answer the page already holds.
                await page.send(command("15", "127.0.0.1%2A", "127.0.0.1"))
                assert await page.recv() == "%%010100020001020000v=516"
                await page.send(command("15", "127.0.0.1", "127.0.0.1"))
                assert await page.recv() == "%%010100050401020000Unknown Mayhost Response"
            run_page(a, body)
            assert a.stop() == 0
        finally:
            a.cleanup()


def test_text_file_arrives_in_one_message(server, agent):
    async def body(page):
        assert (await page.confirm(server.host_port)).endswith("v=516")
        results = []
        for request in ("a.html", "x/vantor/a.html", "/vantor/a.html"):
            await page.send(command("11", "", request))
            results.append(await page.recv())
        return results

    for message in run_page(agent, body):
        f1, f2 = fields(message)
        assert message.startswith("%%010100020021020")
        assert f1 == ("msgtype=filedata&filename=/vantor/a.html&format=string&length=12"
                      "&chunkstart=0&chunksize=12&eof=yes&data=")
        assert f2 == TEXT_BODY.decode()


def test_binary_file_in_three_chunks(server, agent, web_root):
    with open(os.path.join(web_root, "big.bin"), "rb") as f:
        big = f.read()

    async def body(page):
        assert (await page.confirm(server.host_port)).endswith("v=516")
        await page.send(command("11", "", "big.bin"))
        return [await page.recv_timed(60) for _ in range(3)]

    received = run_page(agent, body, timeout=240)
    offsets = [0, 5_000_000, 10_000_000]
    sizes = [5_000_000, 5_000_000, 2_000_000]
    joined = bytearray()
    for (when, message), offset, size, last in zip(received, offsets, sizes, (False, False, True)):
        keys, data = data_message(message)
        assert keys == {"msgtype": "filedata", "filename": "/vantor/big.bin", "format": "binary",
                        "length": str(BIG_SIZE), "chunkstart": str(offset), "chunksize": str(size),
                        "eof": "yes" if last else "no"}
        assert len(data) == 2 * size
        assert data == data.upper()
        joined += bytes.fromhex(data)
    assert bytes(joined) == big
    # The agent pauses between chunks but queues them without waiting for the
    # page: arrival times show how fast the page reads, not the pauses.
    assert received[0][0] <= received[1][0] <= received[2][0]


def test_missing_and_forbidden_files(server, agent):
    async def body(page):
        assert (await page.confirm(server.host_port)).endswith("v=516")
        await page.send(command("11", "", "p/file.js"))
        missing = await page.recv()
        await page.send(command("11", "", "initiate.js"))
        forbidden = await page.recv()
        await page.send(command("11", "", "actiontext/none.js"))
        action = await page.recv()
        return missing, forbidden, action

    missing, forbidden, action = run_page(agent, body)
    text = "file.js failed to resolve (404). Click for further help."
    assert missing == ("%%010100051001020" + "%03d" % (len(text) + 20) + text +
                       "http://help.invalid" + HELP_503 + "?file=404;file.js")
    f1, f2 = fields(missing)
    assert f1 == text and f2.endswith("?file=404;file.js")
    assert forbidden == "%%010100050401020155" + REFUSED + "http://help.invalid" + HELP_515
    assert action == ("%%010100040001020000An error occurred when trying to initiate the requested end "
                      "of test action.")


def test_encoded_query_and_ticket(server, agent):
    async def body(page):
        assert (await page.confirm(server.host_port)).endswith("v=516")
        await page.send(command("16", "", "p/page.html?a b&c"))
        page_reply = await page.recv()
        await page.send(command("11", "", "VantorServer/ticket/ra"))
        ticket = await page.recv()
        return page_reply, ticket

    page_reply, ticket = run_page(agent, body)
    keys, data = data_message(page_reply)
    assert keys["filename"] == "/vantor/p/page.html?a+b%26c"
    assert data == "<p>page</p>"
    keys, data = data_message(ticket)
    assert keys["filename"] == "/vantor/VantorServer/ticket/ra"
    assert data.startswith("OK,")
    log = agent.log()
    assert "Encoded: a+b%26c\n" in log and "Decoded: a b&c\n" in log


def test_page_text_cannot_add_header_lines(server, agent):
    """A path or host with CR LF from the page must not reach the server raw."""
    # Sent raw, this would be a valid request line for a.html plus an extra header line.
    smuggled = "a.html HTTP/1.1\r\nX-Evil: 1\r\nX-Pad: x"

    async def body(page):
        assert (await page.confirm(server.host_port)).endswith("v=516")
        await page.send(command("11", "", smuggled))
        path_reply = await page.recv()
        # A host with a line break is refused before any connection is made.
        await page.send(command("10", server.host_port + "\r\nX-Evil: 1", "/s?dh=127.0.0.1:1"))
        host_reply = await page.recv()
        return path_reply, host_reply

    path_reply, host_reply = run_page(agent, body)
    assert "failed to resolve (404)" in path_reply, path_reply[:200]
    assert host_reply.startswith("%%0101000510010"), host_reply
    assert "failed to resolve (0)" in host_reply
