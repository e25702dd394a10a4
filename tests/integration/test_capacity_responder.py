"""tarn-testserver's UDP capacity responder: announced in the settings document, limits from the environment."""

import re
import socket
import struct

from server_fixture import TestServer


def info_request(port, test_id):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(5)
        sock.sendto(struct.pack(">HQ", 516, test_id), ("127.0.0.1", port))
        reply, _ = sock.recvfrom(2048)
    return reply


def test_settings_announce_port_and_plugin_and_info_carries_limits():
    env = {"TARN_CAPACITY_MAXBW": "250000", "TARN_CAPACITY_MAXPPS": "900", "TARN_CAPACITY_MAXXFER": "3000000"}
    with TestServer(env=env) as server:
        status, body = server.get("/vantor/VantorServer/mss")
        assert status == 200
        text = body.decode()
        port = int(re.search(r"^capacity\.port=(\d+)", text, re.M).group(1))
        assert port == server.ports["capacity.port"]
        plugins = re.search(r"^mss\.plugins=(.*)$", text, re.M).group(1).split(",")
        assert "capacity" in plugins

        reply = info_request(port, 0x1122334455667788)
        assert len(reply) == 50
        kind, test_id = struct.unpack(">HQ", reply[:10])
        assert (kind, test_id) == (517, 0x1122334455667788)
        assert struct.unpack(">QQI", reply[30:]) == (3000000, 250000, 900)


def test_key_is_stable_for_one_client_address():
    with TestServer() as server:
        port = server.ports["capacity.port"]
        first = info_request(port, 1)[10:30]
        second = info_request(port, 2)[10:30]
        assert first == second and first != bytes(20)
