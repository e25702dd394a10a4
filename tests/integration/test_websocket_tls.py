# labels: threaded
"""The TLS listener: its identity, a real client over wss://, raw frames over TLS."""
import asyncio
import os
import socket
import ssl
import stat

import pytest
import websockets

from agent_fixture import Agent, agent  # noqa: F401
from ws_raw import RawClient, client_frame


def tls_raw_client(agent, server_hostname="localhost"):
    ctx = agent.client_tls_context(verify=True)
    raw = socket.create_connection(("127.0.0.1", agent.tls_port), timeout=10)
    return RawClient(agent.tls_port, sock=ctx.wrap_socket(raw, server_hostname=server_hostname))


def served_certificate(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with ctx.wrap_socket(raw) as s:
            return s.getpeercert(binary_form=True)


def pem_blocks(text):
    blocks, current = [], []
    for line in text.splitlines(keepends=True):
        current.append(line)
        if line.startswith("-----END "):
            blocks.append("".join(current))
            current = []
    return blocks


def test_real_client_over_wss_trusting_the_generated_identity(agent):
    identity = agent.path("tarn-identity.pem")
    assert stat.S_IMODE(os.stat(identity).st_mode) == 0o600

    async def talk():
        # Verified against the agent's own certificate, for both names it carries.
        for host in ("localhost", "127.0.0.1"):
            async with websockets.connect(agent.wss_url, ssl=agent.client_tls_context(), server_hostname=host,
                                          open_timeout=15, close_timeout=10) as ws:
                await ws.send("!!010100011008020000")
            assert ws.close_code == 1005

    asyncio.run(talk())
    log = agent.wait_log("Starting secure HTTP session thread for socket")
    assert "SSL Success\n" in log


@pytest.mark.parametrize("name,writes", [
    ("fragments", [client_frame(1, "ab", fin=False), client_frame(0, "cd", fin=False), client_frame(0, "ef")]),
    ("two frames in one record", [client_frame(1, "one") + client_frame(9, "") + client_frame(1, "two")]),
    ("largest frame that fits", [client_frame(1, "q" * 9991)]),
])
def test_raw_frames_over_tls(agent, name, writes):
    c = tls_raw_client(agent)
    try:
        c.upgrade()
        for w in writes:
            c.send(w)
        c.send(client_frame(8, b""))
        assert c.read_frame()[:3] == (True, 8, b"")
    finally:
        c.close()


def test_oversized_frame_over_tls_ends_the_connection_with_1009(agent):
    c = tls_raw_client(agent)
    try:
        c.upgrade()
        c.send(client_frame(1, "q" * 9992))
        assert c.wait_closed()
        assert c.pending == b"\x88\x02\x03\xf1"
    finally:
        c.close()


def test_plain_http_on_the_tls_port_fails_the_handshake_and_plain_keeps_serving(agent):
    with socket.create_connection(("127.0.0.1", agent.tls_port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(10)
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass
    # The listener goes on accepting after a failed handshake.
    assert served_certificate(agent.tls_port)


def test_identity_is_created_once_and_reused(tmp_path):
    first = Agent(workdir=str(tmp_path), fresh_identity=True)
    try:
        first.start()
        log = first.wait_log("SSL Success\n")
        assert "TLS identity: created tarn-identity.pem\n" in log
        pem = first.read("tarn-identity.pem")
        cert = served_certificate(first.tls_port)
        assert first.stop() == 0
    finally:
        first.cleanup()

    again = Agent(workdir=str(tmp_path), fresh_identity=True)
    try:
        again.start()
        log = again.wait_log("SSL Success\n")
        assert "TLS identity: created" not in log
        assert again.read("tarn-identity.pem") == pem
        assert served_certificate(again.tls_port) == cert
        assert again.stop() == 0
    finally:
        again.cleanup()


def test_identity_from_tarn_tls_files(tmp_path):
    # Borrow a certificate and key made by one agent, as separate PEM files.
    (tmp_path / "maker").mkdir()
    maker = Agent(workdir=str(tmp_path / "maker"), fresh_identity=True)
    try:
        maker.start()
        maker.wait_log("SSL Success\n")
        cert_pem, key_pem = pem_blocks(maker.read("tarn-identity.pem"))
        expected = served_certificate(maker.tls_port)
        assert maker.stop() == 0
    finally:
        maker.cleanup()
    (tmp_path / "cert.pem").write_text(cert_pem)
    (tmp_path / "key.pem").write_text(key_pem)

    user = Agent(env={"TARN_TLS_CERT": str(tmp_path / "cert.pem"), "TARN_TLS_KEY": str(tmp_path / "key.pem")},
                 fresh_identity=True)
    try:
        user.start()
        user.wait_log("SSL Success\n")
        assert not os.path.exists(user.path("tarn-identity.pem"))
        assert served_certificate(user.tls_port) == expected
        assert user.stop() == 0
    finally:
        user.cleanup()


@pytest.mark.parametrize("name", ["missing files", "only one setting", "garbage identity file", "key of another cert"])
def test_broken_identity_leaves_only_the_plain_listener(tmp_path, name):
    env = {}
    workdir = tmp_path / "work"
    workdir.mkdir()
    expected_step = "SSL_CTX_use_certificate failed\n"
    if name == "missing files":
        env = {"TARN_TLS_CERT": str(tmp_path / "nope.pem"), "TARN_TLS_KEY": str(tmp_path / "nope.key")}
    elif name == "only one setting":
        env = {"TARN_TLS_CERT": str(tmp_path / "nope.pem")}
    elif name == "garbage identity file":
        (workdir / "tarn-identity.pem").write_text("not a certificate\n")
    else:
        # Two generated identities: the certificate of one with the key of the other.
        blocks = []
        for sub in ("a", "b"):
            (tmp_path / sub).mkdir()
            a = Agent(workdir=str(tmp_path / sub), fresh_identity=True)
            try:
                a.start()
                a.wait_log("SSL Success\n")
                blocks.append(pem_blocks(a.read("tarn-identity.pem")))
                assert a.stop() == 0
            finally:
                a.cleanup()
        (tmp_path / "cert.pem").write_text(blocks[0][0])
        (tmp_path / "key.pem").write_text(blocks[1][1])
        env = {"TARN_TLS_CERT": str(tmp_path / "cert.pem"), "TARN_TLS_KEY": str(tmp_path / "key.pem")}
        expected_step = "SSL_CTX_check_private_key failed\n"

    a = Agent(workdir=str(workdir), env=env, fresh_identity=True)
    try:
        a.start()
        log = a.wait_log("SSL Failed to init\n")
        assert expected_step in log
        assert "SSL Success" not in log
        out = a.wait_stdout("Listening on ws://127.0.0.1:%d\n" % a.port)
        assert "No TLS listener on 127.0.0.1:%d: the TLS identity did not load (see log.txt)\n" % a.tls_port in out
        assert "wss://" not in out
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", a.tls_port), timeout=5).close()
        c = RawClient(a.port)
        try:
            c.upgrade()
        finally:
            c.close()
        assert a.stop() == 0
    finally:
        a.cleanup()
