#!/usr/bin/env python3
"""A scripted TLS server on 127.0.0.1 for what no real server does on demand:
a connection cut without close_notify, a handshake that never ends, bytes
that are not TLS at all, a body dripped a byte at a time, NTLM challenges
answered inside one TLS connection.

    tls_peer.py MODE CERT KEY [NTLM_TYPE2_BASE64]

The TLS records go through memory BIOs, so the script decides byte by byte
what reaches the socket and when (a close without close_notify is just the
raw socket closed).  Events are printed, one a line, flushed at once:
"ready PORT" once it listens, "accepted N" per connection, and per request
"authorization VALUE" ("-" without one).
"""

import base64
import os
import socket
import ssl
import sys
import threading
import time

MODES = (
    "truncate-length",
    "truncate-close",
    "clean-close",
    "garbage",
    "silent-accept",
    "silent-hello",
    "trickle-handshake",
    "trickle-body",
    "ntlm",
)

print_lock = threading.Lock()


def event(text):
    with print_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def body_of(size, seed):
    """Deterministic bytes the test can compute the same way."""
    out = bytearray(size)
    state = seed & 0xFFFFFFFF
    for i in range(size):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


class Closed(Exception):
    pass


class TlsConnection:
    """The server side of one TLS connection over a raw socket."""

    def __init__(self, raw, context):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.drip_seconds = 0.0  # pause after each byte sent, 0 to send at once
        self.plain = b""

    def flush(self):
        data = self.outgoing.read()
        if not data:
            return
        if self.drip_seconds <= 0:
            self.raw.sendall(data)
            return
        for i in range(len(data)):
            self.raw.sendall(data[i:i + 1])
            time.sleep(self.drip_seconds)

    def fill(self):
        data = self.raw.recv(65536)
        if not data:
            self.incoming.write_eof()
            raise Closed()
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()

    def read_request(self):
        """The next request header, up to its empty line."""
        while b"\r\n\r\n" not in self.plain:
            try:
                self.plain += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
            except ssl.SSLZeroReturnError:
                raise Closed()
        end = self.plain.index(b"\r\n\r\n") + 4
        request, self.plain = self.plain[:end], self.plain[end:]
        return request.decode("latin-1")

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def send_slowly(self, data, seconds_per_byte):
        """Each byte in a record of its own, a pause after each."""
        for i in range(len(data)):
            self.send(data[i:i + 1])
            time.sleep(seconds_per_byte)

    def close_notify(self):
        """A proper TLS close, then the TCP connection ends."""
        try:
            self.tls.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass  # the client's own close_notify is not awaited
        self.flush()
        self.raw.shutdown(socket.SHUT_WR)
        wait_closed(self.raw)

    def cut(self):
        """The TCP connection closed with no close_notify."""
        self.raw.close()


def wait_closed(raw, seconds=60):
    raw.settimeout(seconds)
    try:
        while raw.recv(65536):
            pass
    except OSError:
        pass


def authorization(request):
    for line in request.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "authorization":
            return value.strip()
    return "-"


def ok_header(length=None):
    head = "HTTP/1.1 200 OK\r\n"
    if length is not None:
        head += "Content-Length: %d\r\n" % length
    return (head + "\r\n").encode()


def serve(mode, raw, context, type2):
    if mode == "silent-accept":
        time.sleep(3600)
        return
    if mode == "silent-hello":
        raw.recv(65536)
        time.sleep(3600)
        return
    if mode == "garbage":
        raw.recv(65536)
        raw.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
        wait_closed(raw)
        return
    conn = TlsConnection(raw, context)
    if mode == "trickle-handshake":
        # Well inside every one-second wait of the client: each wait ends
        # with data, none by running out.
        conn.drip_seconds = 0.5
    conn.handshake()
    request = conn.read_request()
    event("authorization " + authorization(request))
    if mode == "truncate-length":
        body = body_of(20000, 1)
        conn.send(ok_header(len(body)) + body[:len(body) // 2])
        conn.cut()
    elif mode == "truncate-close":
        conn.send(ok_header() + body_of(20000, 2)[:10000])
        conn.cut()
    elif mode == "clean-close":
        conn.send(ok_header() + body_of(300000, 3))
        conn.close_notify()
    elif mode == "trickle-body":
        conn.send(ok_header(100000))
        conn.send_slowly(body_of(100000, 4), 1.0)
    elif mode == "ntlm":
        conn.send(b"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n")
        event("authorization " + authorization(conn.read_request()))
        conn.send(("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " + type2 +
                   "\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\nnot yet, no!").encode())
        event("authorization " + authorization(conn.read_request()))
        conn.send(ok_header(18) + b"the protected body")
        wait_closed(raw)


def handle(mode, raw, context, type2):
    try:
        serve(mode, raw, context, type2)
    except (Closed, OSError, ssl.SSLError) as e:
        event("ended " + type(e).__name__)
    finally:
        try:
            raw.close()
        except OSError:
            pass


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in MODES:
        sys.stderr.write("usage: tls_peer.py MODE CERT KEY [NTLM_TYPE2_BASE64]\nmodes: %s\n" % " ".join(MODES))
        return 2
    mode, cert, key = sys.argv[1:4]
    type2 = sys.argv[4] if len(sys.argv) > 4 else base64.b64encode(b"").decode()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    event("ready %d" % listener.getsockname()[1])
    accepted = 0
    while True:
        raw, _ = listener.accept()
        accepted += 1
        event("accepted %d" % accepted)
        threading.Thread(target=handle, args=(mode, raw, context, type2), daemon=True).start()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        os._exit(0)
