# The frame of the remote-junction tests (source it after setting src and build): a private
# install root from scripts/vexgard_layout.sh (with the demonstration users alice and bob), the
# peers of scripts/junction_peers.sh, vexgardd started and stopped by its pid, a check counter
# and a clean-up that stops every process the test started and removes the root.
#   jt_init NAME [HTTPS]   the root ($root), the daemon's port ($port; $https_port when HTTPS
#                          is 1) and the instance file ($conf); the junction database is $jdb
#   jt_conf STANZA KEY VALUE   sets a value of the instance file
#   jt_own PATH...         gives what the test wrote into the root (as root) to the daemon's
#                          account, as an operator must (the daemon reads and writes it there)
#   jt_start / jt_stop     vexgardd ($daemon; its messages in $msglog)
#   jt_login USER PASSWORD JAR   a forms login; prints the HTTP status
#   jt_logins N OUT PATH   N forms logins of alice, each a new session, their cookies into OUT;
#                          then PATH with each cookie, oldest first: each page's title a line
#   jt_peer PID            a peer process to stop at the end
#   check NAME EXPECTED ACTUAL, check_grep NAME PATTERN FILE, log_count PATTERN FILE WANT,
#   jt_finish
. "$src/scripts/junction_peers.sh"
. "$src/scripts/layout_secrets.sh"

failures=0
daemon=
peers=()
root=

jt_cleanup() {
  [ -z "$daemon" ] || peer_stop "$daemon"
  local p
  for p in "${peers[@]}"; do peer_stop "$p"; done
  [ -z "$root" ] || [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$root"
}
trap jt_cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
# Peers write a request's log line after they answered it: log checks wait for it a while.
check_grep() {  # name extended-regex file
  local _
  for _ in $(seq 100); do grep -qE -- "$2" "$3" 2>/dev/null && break; sleep 0.05; done
  if grep -qE -- "$2" "$3" 2>/dev/null; then echo "ok   $1"; else
    echo "FAIL $1: no '$2' in $3:"; head -c 1500 "$3" 2>/dev/null | sed 's/^/    /'; failures=$((failures + 1)); fi
}

# The number of lines of FILE matching PATTERN once it reaches WANT (or after 5 s).
log_count() {  # pattern file want
  local _ n
  for _ in $(seq 100); do
    n=$(grep -cE -- "$1" "$2" 2>/dev/null)
    [ "${n:-0}" -ge "$3" ] && break
    sleep 0.05
  done
  echo "${n:-0}"
}

jt_own() {
  [ "$(id -u)" = 0 ] || return 0
  local user group
  user=$(sed -n 's/^unix-user = //p' "$conf" | head -1)
  group=$(sed -n 's/^unix-group = //p' "$conf" | head -1)
  chown -R "$user:$group" "$@"
}

jt_init() {
  local name=$1 https=${2:-0}
  root=$(mktemp -d "/tmp/$name.XXXXXX")
  port=$(peer_free_port)
  https_port=0
  [ "$https" = 0 ] || https_port=$(peer_free_port)
  KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$root" "$port" "$https_port" "$build" >/dev/null
  conf=$root/etc/vexgardd-default.conf
  jdb=$root/www-default/jct
  msglog=$root/log/msg__vexgardd-default.log
  # Short time-outs: a request never waits long on a dead back end.
  jt_conf junction http-timeout 10
  jt_conf junction https-timeout 10
}

jt_conf() {
  python3 - "$conf" "$1" "$2" "$3" <<'PY'
import sys
path, stanza, key, value = sys.argv[1:5]
lines = open(path).read().splitlines()
out, current, done = [], None, False
for line in lines:
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        if current == stanza and not done:
            out.append(f"{key} = {value}")
            done = True
        current = t[1:-1]
    elif current == stanza and not done and "=" in t and t.lstrip("#").split("=", 1)[0].strip() == key:
        out.append(f"{key} = {value}")
        done = True
        continue
    out.append(line)
if not done:
    if current != stanza:
        out.append(f"[{stanza}]")
    out.append(f"{key} = {value}")
open(path, "w").write("\n".join(out) + "\n")
PY
}

jt_start() {
  KS_INSTALL_ROOT=$root "$root/bin/vexgardd" -config "$conf" -foreground >>"$root/vexgardd.out" 2>&1 &
  daemon=$!
  if ! peer_wait_port "$daemon" "$port"; then
    echo "FAIL vexgardd does not start:"
    tail -30 "$root/vexgardd.out"
    exit 1
  fi
}

jt_stop() {
  [ -n "$daemon" ] || return 0
  kill -TERM "$daemon" 2>/dev/null
  wait "$daemon"
  check "vexgardd stops cleanly" 0 "$?"
  daemon=
}

jt_peer() { peers+=("$1"); }

jt_login() {  # user password jar
  curl -s -o /dev/null -w '%{http_code}' -c "$3" -b "$3" --max-time 20 \
    -d "username=$1&password=$2&login-form-type=pwd" "http://127.0.0.1:$port/qvmslogin.form"
}

jt_logins() {  # count cookies-out path
  python3 - "$port" "$1" "$2" "$3" <<'PY'
import http.client, re, sys
port, n, out, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
body = "username=alice&password=secret&login-form-type=pwd"
heads = {"Content-Type": "application/x-www-form-urlencoded"}
cookies = []
for _ in range(n):
    c.request("POST", "/qvmslogin.form", body, heads)
    r = c.getresponse()
    r.read()
    m = re.search(r"KS-SESSION-ID=([^;]+)", r.getheader("Set-Cookie") or "")
    cookies.append(m.group(1) if m and r.status == 200 else "")
open(out, "w").write("\n".join(cookies) + "\n")
for k in cookies:
    c.request("GET", path, headers={"Cookie": "KS-SESSION-ID=" + k})
    r = c.getresponse()
    m = re.search(rb"<title>([^<]*)</title>", r.read())
    print(m.group(1).decode() if m else "?")
PY
}

# Status and body of one request through the daemon: jt_get PATH [curl options...] prints the
# status; the body is in $root/body, the heads in $root/heads.
jt_get() {
  local path=$1
  shift
  curl -s -o "$root/body" -D "$root/heads" -w '%{http_code}' --max-time 30 "$@" \
    "http://127.0.0.1:$port$path"
}

# The value of one line "name: value" of the echo page in $root/body.
echoed() { sed -n "s/^$1: //p" "$root/body" | head -1; }

jt_finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- vexgardd:"
    tail -40 "$root/vexgardd.out"
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
