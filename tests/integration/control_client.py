"""Message-level client for the agent's control channel (python3-websockets, asyncio)."""
import asyncio
import ssl

import websockets

VERSION_REQUEST = "!!010100099999020000"
VERSION_REPLY = "%%010100099901020000" + "5.60"


class Client:
    """One browser connection. `exchange` sends a message followed by a version
    request and returns every reply that came before the version answer, so a
    command that answers nothing is seen to answer nothing without a timeout."""

    def __init__(self, ws):
        self.ws = ws

    @classmethod
    async def connect(cls, port, secure=False):
        if secure:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            ws = await websockets.connect(f"wss://127.0.0.1:{port}", ssl=context, open_timeout=10)
        else:
            ws = await websockets.connect(f"ws://127.0.0.1:{port}", open_timeout=10)
        return cls(ws)

    async def close(self):
        await self.ws.close()

    async def send(self, msg):
        await self.ws.send(msg)

    async def recv(self, timeout=10):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def exchange(self, msg, timeout=10):
        await self.ws.send(msg)
        await self.ws.send(VERSION_REQUEST)
        replies = []
        while True:
            reply = await self.recv(timeout)
            if reply == VERSION_REPLY:
                return replies
            replies.append(reply)

    async def expect_nothing(self, seconds=0.5):
        try:
            reply = await asyncio.wait_for(self.ws.recv(), seconds)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected reply {reply!r}")


def run(coro):
    """Runs one scenario with an overall bound."""
    return asyncio.run(asyncio.wait_for(coro, 120))
