"""A page client for the route test: confirms the test server, sends one
run-test command and collects every message up to the last report-id message.

Also runs as a script inside a network namespace:
    /usr/bin/python3 route_page_client.py WS_URL SERVER_HOST_PORT SPEC RUNS TIMEOUT
prints the messages as one JSON list.
"""
import asyncio
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import websockets  # noqa: E402

from test_relay import command  # noqa: E402

RESULT = "%%010100010701020000"
REPORT_IDS = "%%030100012001020000"
PROGRESS = "%%010100010401020023"


def run_route_test(ws_url, server_hp, spec, runs=2, timeout=90):
    """Messages of one route test; `runs` report-id messages end it."""
    async def main():
        async with websockets.connect(ws_url, max_size=None, open_timeout=10) as ws:
            port = server_hp.split(":")[1]
            await ws.send(command("10", server_hp, "/start?x=1&dh=%s:%s" % (server_hp.split(":")[0], port)))
            reply = await asyncio.wait_for(ws.recv(), 30)
            assert reply.startswith("%%0101000200"), reply
            await ws.send(command("12", "", spec + "&testto=" + server_hp))
            messages, ended = [], 0
            while ended < runs:
                message = await asyncio.wait_for(ws.recv(), timeout)
                messages.append(message)
                if message.startswith(REPORT_IDS):
                    ended += 1
            return messages
    return asyncio.run(main())


def keys(text):
    return dict(urllib.parse.parse_qsl(text.lstrip("&"), keep_blank_values=True))


def hop_table(result_text):
    """The rows of "&hopdata=": lists of the eleven values."""
    data = result_text.split("&hopdata=", 1)[1]
    return [row.split(",") for row in data.split(";") if row]


def results(messages):
    return [m[len(RESULT):] for m in messages if m.startswith(RESULT)]


if __name__ == "__main__":
    ws_url, server_hp, spec, runs, timeout = sys.argv[1:6]
    print(json.dumps(run_route_test(ws_url, server_hp, spec, int(runs), float(timeout))))
