#!/usr/bin/env python3
"""A back end that sends a file gzip-coded as a transfer coding, which no request asked for:
GET /chunked/NAME with "Transfer-Encoding: gzip, chunked", GET /close/NAME with
"Transfer-Encoding: gzip" and the body ended by closing the connection. NAME is a file of DIR,
sent as text/html. It appends "PATH" to DIR/requests.log.
    coded_backend.py PORT DIR"""
import gzip
import http.server
import os
import sys


class Coded(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.split("/")
        name = os.path.basename(parts[2]) if len(parts) == 3 else ""
        path = os.path.join(base_dir, name)
        if parts[1] not in ("chunked", "close") or not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(os.path.join(base_dir, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        coded = gzip.compress(open(path, "rb").read())
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if parts[1] == "chunked":
            self.send_header("Transfer-Encoding", "gzip, chunked")
            self.end_headers()
            for at in range(0, len(coded), 1000):
                piece = coded[at:at + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Transfer-Encoding", "gzip")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(coded)
            self.close_connection = True
        self.wfile.flush()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port, base_dir = int(sys.argv[1]), sys.argv[2]
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Coded).serve_forever()
