#!/usr/bin/env bash
# The request-log format that docs/operators.md gives for the Common Log Format, taken from the
# notes into a laid-out instance file: each request's line is host, identity, user, the time in
# brackets, the request line in quotes, status and bytes, as the Common Log Format has them
# (only the line end is CR LF). The shipped format writes the time without brackets.
#   request_log_clf_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_request_log_clf
log=$root/www-default/log/request.log
# The line of the notes' code block, as written there.
format=$(sed -n 's/^request-log-format = \(.*\[%t\] "%r".*\)$/\1/p' "$src/docs/operators.md")
check "the notes give one format line for the Common Log Format" 1 \
  "$([ -n "$format" ] && printf '%s\n' "$format" | wc -l)"
shipped=$(sed -n 's/^request-log-format = //p' "$src/data/vexgardd/vexgardd.conf")

# One run with a format: "/" as a visitor, alice's login and her page; the stop writes the log.
run_with() {  # format
  rm -f "$log"
  jt_conf logging request-log-format "$1"
  jt_start
  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/"
  jt_login alice secret "$root/jar" >/dev/null
  bytes=$(curl -s -o /dev/null -w '%{size_download}' -b "$root/jar" --max-time 10 \
    "http://127.0.0.1:$port/private/page-1k.html")
  jt_stop
}

run_with "$format"
time='[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}'
check "the notes' format: every line is a Common Log Format line" 0 \
  "$(grep -cvE "^[^ ]+ - [^ ]+ \[$time\] \"[A-Z]+ [^ ]+ HTTP/1\.[01]\" [0-9]{3} ([0-9]+|-)"$'\r'"\$" "$log")"
check_grep "the notes' format: a visitor's request" \
  "^127\.0\.0\.1 - - \[$time\] \"GET / HTTP/1\.1\" 200 [0-9]+"$'\r'"\$" "$log"
check_grep "the notes' format: alice's page, her name, its bytes" \
  "^127\.0\.0\.1 - alice \[$time\] \"GET /private/page-1k\.html HTTP/1\.1\" 200 $bytes"$'\r'"\$" "$log"

run_with "$shipped"
check_grep "the shipped format: the time without brackets" \
  "^127\.0\.0\.1 - - $time \"GET / HTTP/1\.1\" 200 [0-9]+"$'\r'"\$" "$log"

# No request forges a line or a field. With the notes' format, a request whose decoded URI
# closes the quoted request line is read by a Common Log Format parser with its real status.
rm -f "$log"
jt_conf logging request-log-format "$format"
jt_start
forged_status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 \
  "http://127.0.0.1:$port/q%22%20200%20999%20forged")
jt_stop
clf=$(python3 - "$log" <<'PY'
import re, sys
line = open(sys.argv[1], "rb").read().decode("utf-8").split("\r\n")[0]
m = re.fullmatch(r'(\S+) (\S+) (\S+) \[([^]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+|-)', line)
print(f"{m.group(5)}|{m.group(6)}" if m else f"no CLF line: {line!r}")
PY
)
check "a forged request line: one quoted field, its real status" \
  "GET /q\\x22 200 999 forged HTTP/1.1|$forged_status" "$clf"
sent_format=$(sed -n 's/^request-log-format = \(.*%Z%Q.*\)$/\1/p' "$src/docs/operators.md")
check "the notes give a format of the request as sent" \
  '%h %l %u [%t] "%m %Z%Q %H" %s %b' "$sent_format"

# Every directive and every log that carries what a client sent, against a table of forged
# requests (bytes as sent): each value stays one field of one line, escaped ("\xHH" for a
# quote, a backslash, a control byte and a byte that is not UTF-8; well-formed UTF-8 as it is).
# The same script sends the table and, after the stop has written the logs, checks them.
cat >"$root/forged.py" <<'PY'
import json, re, socket, sys
FIELDS = "%m|%r|%U|%q|%Q|%z|%Z|%H|%v|%{X-Forged}i|%{forged}e|%u".split("|")
Q, B = "\\x22", "\\x5c"  # a quote and a backslash, escaped
# (what, request line, headers, {directive: logged value}, referer logged, agent logged);
# the referer log writes "<referer> -> <URI as sent>", the agent log an authenticated user's agent.
ROWS = [
    ("a decoded quote closes no field", b"GET /q%22%20200%20999%20forged HTTP/1.1", b"",
     {"%r": f"GET /q{Q} 200 999 forged HTTP/1.1", "%U": f"/q{Q} 200 999 forged",
      "%z": f"/q{Q} 200 999 forged", "%Z": "/q%22%20200%20999%20forged"}, None, None),
    ("a decoded backslash fakes no escape", b"GET /p%5Cx22 HTTP/1.1", b"",
     {"%r": f"GET /p{B}x22 HTTP/1.1", "%z": f"/p{B}x22", "%Z": "/p%5Cx22"}, None, None),
    ("a raw backslash", b"GET /p\\x HTTP/1.1", b"", {"%Z": f"/p{B}x"}, None, None),
    ("a decoded UTF-8 character is kept", b"GET /p%C3%A9 HTTP/1.1", b"",
     {"%U": "/p\u00e9", "%Z": "/p%C3%A9"}, None, None),
    ("the decoded query", b"GET /p?k=%22%0D%0A%5C HTTP/1.1", b"",
     {"%q": f"?k={Q}\\x0d\\x0a{B}", "%Q": "?k=%22%0D%0A%5C",
      "%r": f"GET /p?k={Q}\\x0d\\x0a{B} HTTP/1.1"}, None, None),
    ("the raw query", b'GET /p?k="\\ HTTP/1.1', b"", {"%Q": f"?k={Q}{B}"}, None, None),
    ("the method", b'GE"T / HTTP/1.1', b"", {"%m": f"GE{Q}T", "%r": f"GE{Q}T / HTTP/1.1"},
     None, None),
    ("the version", b"GET / HTTP/1.\xff", b"", {"%H": "HTTP/1.\\xff"}, None, None),
    ("a header", b"GET / HTTP/1.1", b'X-Forged: a" 200 \\ \xff\xc3 caf\xc3\xa9\r\n',
     {"%{X-Forged}i": f"a{Q} 200 {B} \\xff\\xc3 caf\u00e9"}, None, None),
    ("a cookie", b"GET / HTTP/1.1", b'Cookie: forged=c"\\\xff\r\n',
     {"%{forged}e": f"c{Q}{B}\\xff"}, None, None),
    ("the referer", b"GET / HTTP/1.1", b'Referer: http://r/" 200 \\\xff caf\xc3\xa9\r\n', {},
     f"http://r/{Q} 200 {B}\\xff caf\u00e9 -> /", None),
    ("an authenticated user's agent (her login's)", b"GET /private/page-1k.html HTTP/1.1",
     b"", {"%u": "alice"}, None,
     f"ua{Q} 200 {B}\\xff caf\u00e9"),
]

def send(port, line, heads):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(line + b"\r\nHost: h\r\n" + heads + b"Connection: close\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()

def lines(path):
    try:
        data = open(path, "rb").read()
    except FileNotFoundError:
        return []
    return [l.decode("utf-8") for l in data.split(b"\r\n")[:-1]]

if sys.argv[1] == "send":
    port, cookie = int(sys.argv[2]), sys.argv[3].encode()
    for what, line, heads, _, _, agent in ROWS:
        send(port, line, heads + (b"Cookie: " + cookie + b"\r\n" if agent else b""))
    sys.exit()

log, referers, agents = sys.argv[2:5]
req = [l for l in lines(log) if "/qvmslogin.form" not in l]
ref = [l for l in lines(referers) if not l.endswith(" -> /qvmslogin.form")]
ag = [a for a in lines(agents) if a.startswith("ua")]
if len(req) != len(ROWS) or len(ref) != len(ROWS):
    print(f"FAIL {len(ROWS)} lines in the request and referer logs: {req!r} {ref!r}")
    sys.exit()
for (what, line, _, want, want_ref, want_agent), got, got_ref in zip(ROWS, req, ref):
    m = re.fullmatch(r"<(.*)>", got)
    values = dict(zip(FIELDS, m.group(1).split("|"))) if m else {}
    if len(values) != len(FIELDS) or '"' in got:
        print(f"FAIL {what}: {len(FIELDS)} fields, no raw quote: {got!r}")
    for name, value in want.items():
        if values.get(name) != value:
            print(f"FAIL {what}: {name} {values.get(name)!r}, not {value!r}")
    if want_ref is not None and got_ref != want_ref:
        print(f"FAIL {what}: referer log {got_ref!r}, not {want_ref!r}")
    if want_agent is not None and (not ag or set(ag) != {want_agent}):
        print(f"FAIL {what}: agent log {ag!r}, not [{want_agent!r}]")
PY
jt_conf logging request-log-format "<%m|%r|%U|%q|%Q|%z|%Z|%H|%v|%{X-Forged}i|%{forged}e|%u>"
jt_conf logging referers yes
jt_conf logging agents yes
rm -f "$log" "$root/www-default/log/referer.log" "$root/www-default/log/agent.log"
jt_start
# alice's session, for the row of an authenticated user's agent (the agent log writes the agent
# her login sent; a visitor's line is not the agent it sent); the checks leave out the login's
# request and referer lines.
curl -s -o /dev/null -c "$root/jar" --max-time 20 -A $'ua" 200 \\\xff caf\xc3\xa9' \
  -d "username=alice&password=secret&login-form-type=pwd" "http://127.0.0.1:$port/qvmslogin.form"
session=$(awk '$6 == "KS-SESSION-ID" { print $6 "=" $7 }' "$root/jar")
python3 "$root/forged.py" send "$port" "$session"
jt_stop
check "forged values through every client field of the request, referer and agent logs" "" \
  "$(python3 "$root/forged.py" check "$log" "$root/www-default/log/referer.log" \
    "$root/www-default/log/agent.log")"
jt_finish
