"""The control channel against the real agent: every type and code, malformed
heads, and who receives the replies."""
import asyncio
import os

import pytest

from agent_fixture import Agent, agent  # noqa: F401  (agent is a pytest fixture)
from control_client import VERSION_REPLY, Client, run

UPDATE_PAGE = "http://127.0.0.1:8080/tarn/support/soupdate.html"
REQUIRED = "%%010100055101020093An update to the test environment is required. Click here for information"
CANNOT = "%%010100055101020095The test cannot proceed without an update. For more information click here."


def exchange_all(port, messages, secure=False):
    async def scenario():
        client = await Client.connect(port, secure)
        try:
            return [await client.exchange(m) for m in messages]
        finally:
            await client.close()
    return run(scenario())


# (message, replies); replies come before the answer to a following version request.
COMMANDS = [
    ("!!010100011008020000", ["%%010100110008020000" "0000"]),
    ("!!010100024809020000Kq7#vWl2xR", ["%%010100025101000000"]),
    ("!!010100024809020000KQ7#VWL2XR", ["%%010100055201000000"]),
    ("!!010100024809020000", ["%%010100055201000000"]),
    ("!!010100024909020023500600", ["%%030100024901020000" "5.60", "%%010100025101000000"]),
    ("!!010100011008020000", ["%%010100110008020000" "0001"]),
    ("!!010100024909020023561600",
     ["%%030100024901020000" "5.60", REQUIRED + UPDATE_PAGE + "?cv=560&min=561&max=600"]),
    ("!!010100055009020000", [CANNOT + UPDATE_PAGE + "?cv=560&min=561&max=600"]),
    ("!!010100011008020000", ["%%010100110008020000" "0003"]),
    ("!!010100025009020000", ["%%010100025201000000"]),
    ("!!010100011008020000", ["%%010100110008020000" "0002"]),
    ("!!010100000109020000", []),                       # unknown code of type 09
    ("!!010100000042020000", []),                       # unknown type
    # Relay and test commands wait for a confirmed test server.
    ("!!010100000011020020/vantor/x.js", []),
    ("!!010100000012020000testtype=speed&sid=1", []),
    ("!!010100000013020000", []),
    ("!!010100000014020021" "0" "7", []),
    ("!!010100000016020020/vantor/a?b=c", []),
    # Type 10 needs both fields; with them it answers nothing by itself.
    ("!!010100000010020000127.0.0.1:9", []),
    ("!!010100000010020031127.0.0.1:9/p?x=1", []),
    ("!!010100011008020000", ["%%010100110008020000" "0010"]),
]


@pytest.mark.parametrize("secure", [False, True], ids=["plain", "tls"])
def test_every_type_and_code(agent, secure):  # noqa: F811
    port = agent.port + 2 if secure else agent.port
    got = exchange_all(port, [m for m, _ in COMMANDS], secure)
    for (msg, expected), replies in zip(COMMANDS, got):
        assert replies == expected, msg


def test_version_request_answers_the_short_version(agent):  # noqa: F811
    async def scenario():
        client = await Client.connect(agent.port)
        await client.send("!!010100099999020000")
        assert await client.recv() == VERSION_REPLY
        await client.close()
    run(scenario())


def test_access_code_is_a_setting():
    other = Agent(env={"TARN_ACCESS_CODE": "s3cret-code"})
    try:
        other.start()
        got = exchange_all(other.port, ["!!010100024809020000s3cret-code", "!!010100024809020000Kq7#vWl2xR"])
    finally:
        other.cleanup()
    assert got == [["%%010100025101000000"], ["%%010100055201000000"]]


MALFORMED = [
    "!!01010002490902000",          # 17 digits
    "!!0101000249090200x0",         # a letter in the head
    "%%010100099999020000",         # outbound marker
    "010100099999020000",
    "",
    "!!",
    "\u00e9\u00e9010100099999020000",
]


def test_malformed_heads_are_dropped(agent):  # noqa: F811
    assert exchange_all(agent.port, MALFORMED) == [[] for _ in MALFORMED]


def test_replies_go_only_to_the_sender(agent):  # noqa: F811
    async def scenario():
        a = await Client.connect(agent.port)
        b = await Client.connect(agent.port)
        c = await Client.connect(agent.port + 2, secure=True)
        try:
            assert await a.exchange("!!010100024809020000Kq7#vWl2xR") == ["%%010100025101000000"]
            assert await c.exchange("!!010100024809020000nope") == ["%%010100055201000000"]
            await b.expect_nothing()
            assert await b.exchange("!!010100011008020000") == ["%%010100110008020000" "0000"]
            await a.expect_nothing(0.2)
            await c.expect_nothing(0.2)
        finally:
            for client in (a, b, c):
                await client.close()
    run(scenario())


def test_test_file_is_not_sent_before_confirmation(agent):  # noqa: F811
    with open(os.path.join(agent.workdir, "test.txt"), "w") as f:
        f.write("diagnostics")
    assert exchange_all(agent.port, ["!!010100000013020000"]) == [[]]
