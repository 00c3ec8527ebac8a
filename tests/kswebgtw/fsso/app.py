#!/usr/bin/env python3
"""The application behind /app/ for the forms single sign-on test: login pages and a login.cgi
that echoes what it receives.  app.py PORTFILE"""
import http.server
import sys
import urllib.parse

PAGE = """<html><head><title>Login</title></head><body>
<form action="/app/search" method="get"><input type="hidden" name="scope" value="all">
<input name="q"></form>
<form {attrs}>
<input type="hidden" name="csrf" value="tok-42">
<input type="hidden" name="lang" value="de">
<input type="text" name="user"><input type="password" name="pass">
<input type="submit" name="go" value="Login">
</form></body></html>
"""

PAGES = {
    "/app/login.html": ("text/html", 'action="/app/login.cgi" method="post"'),
    "/app/getlogin.html": ("text/html", 'action="login.cgi" method="GET"'),
    "/app/qlogin.html": ("text/html", 'action="/app/login.cgi?from=sso" method="post"'),
    "/app/ctype.html": ("Text/HTML; charset=UTF-8", 'action="/app/login.cgi" method="post"'),
    "/app/json.html": ("application/json", 'action="/app/login.cgi"'),
    "/app/noform.html": ("text/html", 'action="/app/other.cgi"'),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, ctype, body, chunked=False):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Set-Cookie", "appsession=page-cookie-value")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            half = len(data) // 2
            for part in (data[:half], data[half:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    def echo(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        lines = ["method=" + self.command, "query=" + url.query, "body=" + body,
                 "content-type=" + (self.headers.get("Content-Type") or ""),
                 "referer=" + (self.headers.get("Referer") or "")]
        self.send(200, "text/plain", "\n".join(lines) + "\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/app/login.cgi":
            return self.echo()
        if url.path in PAGES:
            ctype, attrs = PAGES[url.path]
            return self.send(200, ctype, PAGE.format(attrs=attrs),
                             chunked=url.path == "/app/noform.html")
        return self.send(404, "text/html", "<html><body>not here</body></html>")

    do_POST = echo


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
