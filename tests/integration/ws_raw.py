"""A deliberately bare WebSocket client over a raw socket, for peers that
misbehave in ways a real client library would refuse to."""
import base64
import hashlib
import os
import socket
import struct
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def client_frame(opcode, payload, fin=True, key=b"\x11\x22\x33\x44"):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + key + masked


class RawClient:
    def __init__(self, port, timeout=10, sock=None):
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.pending = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def upgrade(self):
        key = base64.b64encode(os.urandom(16)).decode()
        self.send(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        head = self._read_until(b"\r\n\r\n")
        expected = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        return head, expected

    def _read_until(self, marker):
        while marker not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before %r" % marker)
            self.pending += chunk
        at = self.pending.index(marker) + len(marker)
        head, self.pending = self.pending[:at], self.pending[at:]
        return head.decode("latin-1")

    def _read_exact(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside a frame")
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def read_frame(self):
        """(fin, opcode, payload, header bytes) of the next server frame."""
        b0, b1 = self._read_exact(2)
        header = bytes([b0, b1])
        assert not (b1 & 0x80), "server frames must be unmasked"
        n = b1 & 0x7F
        if n == 126:
            ext = self._read_exact(2)
            header += ext
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self._read_exact(8)
            header += ext
            n = struct.unpack(">Q", ext)[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._read_exact(n), header

    def wait_closed(self, timeout=5):
        """True when the server ends the stream within timeout (no bytes expected)."""
        self.sock.settimeout(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.pending += chunk
        return False
