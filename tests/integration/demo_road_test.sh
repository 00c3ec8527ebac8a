#!/usr/bin/env bash
# scripts/demo as a user runs it: every curl command it prints is run as printed, in order,
# and must get what the demo says: "/" open, /private/ the login page over HTTP, alice's forms
# login and then her page from the cookie jar, the logout page (which ends her session: the
# login page again), and over HTTPS the Basic challenge, alice's page (her session cookie
# Secure and HttpOnly) and bob's 403.
#   demo_road_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
root=$(mktemp -d /tmp/vexgard_demo_road.XXXXXX)
failures=0
demo=-1
cleanup() {
  if [ "$demo" -gt 0 ]; then kill -TERM "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; fi
  # A daemon that a restart started and the demo left behind.
  local pid
  pid=$(cat "$root/log/vexgardd-default.pid" 2>/dev/null)
  if [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$root/etc/vexgardd-default.conf"; then
    kill -TERM "$pid"
  fi
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
# Whether a process runs (one that ended counts as gone before its parent, init for a daemon
# started by a restart, has reaped it).
state() { if [ -n "$1" ] && awk '$3 != "Z" { r = 1 } END { exit !r }' "/proc/$1/stat" 2>/dev/null; then echo running; else echo gone; fi; }
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$1" | head -1; }
port=$("$src/scripts/free_port")
KS_DEMO_ROOT=$root KS_BUILD_DIR=$build VEXGARD_HTTP_PORT=$port "$src/scripts/demo" >"$root/demo.out" 2>&1 &
demo=$!
for _ in $(seq 150); do
  grep -q "Press Ctrl-C" "$root/demo.out" 2>/dev/null && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
check "the demo runs" 1 "$(grep -c 'vexgardd is running' "$root/demo.out")"

# The printed commands, without the notes in parentheses at their ends.
# Those of the junction /app follow; tests/integration/junction_demo_test.sh runs them.
mapfile -t commands < <(sed -n '/^Behind the junction/q; s/^  \(curl .*\)$/\1/p' "$root/demo.out" |
  sed 's/ *([^)]*)$//')
# What each one gets, in order: HTTP status, the page's title or a text of the body.
expected=(
  "200 vexgardd"              # curl http://.../
  "200 Login"                 # /private/ without a session: the login page
  "200 Login successful"      # the forms login (no page was asked for before it)
  "200 Private"               # /private/ with alice's session cookie
  "200 Logout"                # the logout
  "200 Login"                 # /private/ after the logout: the login page again
  "401 -"                     # HTTPS without credentials: the Basic challenge
  "200 Private"               # alice by Basic authentication
  "403 -"                     # bob by Basic authentication
)
check "the demo prints its commands" "${#expected[@]}" "${#commands[@]}"
i=0
for cmd in "${commands[@]}"; do
  body=$root/body.$i heads=$root/heads.$i
  code=$(eval "$cmd -sS --max-time 10 -o '$body' -D '$heads' -w '%{http_code}'" 2>"$root/err.$i")
  want=${expected[$i]:-"? ?"}
  check "$cmd: status" "${want%% *}" "$code"
  if [ "${want#* }" != - ]; then check "$cmd: page" "${want#* }" "$(title "$body")"; fi
  case $i in
    2) check "the jar holds an authenticated session" 1 \
         "$(grep -cE 'KS-SESSION-ID[[:space:]]+1_[0-9]+_1_' "$root/alice.cookies")"
       check "the cookie is not Secure over HTTP" 0 "$(grep -ci '^set-cookie:.*secure' "$heads")"
       check "the page names the user and the password level" 1 \
         "$(grep -c 'logged in as alice (level 1)' "$body")" ;;
    4) check "the logout ended the session" 0 \
         "$(grep -cE 'KS-SESSION-ID[[:space:]]+1_' "$root/alice.cookies")" ;;
    6) check "the challenge" 1 "$(grep -ciE '^www-authenticate: Basic realm="[^"]*"' "$heads")" ;;
    7) check "the Basic login's session cookie is Secure" 1 \
         "$(grep -ciE '^set-cookie: KS-SSL-SESSION-ID=1_[0-9]+_1_.*; *secure' "$heads")"
       check "the Basic login's session cookie is HttpOnly" 1 \
         "$(grep -ciE '^set-cookie: KS-SSL-SESSION-ID=1_[0-9]+_1_.*; *httponly' "$heads")" ;;
  esac
  i=$((i + 1))
done
# The sample registry holds the privileged groups: the start resolves them all.
check "the privileged groups resolve" 0 "$(grep -c 'util_resolve_systemid' "$root/demo.out")"

# "server restart" through ksadmin: the new daemon serves, and the demo follows it (nginx stays
# up) and stops it at its end. The administrator gets a password of this test.
pid_file=$root/log/vexgardd-default.pid
first=$(cat "$pid_file")
hash=$(sed -n 's/^password = //p' "$src/data/demo/plugin/registry.conf" | head -1)
python3 - "$root/etc/ks-registry.conf" "$hash" <<'PY'
import re, sys
path, h = sys.argv[1:]
s = open(path).read()
head, _, rest = s.partition("[user:sec_master]\n")
body, sep, tail = rest.partition("\n[")
body = "\n".join(l for l in body.split("\n") if not re.match(r"\s*password\s*=", l))
open(path, "w").write(head + "[user:sec_master]\npassword = %s\n" % h + body + sep + tail)
PY
(umask 077 && printf 'secret\n' >"$root/admin.pw")
# The daemon reads a changed registry file within its check-seconds (5 s).
for _ in $(seq 20); do
  restarted=$(KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
    -P "$root/admin.pw" server task default-vexgardd-host "server restart" >"$root/restart.out" 2>&1
    echo $?)
  [ "$restarted" = 0 ] && break
  sleep 0.5
done
check "server restart: submitted" 0 "$restarted"
[ "$restarted" = 0 ] || sed 's/^/ksadmin: /' "$root/restart.out"
second=
for _ in $(seq 150); do
  second=$(cat "$pid_file" 2>/dev/null)
  [ -n "$second" ] && [ "$second" != "$first" ] &&
    grep -q "vexgardd restarted (PID $second)" "$root/demo.out" && break
  sleep 0.1
done
check "the demo follows the new daemon" 1 "$(grep -c "vexgardd restarted (PID $second)" "$root/demo.out")"
check "the new daemon serves" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/")"
check "the demo has not stopped" "0 running" \
  "$(grep -c 'vexgardd stopped' "$root/demo.out") $(kill -0 "$demo" 2>/dev/null && echo running)"
nginx_pid=$(cat "$root/nginx/nginx.pid" 2>/dev/null)
check "nginx still runs" running "$(state "$nginx_pid")"

kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo stops cleanly" 0 "$?"
demo=-1
check "the demo's stop ended the new daemon" gone "$(state "$second")"
check "... and nginx" gone "$(state "$nginx_pid")"
check "the demo says so" 1 "$(grep -cx 'vexgardd stopped' "$root/demo.out")"
if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$root/demo.out"
  exit 1
fi
