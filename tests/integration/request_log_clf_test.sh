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
# quote, a backslash, a control byte, a byte that is not UTF-8 and each byte of a character that
# ends or reorders a line for a reader that knows Unicode; other UTF-8 as it is), also for a
# Unicode-aware line reader. A refused target (one the parser did not decode) is logged as
# received by every directive that shows the target.
# The same script sends the table and, after the stop has written the logs, checks them.
cat >"$root/forged.py" <<'PY'
import json, re, socket, sys
FIELDS = "%m|%r|%U|%q|%Q|%z|%Z|%H|%v|%{X-Forged}i|%{forged}e|%u|%s".split("|")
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
     f"ua{Q} 200 {B}\\xff caf\u00e9 \\xe2\\x80\\xa8\\xe2\\x80\\xae"),
    ("the canonical path of the notes' format", b"GET //private/x/../page?k=%41 HTTP/1.1", b"",
     {"%Z": "/private/page", "%Q": "?k=%41", "%z": "/private/page"}, None, None),
    ("a next line, a separator and an override", b"GET /p\xe2\x80\xae?k=%C2%85 HTTP/1.1",
     b"X-Forged: a\xe2\x80\xa8b\xe2\x81\xa6\r\n",
     {"%Z": "/p\\xe2\\x80\\xae", "%z": "/p\\xe2\\x80\\xae", "%q": "?k=\\xc2\\x85",
      "%{X-Forged}i": "a\\xe2\\x80\\xa8b\\xe2\\x81\\xa6"}, None, None),
    # Refused targets, as received: a control byte, an escape that does not decode, raw bytes
    # that are not UTF-8, a raw blank, a query that does not decode.
    ("a refused target: a control byte", b"GET /a\x01b?k=\x7f HTTP/1.1", b"",
     {"%r": "GET /a\\x01b?k=\\x7f HTTP/1.1", "%U": "/a\\x01b?k=\\x7f", "%z": "/a\\x01b",
      "%Z": "/a\\x01b", "%q": "?k=\\x7f", "%Q": "?k=\\x7f", "%m": "GET", "%H": "HTTP/1.1",
      "%v": "h", "%s": "400"}, "http://r/c -> /a\\x01b?k=\\x7f", None),
    ("a refused target: an escape that does not decode", b"GET /p%FF?q=%22 HTTP/1.1", b"",
     {"%r": "GET /p%FF?q=%22 HTTP/1.1", "%U": "/p%FF?q=%22", "%z": "/p%FF", "%Z": "/p%FF",
      "%q": "?q=%22", "%Q": "?q=%22", "%s": "400"}, None, None),
    ("a refused target: bytes that are not UTF-8", b"GET /p\xff\xfe HTTP/1.1", b"",
     {"%r": "GET /p\\xff\\xfe HTTP/1.1", "%U": "/p\\xff\\xfe", "%Z": "/p\\xff\\xfe",
      "%q": "-", "%Q": "", "%s": "400"}, None, None),
    ("a refused target: a raw blank", b'GET /a b" 200 HTTP/1.1', b"",
     {"%r": f"GET /a b{Q} 200 HTTP/1.1", "%U": f"/a b{Q} 200", "%Z": f"/a b{Q} 200",
      "%H": "HTTP/1.1", "%s": "400"}, None, None),
    ("a refused target: a query that does not decode", b"GET /p?q=%FF HTTP/1.1", b"",
     {"%r": "GET /p?q=%FF HTTP/1.1", "%Z": "/p", "%z": "/p", "%Q": "?q=%FF", "%q": "?q=%FF",
      "%s": "400"}, None, None),
]

def send(port, line, heads):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if b"Referer:" not in heads:
        heads += b"Referer: http://r/c\r\n"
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
    # A reader that knows Unicode sees the same lines.
    return [l.decode("utf-8") for l in data.split(b"\r\n")[:-1]
            if len(l.decode("utf-8").splitlines()) == 1 or print(f"FAIL {l!r} splits")]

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
# One run of a table: the logs emptied, the daemon started, alice's login (with the agent and
# the curl options given), the script's table sent with her session cookie, the stop that
# writes the logs.
send_table() {  # script agent [curl options...]
  local script=$1 agent=$2
  shift 2
  rm -f "$log" "$root/www-default/log/referer.log" "$root/www-default/log/agent.log"
  jt_start
  curl -s -o /dev/null -c "$root/jar" --max-time 20 -A "$agent" "$@" \
    -d "username=alice&password=secret&login-form-type=pwd" "http://127.0.0.1:$port/qvmslogin.form"
  python3 "$script" send "$port" "$(awk '$6 == "KS-SESSION-ID" { print $6 "=" $7 }' "$root/jar")"
  jt_stop
}
jt_conf logging request-log-format "<%m|%r|%U|%q|%Q|%z|%Z|%H|%v|%{X-Forged}i|%{forged}e|%u|%s>"
jt_conf logging referers yes
jt_conf logging agents yes
# alice's session, for the row of an authenticated user's agent (the agent log writes the agent
# her login sent; the visitors' rows send none); the checks leave out the login's request and
# referer lines.
send_table "$root/forged.py" $'ua" 200 \\\xff caf\xc3\xa9 \xe2\x80\xa8\xe2\x80\xae'
check "forged values through every client field of the request, referer and agent logs" "" \
  "$(python3 "$root/forged.py" check "$log" "$root/www-default/log/referer.log" \
    "$root/www-default/log/agent.log")"

# Each record of a request describes that request, refused or not: clients in turn, each from
# an address of its own, on one worker thread (so that each request finds what the one before
# left on it). Every field that describes the client (the address, the user, the agent and
# the address its credential holds, the referer) in the request, referer and agent logs, and
# the audit record's client and URL. A request without an agent is logged with the
# unauthenticated credential's "unauth_browser_info".
cat >"$root/records.py" <<'PY'
import json, re, socket, sys
NONE = "unauth_browser_info"
ALICE = "127.0.0.9"  # alice logs in, and asks, from here
# The request log's format is <%h|%u|%s|%{AZN_CRED_BROWSER_INFO}C|%{AZN_CRED_NETWORK_ADDRESS_STR}C|%r>.
# (what, client address, request line, agent or None, more headers, status,
#  request line logged)
ROWS = [
    ("one, accepted", "127.0.0.2", b"GET /?r=1 HTTP/1.1", "agent-one", b"", "200",
     "GET /?r=1 HTTP/1.1"),
    ("two, a target that does not decode", "127.0.0.3", b"GET /%FF?r=2 HTTP/1.1", "agent-two",
     b"", "400", "GET /%FF?r=2 HTTP/1.1"),
    ("three, no agent", "127.0.0.4", b"GET /?r=3 HTTP/1.1", None, b"", "200",
     "GET /?r=3 HTTP/1.1"),
    ("four, a control byte", "127.0.0.5", b"GET /\x01?r=4 HTTP/1.1", "agent-four", b"", "400",
     "GET /\\x01?r=4 HTTP/1.1"),
    ("alice, her session", ALICE, b"GET /?r=5 HTTP/1.1", "agent-alice", b"SESSION", "200",
     "GET /?r=5 HTTP/1.1"),
    ("six, a blank in the target, after alice", "127.0.0.6", b"GET /a b?r=6 HTTP/1.1", None,
     b"", "400", "GET /a b?r=6 HTTP/1.1"),
    ("seven, an illegal URL substring", "127.0.0.7", b"GET /forbidden?r=7 HTTP/1.1",
     "agent-seven", b"", "400", "GET /forbidden?r=7 HTTP/1.1"),
    ("eight, a Host refused before the agent is read", "127.0.0.8", b"GET /?r=8 HTTP/1.1",
     "agent-eight", b"HOST", "400", "GET /?r=8 HTTP/1.1"),
    ("nine, two lengths", "127.0.0.10", b"GET /?r=9 HTTP/1.1", "agent-nine",
     b"Content-Length: 1\r\nContent-Length: 2\r\n", "400", "GET /?r=9 HTTP/1.1"),
    ("ten, accepted", "127.0.0.11", b"GET /?r=10 HTTP/1.1", "agent-ten", b"", "200",
     "GET /?r=10 HTTP/1.1"),
]

def lines(path):
    try:
        return open(path, "rb").read().decode("utf-8").split("\r\n")[:-1]
    except FileNotFoundError:
        return []

if sys.argv[1] == "send":
    port, cookie = int(sys.argv[2]), sys.argv[3].encode()
    for what, source, line, agent, more, _, _ in ROWS:
        heads = b"Host: h:port\r\n" if more == b"HOST" else b"Host: h\r\n"
        if more == b"SESSION":
            heads += b"Cookie: " + cookie + b"\r\n"
        elif more != b"HOST":
            heads += more
        if agent is not None:
            heads += b"User-Agent: " + agent.encode() + b"\r\n"
        heads += b"Referer: http://r/" + what.split(",")[0].encode() + b"\r\n"
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(line + b"\r\n" + heads + b"Connection: close\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
        s.close()
    sys.exit()

log, referers, agents, ok, failed = sys.argv[2:7]
req = [l for l in lines(log) if "/qvmslogin.form" not in l]
ref = [l for l in lines(referers) if not l.endswith(" -> /qvmslogin.form")]
ag = lines(agents)[1:]  # after the login's
audit = {}
for path in (ok, failed):
    try:
        for l in open(path, encoding="utf-8"):
            e = json.loads(l)
            items = {i["name"]: i["value"] for i in e["items"]}
            m = re.search(r"[?&]r=(\d+)", items.get("url") or "")
            if m:
                audit[int(m.group(1))] = items
    except FileNotFoundError:
        pass
if not len(req) == len(ref) == len(ag) == len(ROWS):
    print(f"FAIL {len(ROWS)} lines in each log: {req!r} {ref!r} {ag!r}")
    sys.exit()
for n, ((what, source, line, agent, more, status, logged), got, got_ref, got_ag) in enumerate(
        zip(ROWS, req, ref, ag), 1):
    user = "alice" if more == b"SESSION" else "-"
    address = ALICE if more == b"SESSION" else source
    want = f"<{source}|{user}|{status}|{agent or NONE}|{address}|{logged}>"
    if got != want:
        print(f"FAIL {what}: request log {got!r}, not {want!r}")
    uri = logged.split(" ", 1)[1].rsplit(" ", 1)[0]  # the target, as logged
    if got_ref != f"http://r/{what.split(',')[0]} -> {uri}":
        print(f"FAIL {what}: referer log {got_ref!r}")
    if got_ag != (agent or NONE):
        print(f"FAIL {what}: agent log {got_ag!r}, not {agent or NONE!r}")
    a = audit.get(n, {})
    if a.get("client") != address or a.get("principal") != ("alice" if user == "alice"
                                                            else "unauthenticated"):
        print(f"FAIL {what}: audit record {a!r}")
PY
jt_conf logging request-log-format \
  "<%h|%u|%s|%{AZN_CRED_BROWSER_INFO}C|%{AZN_CRED_NETWORK_ADDRESS_STR}C|%r>"
jt_conf server worker-threads 1
jt_conf illegal-url-substrings substring forbidden
printf '[audit-sinks]\nhttp.successful = %s\nhttp.unsuccessful = %s\n' \
  "$root/log/audit-ok.log" "$root/log/audit-failed.log" >>"$root/etc/ks-settings.conf"
send_table "$root/records.py" agent-alice --interface 127.0.0.9
check "each record of a request, refused or not, describes that request" "" \
  "$(python3 "$root/records.py" check "$log" "$root/www-default/log/referer.log" \
    "$root/www-default/log/agent.log" "$root/log/audit-ok.log" "$root/log/audit-failed.log")"
jt_finish
