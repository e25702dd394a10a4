# labels: threaded
"""tarn-testserver over real sockets: start page, files, settings, tickets, HTTP framing."""

import http.client
import json
import os
import re
import socket
import time

import pytest

from server_fixture import TestServer, testserver  # noqa: F401  (fixture)


def raw_exchange(server, data, read_until_close=True, timeout=10):
    """Send bytes as they are and return everything the server answers."""
    with socket.create_connection((server.address, server.http_port), timeout=timeout) as sock:
        sock.sendall(data)
        if not read_until_close:
            return sock.recv(65536)
        chunks = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


# ---------------------------------------------------------------- start page

@pytest.mark.parametrize("args, dh, expected", [
    ((), "127.0.0.1", b"127.0.0.1*"),
    ((), "localhost", b"localhost*"),
    ((), "LocalHost", b"LocalHost*"),              # host names compare without case
    ((), "10.0.0.5", b"!denied"),                 # not configured
    ((), "", b"!denied"),
    (("--allow-host", "test.example,10.1.1.1", "--maysite-mark", "-"), "10.1.1.1", b"10.1.1.1-"),
    (("--allow-host", "test.example"), "127.0.0.1", b"!denied"),  # the list replaces the default
    (("--allow-host", "*"), "anything.example", b"anything.example*"),
])
def test_start_page_answers_host_and_mark_only_for_accepted_hosts(args, dh, expected):
    with TestServer(*args) as server:
        status, body = server.get("/vantor/maysite?dh=%s&cci=yes" % dh)
        assert status == 200
        assert body == expected


def test_start_page_hosts_from_environment():
    with TestServer(env={"TARN_TESTSERVER_ALLOW_HOSTS": "a.example,b.example"}) as server:
        assert server.get("/vantor/maysite?dh=b.example&cci=yes")[1] == b"b.example*"
        assert server.get("/vantor/maysite?dh=127.0.0.1&cci=yes")[1] == b"!denied"


# ---------------------------------------------------------------- static files

@pytest.fixture
def web_tree(tmp_path):
    root = tmp_path / "web"
    (root / "sub").mkdir(parents=True)
    (root / "page.html").write_bytes(b"<p>start</p>\n")
    (root / "blob.bin").write_bytes(bytes(range(256)) * 4)
    (root / "sub" / "index.html").write_bytes(b"index of sub")
    (tmp_path / "secret.txt").write_bytes(b"outside the root")
    os.symlink(tmp_path / "secret.txt", root / "escape.txt")
    os.symlink(tmp_path, root / "escape-dir")
    return root


def test_static_files_are_served_byte_for_byte(web_tree):
    with TestServer(root=str(web_tree)) as server:
        status, headers, body = server.request("GET", "/vantor/blob.bin")
        assert (status, body) == (200, bytes(range(256)) * 4)
        assert headers["Content-Length"] == "1024"
        status, headers, body = server.request("GET", "/vantor/page.html")
        assert (status, body, headers["Content-Type"]) == (200, b"<p>start</p>\n", "text/html")
        assert server.get("/vantor/sub/")[1] == b"index of sub"
        # HEAD: the same head, no body.
        status, headers, body = server.request("HEAD", "/vantor/page.html")
        assert (status, headers["Content-Length"], body) == (200, "13", b"")


@pytest.mark.parametrize("path, status", [
    ("/vantor/../secret.txt", 403),
    ("/vantor/%2e%2e/secret.txt", 403),
    ("/vantor/sub/../../secret.txt", 403),
    ("/vantor/sub/%2E%2E/%2E%2E/secret.txt", 403),
    ("/vantor/..%2fsecret.txt", 403),
    ("/vantor/escape.txt", 403),             # symbolic link leading out
    ("/vantor/escape-dir/secret.txt", 403),
    ("/vantor/page.html%00.txt", 403),
    ("/vantor/missing.html", 404),
    ("/vantor/sub/missing/x.js", 404),
])
def test_paths_leaving_the_web_folder_are_refused(web_tree, path, status):
    with TestServer(root=str(web_tree)) as server:
        answer = raw_exchange(server, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
        assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:80]
        assert b"outside the root" not in answer


# ---------------------------------------------------------------- settings documents

def settings_of(body):
    lines = body.decode().splitlines()
    assert all("=" in line for line in lines), lines
    return dict(line.split("=", 1) for line in lines)


def test_settings_document_names_client_and_overrides():
    with TestServer("--setting", "capacity.maxbw=100000", "--setting", "mss.plugins=speed,voip",
                    "--setting", "mss.xfer=5000000") as server:
        status, body = server.get("/vantor/VantorServer/mss")
        assert status == 200
        settings = settings_of(body)
        assert settings["mss.clientip"] == "127.0.0.1"
        assert settings["mss.plugins"] == "speed,voip"       # replaced in place
        assert settings["capacity.maxbw"] == "100000"        # added
        assert settings["mss.xfer"] == "5000000"
        assert list(settings).count("mss.plugins") == 1
        assert b"\r" not in body
        # Every published responder port is in the document, as bound.
        for key, port in server.ports.items():
            assert settings[key] == str(port)
            assert port > 0


def test_setting_with_line_break_is_rejected():
    with pytest.raises(RuntimeError):
        TestServer("--setting", "a=1\nmss.download.port=1").start()


@pytest.mark.parametrize("args, path, expected", [
    ((), "/vantor/VantorServer/rtapass", b"tarn-testserver"),
    (("--rtapass", "secretish"), "/vantor/VantorServer/rtapass", b"secretish"),
    (("--acmver", "1a"), "/vantor/VantorServer/acmcaps", b"acmver=1a\n"),  # the command line wins
    (("--acmver", "0"), "/vantor/VantorServer/acmcaps", b"acmver=0\n"),
])
def test_companion_documents(args, path, expected):
    with TestServer(*args) as server:
        assert server.get(path) == (200, expected)


def test_forced_status_for_fault_injection():
    with TestServer("--force-status", "/vantor/VantorServer/rtapass=404") as server:
        assert server.get("/vantor/VantorServer/rtapass")[0] == 404
        assert server.get("/vantor/VantorServer/mss")[0] == 200
        server.control(force="/vantor/VantorServer/mss", status=503)
        assert server.get("/vantor/VantorServer/mss")[0] == 503
        server.control(force="/vantor/VantorServer/rtapass", status=0)
        assert server.get("/vantor/VantorServer/rtapass")[0] == 200


# ---------------------------------------------------------------- tickets

@pytest.mark.parametrize("args, env, expected", [
    ((), {}, b"OK,0,y"),
    (("--ticket-delay", "2500"), {}, b"OK,2500,y"),
    ((), {"TARN_TESTSERVER_TICKET_DELAY": "700"}, b"OK,700,y"),
    (("--ticket-busy",), {}, b"MAX,0,n"),
    (("--ticket-busy", "--ticket-busy-text", "max"), {}, b"max"),
    ((), {"TARN_TESTSERVER_TICKET_BUSY": "1"}, b"MAX,0,n"),
])
def test_ticket_answer(args, env, expected):
    with TestServer(*args, env=env) as server:
        assert server.get("/vantor/VantorServer/ticket/ra") == (200, expected)


def test_ticket_switches_at_run_time(testserver):
    testserver.control(ticket_delay=1200)
    assert testserver.get("/vantor/VantorServer/ticket/ra")[1] == b"OK,1200,y"
    testserver.control(ticket_busy=1)
    assert b"MAX" in testserver.get("/vantor/VantorServer/ticket/ra")[1].upper()
    testserver.control(ticket_busy=0)
    assert testserver.get("/vantor/VantorServer/ticket/ra")[1] == b"OK,1200,y"
    assert testserver.request("POST", "/tarnserver/control?ticket-delay=-5", body=b"")[0] == 400


CONTROL_ATTEMPTS = [
    # (what sends it, method, extra headers, Host is the server's own address, expected status)
    ("an <img> of another site", "GET", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Dest": "image"}, True, 405),
    ("a form of another site", "POST", {"Origin": "http://attacker.example",
                                        "Content-Type": "application/x-www-form-urlencoded"}, True, 403),
    ("a page of this machine on another port", "POST", {"Origin": "http://127.0.0.1:1"}, True, 403),
    ("a rebound name", "POST", {}, False, 403),
]


@pytest.mark.parametrize("name,method,headers,own_host,expected", CONTROL_ATTEMPTS,
                         ids=[c[0] for c in CONTROL_ATTEMPTS])
def test_foreign_requests_do_not_flip_the_switches(testserver, name, method, headers, own_host, expected):
    headers = dict(headers)
    headers["Host"] = testserver.host_port if own_host else "attacker.example:%d" % testserver.http_port
    status, _, _ = testserver.request(method, "/tarnserver/control?ticket-busy=1", body=b"" if method == "POST" else None,
                                      headers=headers)
    assert status == expected
    assert testserver.get("/vantor/VantorServer/ticket/ra") == (200, b"OK,0,y")
    if not own_host:
        assert testserver.request("GET", "/tarnserver/ports", headers=headers)[0] == 403


def test_controls_exist_only_when_asked_for():
    with TestServer(test_controls=False) as server:
        assert server.request("POST", "/tarnserver/control?ticket-busy=1", body=b"")[0] == 404
        assert server.get("/tarnserver/ports")[0] == 404
        assert server.get("/vantor/VantorServer/ticket/ra") == (200, b"OK,0,y")


# ---------------------------------------------------------------- HTTP framing

AGENT_GET = (b"GET /vantor/VantorServer/mss HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
             b"User-Agent: Mozilla/4.0 (Corvane)\r\nHost: 127.0.0.1\r\n\r\n")


def test_agent_style_request_gets_exact_case_headers(testserver):
    answer = raw_exchange(testserver, AGENT_GET, read_until_close=False)
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"HTTP/1.1 200 OK"
    assert b"Content-Length: %d" % len(body) in lines
    assert b"Content-Type: text/plain" in lines


def test_keep_alive_and_pipelining(testserver):
    connection = http.client.HTTPConnection(testserver.address, testserver.http_port, timeout=10)
    try:
        for _ in range(3):
            connection.request("GET", "/vantor/VantorServer/ticket/ra")
            response = connection.getresponse()
            assert response.read() == b"OK,0,y"
            assert response.getheader("Connection") == "keep-alive"
    finally:
        connection.close()
    # Two requests in one send; the second asks to close.
    started = time.monotonic()
    answer = raw_exchange(testserver, AGENT_GET + AGENT_GET.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
    first, second = answer.split(b"HTTP/1.1 200 OK")[1:]
    assert b"Connection: keep-alive" in first
    assert b"Connection: close" in second
    assert time.monotonic() - started < 8  # closed by the server, not by the read timeout


@pytest.mark.parametrize("request_bytes, status", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /x HTTP/2.0\r\n\r\n", 505),
    (b"GET nopath HTTP/1.1\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\n Folded: x\r\n\r\n", 400),
    (b"POST /vantor/VantorServer/report HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    (b"POST /vantor/VantorServer/report HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
    (b"POST /vantor/VantorServer/report HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400),
    (b"POST /vantor/VantorServer/report HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
    (b"GET / HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", 414),
    (b"GET /nothing/here HTTP/1.1\r\nConnection: close\r\n\r\n", 404),
], ids=["garbage", "http2", "no-slash", "no-colon", "folded", "two-lengths", "negative-length",
        "length-and-chunked", "gzip-encoding", "huge-header", "huge-target", "unknown-path"])
def test_malformed_and_unknown_requests(testserver, request_bytes, status):
    answer = raw_exchange(testserver, request_bytes)
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:80]


def test_body_limit(tmp_path):
    with TestServer("--max-body", "1000") as server:
        head = b"POST /vantor/VantorServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n"
        answer = raw_exchange(server, head + b"x" * 5000)
        assert answer.startswith(b"HTTP/1.1 413 ")
        assert server.reports() == []


def test_ports_file_and_clean_stop(tmp_path):
    ports_file = tmp_path / "ports.json"
    server = TestServer("--ports-file", str(ports_file)).start()
    try:
        written = json.loads(ports_file.read_text())
        assert written == server.ready
        status, body = server.get("/tarnserver/ports")
        assert json.loads(body) == server.ready
    finally:
        server.stop()
    assert server.returncode == 0


def test_uid_cookie_is_handed_out_until_the_client_sends_one(testserver):
    status, headers, _ = testserver.request("GET", "/vantor/VantorServer/mss")
    cookie = headers.get("Set-Cookie", "")
    assert status == 200
    assert re.fullmatch(r"uid=[0-9a-f]{16}; path=/", cookie), cookie
    status, headers, _ = testserver.request("GET", "/vantor/VantorServer/mss",
                                            headers={"Cookie": cookie.split(";")[0]})
    assert "Set-Cookie" not in headers
