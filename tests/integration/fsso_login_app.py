#!/usr/bin/env python3
"""A small application with its own HTML login form, for the forms single-sign-on test.

GET  /login.html   the login page: a form posting to /app/login.do with hidden fields, a
                   cookie "pre" (on the page) and "both" (replaced by the login answer)
GET  /gz.html      the same page gzip-encoded
GET  /other.html   a form whose action leads to another junction
GET  /get.html     a form without METHOD and ACTION: the fields come back as its query
POST /login.do     records the posted body and the cookies it was sent, answers "welcome"
GET  /posted       what the last login post carried
usage: fsso_login_app.py PORT [OTHER-ACTION]
"""
import gzip
import http.server
import sys

PAGE = (b'<html><head><title>Login</title></head><body>'
        b'<!-- <form action="/app/decoy.do"><input type="hidden" name="decoy" value="1"> -->'
        b'<form action="/app/search"><input type="hidden" name="q" value="x"></form>'
        b'<form method="post" action="login.do">'
        b'<input type="text" name="user" value="">'
        b'<input type="password" name="pass" value="">'
        b'<input type="hidden" name="token" value="t&amp;1">'
        b'<input type="hidden" name="lang" value="&#233;&#x41;">'
        b'</form></body></html>')
OTHER = b'<html><body><form method="post" action="%s"></form></body></html>'
posted = {"body": b"", "cookie": ""}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, headers=()):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        html = ("Content-Type", "text/html")
        if self.path.startswith("/get.html?"):
            posted["body"] = self.path.split("?", 1)[1].encode()
            posted["cookie"] = self.headers.get("Cookie", "") + "|" + \
                self.headers.get("Content-Length", "none")
            self.send(b"welcome get", [("Content-Type", "text/plain")])
        elif self.path == "/get.html":
            self.send(b'<form action=""><input type=hidden name=h value=1></form>', [html])
        elif self.path == "/login.html":
            self.send(PAGE, [html, ("Set-Cookie", "pre=1; Path=/"),
                             ("Set-Cookie", "both=page; Path=/")])
        elif self.path == "/gz.html":
            self.send(gzip.compress(PAGE), [html, ("Content-Encoding", "gzip")])
        elif self.path == "/other.html":
            action = sys.argv[2] if len(sys.argv) > 2 else "/login.do"
            self.send(OTHER % action.encode(), [html])
        elif self.path == "/posted":
            self.send(posted["body"] + b"\n" + posted["cookie"].encode(),
                      [("Content-Type", "text/plain")])
        else:
            self.send(b"page " + self.path.encode(), [("Content-Type", "text/plain")])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        posted["body"] = self.rfile.read(length)
        posted["cookie"] = self.headers.get("Cookie", "") + "|" + \
            self.headers.get("Content-Type", "")
        self.send(b"welcome", [("Content-Type", "text/plain"),
                               ("Set-Cookie", "both=login; Path=/")])


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
