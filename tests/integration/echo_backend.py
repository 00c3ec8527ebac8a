#!/usr/bin/env python3
"""A back end that answers every request with what it received, one "name: value" per line:
"request: METHOD TARGET VERSION", each header under its lower-case name, then "body-length: N"
and "body: TEXT". It also appends the request line to DIR/requests.log.
    echo_backend.py PORT DIR"""
import http.server
import os
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        lines = [f"request: {self.command} {self.path} {self.request_version}"]
        lines += [f"{k.lower()}: {v}" for k, v in self.headers.items()]
        lines.append(f"body-length: {len(body)}")
        text = ("\n".join(lines) + "\nbody: ").encode() + body + b"\n"
        with open(os.path.join(log_dir, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.path} {len(body)}\n")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(text)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _answer

    def log_message(self, *args):
        pass


port, log_dir = int(sys.argv[1]), sys.argv[2]
http.server.ThreadingHTTPServer(("127.0.0.1", port), Echo).serve_forever()
