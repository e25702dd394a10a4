# labels: threaded
"""Many clients at once: each gets exactly its own answers, in order."""
import asyncio

from agent_fixture import agent  # noqa: F401  (pytest fixture)
from control_client import Client, run

ROUNDS = 30


async def one_client(port, n, secure):
    client = await Client.connect(port, secure)
    try:
        code_ok = n % 2 == 0
        for i in range(ROUNDS):
            code = "Kq7#vWl2xR" if code_ok else f"wrong{n}-{i}"
            got = await client.exchange("!!010100024809020000" + code)
            assert got == ["%%010100025101000000" if code_ok else "%%010100055201000000"], (n, i)
            keep = await client.exchange("!!010100011008020000")
            assert len(keep) == 1 and keep[0].startswith("%%010100110008020000") and len(keep[0]) == 24
    finally:
        await client.close()


def test_concurrent_clients_on_both_listeners(agent):  # noqa: F811
    async def scenario():
        await asyncio.gather(*(one_client(agent.port + (2 if n % 3 == 0 else 0), n, n % 3 == 0)
                               for n in range(8)))
    run(scenario())


def test_clients_that_come_and_go(agent):  # noqa: F811
    async def scenario():
        for _ in range(5):
            await asyncio.gather(*(one_client(agent.port, n, False) for n in range(4)))
    run(scenario())
