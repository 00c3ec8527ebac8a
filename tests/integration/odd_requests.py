"""The odd-requests table that the end-to-end tests send to the servers as clients could:
paths, methods, headers and bodies a client alone chooses, one raw request each over a socket,
with the helpers that expand a case into its bytes, send it and judge the answer's status. The
reverse proxy's test (odd_requests_test.py) holds each case to its status; the plug-in's
(tests/kswebgtw/kswebgtw_odd_requests_test.sh) to a client's answer: below 500, 501 for a
method not served."""
import os
import re
import socket
import ssl
import struct
import time

# name | the answer: a status ("404") or a class ("4xx") | the request, \r\n-ended lines
# ("\n" below stands for "\r\n"; a case ending without a blank line is sent as written).
# TRACE is refused as shipped (501) on both kinds of junction, in any case of its name.
CASES = r"""
a file|200|GET /index.html HTTP/1.1\nHost: h\n\n
a name ending in "."|404|GET /index.html. HTTP/1.1\nHost: h\n\n
a missing name ending in "."|404|GET /nosuch. HTTP/1.1\nHost: h\n\n
a name ending in ". "|404|GET /index.html.%20. HTTP/1.1\nHost: h\n\n
a directory ending in "."|404|GET /private./ HTTP/1.1\nHost: h\n\n
a name ending in ".." below a file|404|GET /index.html/x.. HTTP/1.1\nHost: h\n\n
a decoded quote|400|GET /a%22b HTTP/1.1\nHost: h\n\n
a decoded backslash|400|GET /a%5cb HTTP/1.1\nHost: h\n\n
a decoded backslash climbing|400|GET /a%5c..%5c..%5cetc%5cpasswd HTTP/1.1\nHost: h\n\n
a quote in the path as sent|4xx|GET /a"b HTTP/1.1\nHost: h\n\n
a colon|400|GET /a:b HTTP/1.1\nHost: h\n\n
a star|400|GET /a*b HTTP/1.1\nHost: h\n\n
a decoded question mark|400|GET /a%3Fb HTTP/1.1\nHost: h\n\n
a bar|400|GET /a|b HTTP/1.1\nHost: h\n\n
angle brackets|400|GET /%3Cb%3E HTTP/1.1\nHost: h\n\n
a short name|404|GET /PROGRA~1 HTTP/1.1\nHost: h\n\n
a short name with its extension|404|GET /INDEX~1.HTM HTTP/1.1\nHost: h\n\n
a user directory|404|GET /~root/ HTTP/1.1\nHost: h\n\n
a byte that is no UTF-8|400|GET /%FF.html HTTP/1.1\nHost: h\n\n
an overlong UTF-8 slash|400|GET /%C0%AFetc HTTP/1.1\nHost: h\n\n
a UTF-8 name|404|GET /%C3%A9t%C3%A9.html HTTP/1.1\nHost: h\n\n
a decoded NUL|400|GET /index.html%00.txt HTTP/1.1\nHost: h\n\n
a decoded climb|400|GET /..%2f..%2fetc%2fpasswd HTTP/1.1\nHost: h\n\n
a climb as sent|4xx|GET /../../etc/passwd HTTP/1.1\nHost: h\n\n
a dot segment|404|GET /a/./b HTTP/1.1\nHost: h\n\n
a name too long for the file system|404|GET /{N300} HTTP/1.1\nHost: h\n\n
a path too long for the file system|404|GET {P5000} HTTP/1.1\nHost: h\n\n
a bad percent escape|400|GET /a%zz HTTP/1.1\nHost: h\n\n
a lone percent|400|GET /a% HTTP/1.1\nHost: h\n\n
a control byte decoded|4xx|GET /a%01b HTTP/1.1\nHost: h\n\n
a query of odd bytes|400|GET /index.html?%FF%00%22%5c=%zz HTTP/1.1\nHost: h\n\n
an absolute URI|200|GET http://h/index.html HTTP/1.1\nHost: h\n\n
an absolute URI of another scheme|4xx|GET ftp://h/index.html HTTP/1.1\nHost: h\n\n
an asterisk target for GET|4xx|GET * HTTP/1.1\nHost: h\n\n
no slash|2xx|GET index.html HTTP/1.1\nHost: h\n\n
TRACE on the root junction|501|TRACE /index.html HTTP/1.1\nHost: h\nCookie: a=b\n\n
TRACE of a name ending in "."|501|TRACE /index.html. HTTP/1.1\nHost: h\n\n
TRACE of a decoded quote|501|TRACE /a%22b HTTP/1.1\nHost: h\n\n
trace in lower case|501|trace /index.html HTTP/1.1\nHost: h\n\n
TRACE through a remote junction|501|TRACE /odd/x HTTP/1.1\nHost: h\nCookie: a=b\n\n
TRACE of the login form|501|TRACE /qvmslogin.form HTTP/1.1\nHost: h\n\n
PATCH|501|PATCH /index.html HTTP/1.1\nHost: h\nContent-Length: 1\n\nx
an unknown method|4xx|BREW /pot HTTP/1.1\nHost: h\n\n
a method of odd bytes|4xx|G\x01T / HTTP/1.1\nHost: h\n\n
PROPFIND|501|PROPFIND / HTTP/1.1\nHost: h\nDepth: 1\n\n
CONNECT|4xx|CONNECT h:443 HTTP/1.1\nHost: h:443\n\n
OPTIONS *|4xx|OPTIONS * HTTP/1.1\nHost: h\n\n
OPTIONS with a body and no type|400|OPTIONS /index.html HTTP/1.1\nHost: h\nContent-Length: 1\n\nx
DELETE of a missing file|any|DELETE /nosuch.html HTTP/1.1\nHost: h\n\n
DELETE of a name ending in "."|any|DELETE /index.html. HTTP/1.1\nHost: h\n\n
PUT of a name with a quote|any|PUT /a%22b HTTP/1.1\nHost: h\nContent-Length: 1\n\nx
POST to a plain file|4xx|POST /index.html HTTP/1.1\nHost: h\nContent-Length: 3\n\na=1
HTTP/0.9|4xx|GET /\n\n
a connection reset in the request line|any|GET /index{RESET}
a connection reset in the headers|any|GET /index.html HTTP/1.1\nHost: h\nX-A: {RESET}
a connection reset in the body|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Length: 100\n\nusername={RESET}
an unknown version|4xx|GET / HTTP/3.7\nHost: h\n\n
a version of letters|4xx|GET / HTTP/x.y\nHost: h\n\n
HTTP/1.1 without Host|400|GET / HTTP/1.1\n\n
two Host headers|400|GET / HTTP/1.1\nHost: a\nHost: b\n\n
a Host of odd bytes|4xx|GET / HTTP/1.1\nHost: a"b\\c<d>\n\n
a header without a colon|400|GET / HTTP/1.1\nHost: h\nNoColon\n\n
a header name with a space|400|GET / HTTP/1.1\nHost: h\nBad Name: x\n\n
a folded header|4xx|GET / HTTP/1.1\nHost: h\nX-A: a\n b\n\n
a header of 20000 bytes|any|GET / HTTP/1.1\nHost: h\nX-Big: {N20000}\n\n
a request line of 20000 bytes|4xx|GET /{N20000} HTTP/1.1\nHost: h\n\n
400 headers|any|GET / HTTP/1.1\nHost: h\n{H400}\n
a bad If-Modified-Since|200|GET /index.html HTTP/1.1\nHost: h\nIf-Modified-Since: yesterday\n\n
an If-Modified-Since of odd bytes|200|GET /index.html HTTP/1.1\nHost: h\nIf-Modified-Since: \xff\xfe"\\\n\n
a bad Range|200|GET /index.html HTTP/1.1\nHost: h\nRange: bytes=z-a\n\n
a bad Content-Length|400|POST /index.html HTTP/1.1\nHost: h\nContent-Length: abc\n\n
a negative Content-Length|400|POST /index.html HTTP/1.1\nHost: h\nContent-Length: -1\n\n
a Content-Length beyond 64 bits|4xx|POST /index.html HTTP/1.1\nHost: h\nContent-Length: 99999999999999999999999\n\n
two Content-Lengths that differ|400|POST /index.html HTTP/1.1\nHost: h\nContent-Length: 1\nContent-Length: 2\n\nxy
Content-Length and chunked|4xx|POST /index.html HTTP/1.1\nHost: h\nContent-Length: 3\nTransfer-Encoding: chunked\n\n0\n\n
an unknown transfer coding|4xx|POST /index.html HTTP/1.1\nHost: h\nTransfer-Encoding: gzip\n\n
a chunk size of letters|any|PUT /nosuch.txt HTTP/1.1\nHost: h\nTransfer-Encoding: chunked\n\nzz\nx\n0\n\n
an odd Expect|4xx|POST /index.html HTTP/1.1\nHost: h\nExpect: tea\nContent-Length: 1\n\nx
a Cookie of odd bytes|4xx|GET /index.html HTTP/1.1\nHost: h\nCookie: ;;=;\x01"=\\; $Version=x\n\n
a session cookie of no session|200|GET /index.html HTTP/1.1\nHost: h\nCookie: KS-SESSION-ID=nosuch\n\n
a session cookie of odd bytes|200|GET /index.html HTTP/1.1\nHost: h\nCookie: KS-SESSION-ID=%FF"\\\n\n
two session cookies|200|GET /index.html HTTP/1.1\nHost: h\nCookie: KS-SESSION-ID=a; KS-SESSION-ID=b\n\n
a failover cookie of odd bytes|200|GET /index.html HTTP/1.1\nHost: h\nCookie: KS-ID=%%%; KS-ECC=\xff\n\n
Basic of no base64|any|GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic !!!\n\n
Basic without a colon|any|GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic YWJj\n\n
an unknown authorization scheme|any|GET /private/ HTTP/1.1\nHost: h\nAuthorization: Bogus x\n\n
Negotiate of garbage|any|GET /private/ HTTP/1.1\nHost: h\nAuthorization: Negotiate !!!\n\n
an odd Accept-Language|200|GET /index.html HTTP/1.1\nHost: h\nAccept-Language: ;q=x,,\xff,*;q=-1\n\n
an odd Accept-Language on an error page|404|GET /nosuch HTTP/1.1\nHost: h\nAccept-Language: ../../etc\n\n
a Referer of script on an error page|404|GET /nosuch HTTP/1.1\nHost: h\nReferer: javascript:alert(1)\n\n
an odd Accept-Encoding|200|GET /index.html HTTP/1.1\nHost: h\nAccept-Encoding: gzip;q=x, *;q=\n\n
an odd User-Agent|4xx|GET /index.html HTTP/1.1\nHost: h\nUser-Agent: \xff\x01"\\\n\n
forged identity headers|200|GET /index.html HTTP/1.1\nHost: h\nkq-user: root\nkq-creds: x\niv-user: root\n\n
Max-Forwards 0 on OPTIONS|200|OPTIONS /index.html HTTP/1.1\nHost: h\nMax-Forwards: 0\n\n
a bad Max-Forwards|2xx|OPTIONS /index.html HTTP/1.1\nHost: h\nMax-Forwards: x\n\n
a remote junction: a name ending in "."|2xx|GET /odd/x. HTTP/1.1\nHost: h\n\n
a remote junction: a decoded quote|2xx|GET /odd/a%22b HTTP/1.1\nHost: h\n\n
a remote junction: a decoded backslash|2xx|GET /odd/a%5cb HTTP/1.1\nHost: h\n\n
a remote junction: a byte that is no UTF-8|4xx|GET /odd/%FF HTTP/1.1\nHost: h\n\n
a remote junction: DELETE|2xx|DELETE /odd/x HTTP/1.1\nHost: h\n\n
a remote junction: a junction point ending in "."|4xx|GET /odd. HTTP/1.1\nHost: h\n\n
the login form by GET|404|GET /qvmslogin.form HTTP/1.1\nHost: h\n\n
the login form: an empty body|404|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Length: 0\n\n
the login form: no password|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 33\n\nusername=x&login-form-type=pwd&x=
the login form: an unknown user|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 49\n\nusername=nobody&password=x&login-form-type=pwd&a=
the login form: odd bytes|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 56\n\nusername=%FF%00"\\&password=%zz%&login-form-type=pwd&&==
the login form: an unknown form type|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 41\n\nusername=a&password=b&login-form-type=zzz
the login form: a user name of 2000 bytes|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 2039\n\nusername={N2000}&password=b&login-form-type=pwd
the login form: the token form without a token|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 32\n\nusername=a&login-form-type=token
the login form: a multipart body|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: multipart/form-data; boundary=b\nContent-Length: 12\n\n--b\nx\n--b--
the login form: chunked|any|POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nTransfer-Encoding: chunked\n\n5\nusern\n0\n\n
the login form: a query of odd bytes|400|GET /qvmslogin.form?%FF=%zz&token=%00 HTTP/1.1\nHost: h\n\n
the login form with a name ending in "."|any|GET /qvmslogin.form. HTTP/1.1\nHost: h\n\n
the logout page|any|GET /qvmslogout HTTP/1.1\nHost: h\n\n
the logout page: odd bytes after it|any|GET /qvmslogout%22%5c. HTTP/1.1\nHost: h\n\n
the password page without a session|any|GET /qvmspasswd HTTP/1.1\nHost: h\n\n
the password form without a session|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nContent-Type: application/x-www-form-urlencoded\nContent-Length: 21\n\nold=a&new1=b&new2=b&c
the password form: odd bytes|any|POST /qvmspasswd.form HTTP/1.1\nHost: h\nContent-Length: 8\n\n%FF&&==%
the switch-user form without a session|any|POST /qvmssu.form HTTP/1.1\nHost: h\nContent-Length: 5\n\nx=%zz
the certificate prompt over HTTP|any|GET /qvmscertpromptinit HTTP/1.1\nHost: h\n\n
the certificate prompt stages|any|GET /qvmscertpromptstage1 HTTP/1.1\nHost: h\n\n
the skip page without a session|any|GET /qvmsskip HTTP/1.1\nHost: h\n\n
the displacement page without a session|any|GET /qvmsdisplace HTTP/1.1\nHost: h\n\n
the temporary session page without a cookie|any|GET /qvmstempsession HTTP/1.1\nHost: h\n\n
the temporary session page: a cookie of garbage|any|GET /qvmstempsession HTTP/1.1\nHost: h\nCookie: KS-SESSION-ID=\xff"\n\n
the cross-domain page: no token|any|GET /qvmscdsso HTTP/1.1\nHost: h\n\n
the cross-domain page: a token of garbage|any|GET /qvmscdsso?PD-VFHOST=%FF&PD-VF=%zz"\\ HTTP/1.1\nHost: h\n\n
the vouch-for page: odd arguments|any|GET /qvmsvouchfor?ecsso-token=%FF&ecsso-master=a"b HTTP/1.1\nHost: h\n\n
a management page name of its own|any|GET /qvmsnothing HTTP/1.1\nHost: h\n\n
HTTPS: Basic of no base64|401|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic !!!\n\n
HTTPS: Basic without a colon|401|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic YWJj\n\n
HTTPS: Basic of an unknown user|401|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic bm9ib2R5Ong=\n\n
HTTPS: Basic of odd bytes|401|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic /wAiXDo6Ig==\n\n
HTTPS: Basic of 4000 bytes|4xx|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: Basic {N4000}\n\n
HTTPS: an empty Authorization|401|{TLS}GET /private/ HTTP/1.1\nHost: h\nAuthorization: \n\n
HTTPS: a name ending in "."|404|{TLS}GET /index.html. HTTP/1.1\nHost: h\n\n
HTTPS: TRACE|501|{TLS}TRACE /index.html HTTP/1.1\nHost: h\n\n
HTTPS: the login form of odd bytes|any|{TLS}POST /qvmslogin.form HTTP/1.1\nHost: h\nContent-Length: 10\n\n%FF&&==%zz
"""


def expand(text):
    """The request bytes of a case: "\\n" is CRLF, "\\xHH" a byte, {N<k>} k letters,
    {P<k>} a path of k bytes in names of 200, {H<k>} k header lines."""
    text = re.sub(r"\{N(\d+)\}", lambda m: "a" * int(m.group(1)), text)
    text = re.sub(r"\{P(\d+)\}", lambda m: ("/" + "b" * 199) * (int(m.group(1)) // 200), text)
    text = re.sub(r"\{H(\d+)\}",
                  lambda m: "".join(f"X-H{i}: v\\n" for i in range(int(m.group(1)))), text)
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\n", i):
            out += b"\r\n"
            i += 2
        elif text.startswith("\\x", i):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        elif text.startswith("\\\\", i):
            out += b"\\"
            i += 2
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def read_until(s, end):
    """What the socket gives until end has come (or the connection ends or fails)."""
    data = b""
    try:
        while end not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def form_login(port, host, body, cookie):
    """The cookie ("NAME=VALUE" of the name cookie) that a post of the form body to
    /qvmslogin.form on host sets, or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"POST /qvmslogin.form HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body.encode())
        head = read_until(s, b"\r\n\r\n")
    m = re.search(rb"(?im)^set-cookie: *(" + re.escape(cookie.encode()) + rb"=[^;\r\n]+)", head)
    return m.group(1).decode() if m else None


def status_of(data):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return int(m.group(1)) if m else 0


def cases(text):
    """The (name, answer, request text) of each line of a table."""
    for line in text.strip("\n").split("\n"):
        name, want, request = line.split("|", 2)
        yield name, want, request


def corpus_requests(src):
    """The (name, bytes) of the fuzz corpora's HTTP requests as a client would send them (the
    first byte of vxdaemon_http_request_fuzz's inputs is the fuzzer's own; a request without
    its end gets a Host line and the blank line)."""
    for corpus in ("vxdaemon_http_request_fuzz", "vxdaemon_request_line_fuzz"):
        directory = os.path.join(src, "fuzz/corpus", corpus)
        for entry in sorted(os.listdir(directory)):
            data = open(os.path.join(directory, entry), "rb").read()
            request = data[1:] if corpus == "vxdaemon_http_request_fuzz" else data
            if b"\r\n\r\n" not in request and b"\n\n" not in request:
                request = request.rstrip(b"\r\n") + b"\r\nHost: h\r\n\r\n"
            yield f"{corpus}/{entry}", request


def exchange(request, port, https_port=None):
    """The status of the server's answer to the request bytes, 0 when none came. A request
    beginning with "{TLS}" goes to the HTTPS port (to the port when there is none); one ending
    in "{RESET}" is cut off there by a reset of the connection."""
    if request.startswith(b"{TLS}") and https_port is None:
        request = request[5:]
    if request.startswith(b"{TLS}"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        plain = socket.create_connection(("127.0.0.1", https_port), timeout=15)
        with context.wrap_socket(plain) as s:
            s.sendall(request[5:])
            return status_of(read_until(s, b"\r\n"))
    if request.endswith(b"{RESET}"):
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            s.sendall(request[:-7])
            time.sleep(0.3)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        time.sleep(0.2)
        return 0
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        try:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # a request it refused before reading it all: its answer still counts
        return status_of(read_until(s, b"\r\n"))


def matches(want, status):
    """A status, a class ("4xx"), or "any": an answer below 500, 501 for a method not served,
    or none (a closed connection)."""
    if want == "any":
        return status < 500 or status == 501
    return str(status) == want or (want.endswith("xx") and str(status)[:1] == want[0])
