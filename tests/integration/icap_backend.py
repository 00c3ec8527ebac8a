#!/usr/bin/env python3
"""The back end of the ICAP test. POST: reads the body (chunked or by Content-Length) and
answers "body-length: N", "body-sha256: HEX" and the framing it arrived in. GET /close/N:
N bytes of a fixed pattern with no length, ended by closing the connection. It appends
"METHOD PATH LENGTH" to DIR/requests.log.
    icap_backend.py PORT DIR"""
import hashlib
import http.server
import os
import sys


def pattern(n):
    return bytes(ord("a") + (i * 7 + i // 251) % 26 for i in range(n))


class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _body(self):
        if "chunked" in (self.headers.get("transfer-encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data, "chunked"
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("content-length") or 0)
        return (self.rfile.read(length) if length > 0 else b""), "length"

    def _log(self, length):
        with open(os.path.join(log_dir, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.path} {length}\n")

    def do_POST(self):
        body, framing = self._body()
        self._log(len(body))
        text = (f"body-length: {len(body)}\nbody-sha256: {hashlib.sha256(body).hexdigest()}\n"
                f"framing: {framing}\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def do_GET(self):
        self._body()
        parts = self.path.split("/")
        n = int(parts[2]) if len(parts) > 2 and parts[1] == "close" and parts[2].isdigit() else 0
        self._log(n)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(pattern(n))
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port, log_dir = int(sys.argv[1]), sys.argv[2]
    os.makedirs(log_dir, exist_ok=True)
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Backend).serve_forever()
