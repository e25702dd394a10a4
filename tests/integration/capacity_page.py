"""The page's side of a capacity test: confirm the client with its test server,
send the run-test command and collect every message up to the report ids.

    messages = asyncio.run(run_test(ws_connect, server, keys))

ws_connect() returns the websockets.connect(...) context for one connection,
so a caller can reach an agent on loopback or inside a network namespace."""

import asyncio
import re

RESULT = "%%010100010701020000100"
IDS = "%%030100012001020000"
AUDIT = "%%010100015001020000&ad="
PROGRESS = "%%010100010401020023"


async def confirm_client(ws, server):
    """Type 10 with the server: the start page confirms this client."""
    field1 = server.host_port
    field2 = "/p?x=1&dh=" + server.host_port
    head = "!!0101000" + "000" + "10" + "020" + "%03d" % (20 + len(field1))
    await ws.send(head + field1 + field2)
    while True:
        message = await asyncio.wait_for(ws.recv(), 20)
        if "v=516" in message:
            return message


async def run_test(ws_connect, server, keys, timeout=150, sid="cap-e2e"):
    """Runs one capacity test and returns every message up to the report ids."""
    messages = []
    async with ws_connect() as ws:
        await confirm_client(ws, server)
        head = "!!0101000" + "000" + "12" + "020" + "000"
        await ws.send(head + "testtype=capacity&testto=%s&sid=%s&%s" % (server.host_port, sid, keys))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            message = await asyncio.wait_for(ws.recv(), max(1, deadline - loop.time()))
            messages.append(message)
            if message.startswith(IDS):
                return messages


def field(text, key):
    """The integer value of key in a result text or report body, or None."""
    match = re.search(r"[&?]%s=(-?\d+)" % re.escape(key), text)
    return int(match.group(1)) if match else None
