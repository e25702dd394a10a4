"""Commands for a client whose test server has confirmed it, against the real
agent and the reference test server."""
from agent_fixture import agent  # noqa: F401  (pytest fixture)
from control_client import Client, run
from server_fixture import testserver  # noqa: F401  (pytest fixture)

CONFIRMED = ("%%010100020001020000v=516", "%%010100020101020000v=516")
UNKNOWN_TYPE = ["%%010100010201020000", "%%010100010701020000", "%%010100012001020000"]


async def confirmed_client(agent, testserver):  # noqa: F811
    client = await Client.connect(agent.port)
    host = "127.0.0.1:%d" % testserver.http_port
    field2 = "/start?x=1&dh=%s" % host
    await client.send("!!010100000010020%03d%s%s" % (20 + len(host), host, field2))
    assert await client.recv(30) in CONFIRMED
    return client


def test_confirmed_client_commands(agent, testserver):  # noqa: F811
    with open(agent.path("test.txt"), "w") as f:
        f.write("diagnostics, sent as they are")

    async def scenario():
        client = await confirmed_client(agent, testserver)
        try:
            assert await client.exchange("!!010100000013020000") == ["diagnostics, sent as they are"]
            assert await client.exchange("!!010100000014020021" "0" "7") == ["%%010100110014020000" "7"]
            assert await client.exchange("!!010100000014020023" "300" "42") == ["%%010100110014020000" "42"]
            assert await client.exchange("!!010100000014020023" "abc" "x") == ["%%010100110014020000" "0"]
            for spec in ("testtype=Speed&sid=1", "sid=1", "testtype=nosuch"):
                await client.send("!!010100000012020000" + spec)
                assert [await client.recv(30) for _ in UNKNOWN_TYPE] == UNKNOWN_TYPE, spec
            # A new test server revokes the confirmation until it answers.
            await client.exchange("!!010100000015020000" "x")
            assert await client.exchange("!!010100000014020021" "0" "7") == []
        finally:
            await client.close()
    run(scenario())


def test_confirmation_belongs_to_one_client(agent, testserver):  # noqa: F811
    async def scenario():
        confirmed = await confirmed_client(agent, testserver)
        other = await Client.connect(agent.port)
        try:
            assert await other.exchange("!!010100000014020021" "0" "7") == []
            assert await confirmed.exchange("!!010100000014020021" "0" "7") == ["%%010100110014020000" "7"]
        finally:
            await confirmed.close()
            await other.close()
    run(scenario())
