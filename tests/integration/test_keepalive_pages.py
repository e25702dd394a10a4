# labels: threaded
"""Keep-alive state with two pages on the real agent: one runs a test against
the real test server while the other goes through its set-up messages."""
import asyncio

import pytest
import websockets

from agent_fixture import agent  # noqa: F401
from server_fixture import TestServer
from test_relay import command

KEEPALIVE = "%%010100110008020000"


@pytest.fixture(scope="module")
def server():
    with TestServer() as srv:
        yield srv


async def until(ws, predicate, timeout=30):
    """Reads messages until one satisfies predicate; returns it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        message = await asyncio.wait_for(ws.recv(), max(0.1, deadline - loop.time()))
        if predicate(message):
            return message


async def keepalive(ws):
    await ws.send(command("08"))
    return (await until(ws, lambda m: m.startswith(KEEPALIVE)))[len(KEEPALIVE):]


async def confirm(ws, server):
    hp = server.host_port
    await ws.send(command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]))
    await until(ws, lambda m: m.startswith("%%0101000200"))


# Set-up messages of the second page, each of which records a stage of its own
# while no test runs: version check (09/249), validity (09/550), relay server (10).
SETUP = [
    ("version", lambda hp: command("09", "500", "600", code="249"), "0001"),
    ("validity", lambda hp: command("09", code="550"), "0003"),
    ("relay server", lambda hp: command("10", hp, "/start?x=1&dh=127.0.0.1:%s" % hp.split(":")[1]), "0010"),
]


@pytest.mark.parametrize("name,message,alone", SETUP, ids=[s[0] for s in SETUP])
def test_second_page_keeps_the_running_tests_state(server, agent, name, message, alone):
    async def main():
        async with websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as first, \
                websockets.connect(agent.ws_url, max_size=None, open_timeout=10) as second:
            hp = server.host_port
            # Alone, the set-up message sets the state.
            await second.send(message(hp))
            await asyncio.sleep(0.5)
            assert await keepalive(second) == alone, name

            await confirm(first, server)
            await first.send(command("12", "", "testtype=speed&testtime=3000&rttnumtests1=1&rttnumtests2=1"
                                                "&rttnumtests=1&testto=" + hp))
            await until(first, lambda m: m.startswith("%%010100010401020023"))  # testing
            assert await keepalive(second) == "0204"
            await second.send(message(hp))
            await asyncio.sleep(0.5)
            assert await keepalive(second) == "0204", name
            assert await keepalive(first) == "0204", name

            await until(first, lambda m: m.startswith("%%030100012001020000"), timeout=90)  # report ids: the end
            assert await keepalive(second) == "0207"
            # Once the test's thread has ended, which may come a little after
            # its last message, set-up stages are recorded again.
            state = None
            for _ in range(40):
                await second.send(message(hp))
                await asyncio.sleep(0.25)
                state = await keepalive(second)
                if state == alone:
                    break
            assert state == alone, name
    asyncio.run(main())
