#!/usr/bin/env python3
"""GETs over TLS 1.2 in order, on one connection or several, reporting what the server asked.

  tls_requests.py [--tls13] <port> <cert or -> <key or -> <item>...

--tls13 speaks TLS 1.3 and offers post-handshake authentication (else TLS 1.2).

Each item is a path (a GET on the current connection; "!" before it asks the server to close
the connection after the answer) or "+" (a new connection that offers the session the one
before began with, for resumption). Prints one line per event, in order:
"handshake new|resumed" once a connection is up, "cert-request" for every certificate request
the server sends (in a handshake or a renegotiation), and "<path> <status>" for each answer.
"""
import socket
import ssl
import sys


def main():
    args = sys.argv[1:]
    tls13 = args[0] == "--tls13"
    port, cert, key, *items = args[1:] if tls13 else args
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls13:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.post_handshake_auth = True
    else:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if cert != "-":
        ctx.load_cert_chain(cert, key)

    def on_message(conn, direction, version, content_type, msg_type, data):
        if (direction == "read" and content_type == ssl._TLSContentType.HANDSHAKE
                and msg_type == ssl._TLSMessageType.CERTIFICATE_REQUEST):
            print("cert-request", flush=True)

    ctx._msg_callback = on_message
    conn = None
    session = None

    def connect():
        nonlocal conn
        raw = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
        conn = ctx.wrap_socket(raw, session=session)
        print("handshake", "resumed" if conn.session_reused else "new", flush=True)
        return conn.session  # a renegotiation later replaces it

    def get(path):
        close = path.startswith("!")
        path = path.lstrip("!")
        extra = "Connection: close\r\n" if close else ""
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                raise SystemExit(f"{path}: connection closed")
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        print(path, lines[0].split(" ")[1], flush=True)

    first = connect()
    for item in items:
        if item == "+":
            session = first
            conn.close()
            first = connect()
        else:
            get(item)
    conn.close()


if __name__ == "__main__":
    main()
