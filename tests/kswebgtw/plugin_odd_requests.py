#!/usr/bin/env python3
"""The odd requests of kswebgtw_odd_requests_test.sh, sent to the stand-in on PORT whose log
directory is LOGS: the rows of tests/integration/odd_requests.py, the fuzz corpora's requests
(the reverse proxy's and the plug-in's: the HTTP parser's, the IIS adapter's, the login
modules') and the plug-in's own rows below, on each road: www.example (Basic) anonymously and
as alice, forms.example anonymously and with alice's session cookie, open.example (not
protected). Every answer is a client's (below 500, or 501 for a method not served; a row of
the plug-in's own has its class on each road), and no log line of severity ERROR, WARNING or
FATAL appears in any file of LOGS.
    plugin_odd_requests.py SOURCE_DIR PORT LOGS"""
import base64
import os
import re
import sys

SRC, PORT, LOGS = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sys.path.insert(0, os.path.join(SRC, "tests/integration"))
from checks import check, summary  # noqa: E402
from odd_requests import CASES, cases, corpus_requests, exchange, expand, form_login, matches  # noqa: E402

# kswebgtw's message lines ("... 0x35F02117 kswebgtw ERROR pic ...") and the plug-in's
# ("... KSWebGTW ERROR   ...").
LOGGED = re.compile(rb"^\S+ (?:0x[0-9A-F]{8} \S+|KSWebGTW) +(FATAL|ERROR|WARNING) ", re.M)

# name | the answer on a protected site anonymously | logged in | on the unprotected site |
# the request ("h" is the road's host). "legal" is a request the client may send: neither 400
# nor 5xx. A Host that names no host and port is 400 on a protected site; the unprotected site's
# requests pass the plug-in untouched, and one the stand-in cannot match to a site goes to the
# first (www.example). The stand-in refuses two Host headers itself.
PLUGIN_CASES = r"""
a Host with a quote|400|400|any|GET /private/ HTTP/1.1\nHost: a"b\n\n
a Host with a space|400|400|any|GET /private/ HTTP/1.1\nHost: a b\n\n
a Host with an angle bracket|400|400|any|GET /private/ HTTP/1.1\nHost: a<b>\n\n
a Host with a back slash|400|400|any|GET / HTTP/1.1\nHost: a\\b\n\n
a Host with a path|400|400|any|GET /private/ HTTP/1.1\nHost: h/x\n\n
a Host with a user|400|400|any|GET /private/ HTTP/1.1\nHost: u@h\n\n
a Host port of 99999|400|400|any|GET /private/ HTTP/1.1\nHost: h:99999\n\n
a Host port of -1|400|400|any|GET /private/ HTTP/1.1\nHost: h:-1\n\n
a Host port of 0|400|400|any|GET /private/ HTTP/1.1\nHost: h:0\n\n
a Host port of letters|400|400|any|GET / HTTP/1.1\nHost: h:ab\n\n
a Host port left empty|400|400|any|GET /private/ HTTP/1.1\nHost: h:\n\n
a Host of a port alone|400|400|any|GET /private/ HTTP/1.1\nHost: :80\n\n
an IPv6 Host unterminated|400|400|any|GET /private/ HTTP/1.1\nHost: [::1\n\n
an IPv6 Host of letters|400|400|any|GET /private/ HTTP/1.1\nHost: [zz]:80\n\n
an empty Host|400|400|any|GET /private/ HTTP/1.1\nHost: \n\n
a Host of 300 letters|4xx|4xx|any|GET /private/ HTTP/1.1\nHost: {N300}\n\n
a Host with a NUL|4xx|4xx|any|GET /private/ HTTP/1.1\nHost: a\x00b\n\n
a Host of odd bytes on the index|400|400|any|GET / HTTP/1.1\nHost: \xff\xfe\n\n
a Host, then another naming the unprotected site|400|400|400|GET /private/ HTTP/1.1\nHost: h\nHost: open.example\n\n
no Host in HTTP/1.1|400|400|any|GET /private/ HTTP/1.1\n\n
no Host in HTTP/1.0|legal|legal|legal|GET /private/ HTTP/1.0\n\n
no Host in HTTP/1.0: the index|legal|legal|legal|GET / HTTP/1.0\n\n
an IPv6 Host|legal|legal|legal|GET /private/ HTTP/1.1\nHost: [::1]:80\n\n
a Host in upper case with a port|legal|legal|legal|GET /private/ HTTP/1.1\nHost: WWW.EXAMPLE:80\n\n
the scripted module's session cookie of odd bytes|legal|legal|legal|GET / HTTP/1.1\nHost: h\nCookie: GTWTESTSESSION=%FF"\\\n\n
two session cookies of the scripted module|legal|legal|legal|GET / HTTP/1.1\nHost: h\nCookie: GTWTESTSESSION=a; GTWTESTSESSION=b\n\n
the Basic module's session header forged|legal|legal|legal|GET / HTTP/1.1\nHost: h\nVRWebGTW-BA-Session-ID: \xff"<\n\n
the login form: a gtw_url of odd bytes|any|any|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 48\n\nusername=alice&password=secret&gtw_url=%FF%22%3C
the login form: a gtw_url of another host|any|any|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 59\n\nusername=alice&password=secret&gtw_url=http://evil.example/
"""


def logged(new):
    """The ERROR, WARNING and FATAL lines of new log text, each with the line that follows."""
    out = []
    for m in LOGGED.finditer(new):
        rest = new[m.end():].split(b"\n", 2)
        out.append((m.group(0) + rest[0] + b" | " + (rest[1] if len(rest) > 1 else b"")).decode(errors="replace"))
    return out


class Logs:
    """What the files of the log directory gained since the last look."""

    def __init__(self):
        self.sizes = {}
        self.take()

    def take(self):
        new = b""
        for name in sorted(os.listdir(LOGS)):
            path = os.path.join(LOGS, name)
            if not os.path.isfile(path):
                continue
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                f.seek(self.sizes.get(name, 0) if size >= self.sizes.get(name, 0) else 0)
                new += f.read()
            self.sizes[name] = size
        return new


def with_header(request, line):
    """The request with one more header line after its request line (none for a request
    without a header section, or one that carries a header of that name already)."""
    head, sep, _ = request.partition(b"\r\n")
    name = line.split(b":", 1)[0].lower()
    if not sep or b" HTTP/" not in head or re.search(rb"(?im)^" + re.escape(name) + rb":", request):
        return request
    return head + b"\r\n" + line + b"\r\n" + request[len(head) + 2:]


def on_host(request, host):
    return request.replace(b"\r\nHost: h\r\n", b"\r\nHost: " + host + b"\r\n").replace(
        b"Host: h:", b"Host: " + host + b":").replace(b"Host: h/", b"Host: " + host + b"/").replace(
        b"Host: u@h\r\n", b"Host: u@" + host + b"\r\n")


def plugin_corpora():
    """The plug-in's own corpora of requests: the HTTP parser's heads, the IIS adapter's
    requests (first byte 0: a request line without its version, its header lines, the body) and
    the login modules' inputs (first byte: the module; Basic's are header lines, the others a
    posted body)."""
    d = os.path.join(SRC, "fuzz/gtw_http/request_corpus")
    for entry in sorted(os.listdir(d)):
        data = open(os.path.join(d, entry), "rb").read()
        yield f"gtw_http/request_corpus/{entry}", data if b"\r\n\r\n" in data else data + b"\r\n\r\n"
    d = os.path.join(SRC, "fuzz/corpus/gtw_iis7_fuzz")
    for entry in sorted(os.listdir(d)):
        data = open(os.path.join(d, entry), "rb").read()
        if not data or data[0] != 0:
            continue
        head, _, body = data[1:].replace(b"\r\n", b"\n").partition(b"\n\n")
        lines = head.split(b"\n")
        request = lines[0] + b" HTTP/1.1\r\n" + b"".join(l + b"\r\n" for l in lines[1:] if l)
        if not re.search(rb"(?im)^host:", request):
            request += b"Host: h\r\n"
        yield f"gtw_iis7_fuzz/{entry}", request + b"\r\n" + body
    d = os.path.join(SRC, "fuzz/corpus/gtw_login_requests_fuzz")
    for entry in sorted(os.listdir(d)):
        data = open(os.path.join(d, entry), "rb").read()
        if not data:
            continue
        kind, rest = data[0] % 7, data[1:]
        if kind <= 2:
            lines = b"".join(l.rstrip(b"\r") + b"\r\n" for l in rest.split(b"\n") if l.strip())
            yield f"gtw_login_requests_fuzz/{entry}", b"GET /app/ HTTP/1.1\r\nHost: h\r\n" + lines + b"\r\n"
        else:
            uri = b"/qvmslogin.form" if kind <= 4 else (b"/tokenlogin.form" if kind == 5 else b"/nexttoken.form")
            yield f"gtw_login_requests_fuzz/{entry}", (
                b"POST " + uri + b" HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: " + str(len(rest)).encode() + b"\r\n\r\n" + rest)


def main():
    logs = Logs()
    session = form_login(PORT, "forms.example", "username=alice&password=secret", "GTWTESTSESSION")
    check("alice logs in at the forms site", True, session is not None)
    alice = b"Authorization: Basic " + base64.b64encode(b"alice:secret")
    # (road, host, a header of the road's login, which answer of a row of the plug-in's own)
    roads = [
        ("www.example", b"www.example", None, 0),
        ("www.example as alice", b"www.example", alice, 1),
        ("forms.example", b"forms.example", None, 0),
        ("forms.example with alice's session", b"forms.example", b"Cookie: " + (session or "none").encode(), 1),
        ("open.example", b"open.example", None, 2),
    ]
    # The reverse proxy's statuses are its own: here each of its rows is a client's answer.
    requests = [(name, ("any",) * 3, expand(r)) for name, _, r in cases(CASES)]
    requests += [(name, ("any",) * 3, r) for name, r in corpus_requests(SRC)]
    requests += [(name, ("any",) * 3, r) for name, r in plugin_corpora()]
    for line in PLUGIN_CASES.strip("\n").split("\n"):
        name, anonymous, logged_in, unprotected, r = line.split("|", 4)
        requests.append((name, (anonymous, logged_in, unprotected), expand(r)))
    logs.take()
    for road, host, header, column in roads:
        for name, wants, request in requests:
            want = wants[column]
            sent = on_host(request, host)
            if header is not None:
                sent = with_header(sent, header)
            status = exchange(sent, PORT)
            ok = 0 < status < 500 and status != 400 if want == "legal" else matches(want, status)
            check(f"{road}: {name}: {want}", True, ok or f"{status}")
            check(f"{road}: {name}: no ERROR or WARNING", [], logged(logs.take()))
    # A line written after its request's answer went out belongs to some request too.
    check("no ERROR or WARNING in the logs", [], logged(b"".join(
        open(os.path.join(LOGS, n), "rb").read() for n in sorted(os.listdir(LOGS))
        if os.path.isfile(os.path.join(LOGS, n)))))
    return summary()


if __name__ == "__main__":
    sys.exit(main())
