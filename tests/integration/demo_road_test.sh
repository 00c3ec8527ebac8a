#!/usr/bin/env bash
# scripts/demo as a user runs it: every curl command it prints is run as printed, in order,
# and must get what the demo says: "/" open, /private/ the login page over HTTP, alice's forms
# login and then her page from the cookie jar, the logout page (which ends her session: the
# login page again), and over HTTPS the Basic challenge, alice's page (her session cookie
# Secure and HttpOnly) and bob's 403; the ksadmin line it prints lists the junctions, the
# notes' object list line lists the objects the notes name, and a "server restart" through
# ksadmin leaves the demo following the new daemon, nginx up.
# Then the README's Quick start as written there: its /app lines (the login page, alice's
# login, her name in kq-user, the rewritten links, the kill -9 of nginx), the gzip step (the
# instance file edited with the README's entries, the demo started again on its root, which
# keeps the edit and the ports, alice logged in again, her page gzip-encoded with Vary:
# Accept-Encoding and no internal header) and the password change.
#   demo_road_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/demo_test_lib.sh"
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
demo_wait "$root/demo.out" "$demo" 15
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

# The printed ksadmin line, as printed: sec_master with the password the layout drew.
admin_line=$(sed -n 's/^  \(KS_INSTALL_ROOT=[^ ]* [^ ]*\/ksadmin .*\)     (.*)$/\1/p' "$root/demo.out")
check "the demo prints a ksadmin line" 1 "$(printf '%s\n' "$admin_line" | grep -c ksadmin)"
check "the ksadmin line: exit 0" 0 "$(eval "$admin_line" >"$root/admin.out" 2>&1; echo $?)"
check "the ksadmin line: the junctions / and /app" "/ /app" "$(grep -x '/\|/app' "$root/admin.out" | sort | paste -sd' ')"
check "the administrator's password file is the user's alone" 600 "$(stat -c %a "$root/sec_master.pw")"
# The notes' object list line of the demo's table, its placeholders filled in: it lists the
# objects that its row names.
row=$(grep -F ' object list default-vexgardd-host /Vexgard/default-vexgardd` |' "$src/docs/operators.md")
check "the notes hold the demo's object list line" 1 "$(grep -c . <<<"$row")"
obj_line=$(sed 's/^| `\([^`]*\)` |.*/\1/' <<<"$row")
obj_line=${obj_line//<install root>/$root}
obj_line=${obj_line//<build>/$build}
check "the notes' object list line: exit 0" 0 "$(eval "$obj_line" >"$root/objects.out" 2>&1; echo $?)"
check "the notes' object list line: the objects its row names" \
  "$(grep -o '`/Vexgard/default-vexgardd/[^`]* ([A-Za-z]*)`' <<<"$row" | tr -d '`' | sort)" \
  "$(grep '^/Vexgard/' "$root/objects.out" | sort)"

# "server restart" through ksadmin, as the demo's line names the server and the password: the
# new daemon serves, and the demo follows it (nginx stays up) and stops it at its end.
pid_file=$root/log/vexgardd-default.pid
first=$(cat "$pid_file")
restarted=$(KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
  -P "$root/sec_master.pw" server task default-vexgardd-host "server restart" >"$root/restart.out" 2>&1
  echo $?)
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

# The README's Quick start. Its code: the /app lines (continued lines joined, comments and the
# placeholders taken out), run where the jar lands in the root.
readme=$src/README.md
quick=$(sed -n '/^## Quick start/,/^## /p' "$readme")
# The Quick start's code block that holds the text.
readme_block() {  # text
  printf '%s\n' "$quick" | awk -v want="$1" '
    /^```/ { if (inside) { if (index(block, want)) printf "%s", block; block = ""; inside = 0 } else inside = 1; next }
    inside { block = block $0 "\n" }'
}
mapfile -t app_lines < <(readme_block 'qvmslogin.form' |
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' | sed 's/  *#.*$//' |
  sed -e "s|<port>|$port|g" -e "s|<root>|$root|g")
check "the README's /app lines" 5 "${#app_lines[@]}"
readme_run() {  # line: its status; body in $root/rbody, heads in $root/rheads
  (cd "$root" && eval "${app_lines[$1]} -sS --max-time 10 -o '$root/rbody' -D '$root/rheads' -w '%{http_code}'") 2>>"$root/readme.err"
}
check "README: /app/ without a session" "200 Login" "$(readme_run 0) $(title "$root/rbody")"
check "README: alice's login goes back to /app/" "302 1" \
  "$(readme_run 1) $(grep -ciE '^location: (http://127\.0\.0\.1:[0-9]+)?/app/' "$root/rheads")"
check "README: a forged kq-user gives alice's" "200 alice" \
  "$(readme_run 2) $(sed -n 's/^kq-user: //p' "$root/rbody" | head -1)"
check "README: nginx's page" 200 "$(readme_run 3)"
# The README's example lines of that page, as they come back through /app.
while IFS= read -r example; do
  check "README: the page holds $example" 1 "$(grep -cF -- "$example" "$root/rbody")"
done < <(readme_block 'id="absolute"')
nginx_pid=$(cat "$root/nginx/nginx.pid")
eval "${app_lines[4]}"
for _ in $(seq 100); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.05; done
check "README: after the kill -9 /app/ answers 500" 500 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -b "$root/jar" "http://127.0.0.1:$port/app/")"

# The gzip step: the demo stopped, the README's entries in place of "* = -1:0", the demo again
# on the root with the README's command.
kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo stops cleanly" 0 "$?"
check "the demo's stop ended the new daemon" gone "$(state "$second")"
check "the demo says so" 1 "$(grep -cx 'vexgardd stopped' "$root/demo.out")"
readme_block '[compress-mime-types]' >"$root/readme.entries"
check "the README's gzip entries" "[compress-mime-types] [content-cache]" \
  "$(grep '^\[' "$root/readme.entries" | paste -sd' ')"
python3 - "$root/etc/vexgardd-default.conf" "$root/readme.entries" <<'PY'
import sys
conf, entries = sys.argv[1:]
add, stanza = {}, None
for line in open(entries).read().splitlines():
    if line.startswith("["):
        stanza = line.strip("[]")
    elif line.strip():
        add.setdefault(stanza, []).append(line)
out, current = [], None
for line in open(conf).read().splitlines():
    if current == "compress-mime-types" and line.replace(" ", "") == "*=-1:0":
        continue
    out.append(line)
    if line.startswith("[") and line.strip("[]") in add:
        current = line.strip("[]")
        out.extend(add.pop(current))
    elif line.startswith("["):
        current = line.strip("[]")
assert not add, add
open(conf, "w").write("\n".join(out) + "\n")
PY
edited=$(sha256sum <"$root/etc/vexgardd-default.conf")
restart=$(printf '%s\n' "$quick" | grep -o '`KS_DEMO_ROOT=<root> scripts/demo`' | tr -d '`' |
  sed -e "s|<root>|$root|g" -e "s|scripts/demo|$src/scripts/demo|")
check "the README's command that starts the demo again" 1 "$([ -n "$restart" ] && echo 1)"
(export KS_BUILD_DIR=$build; eval "exec env $restart") >"$root/demo2.out" 2>&1 &
demo=$!
demo_wait "$root/demo2.out" "$demo" 30
check "the demo runs again" 1 "$(grep -c 'vexgardd is running' "$root/demo2.out")"
check "... keeping the edited instance file" "$edited" "$(sha256sum <"$root/etc/vexgardd-default.conf")"
check "... on its port" 1 "$(grep -c "^  curl http://127\.0\.0\.1:$port/\$" "$root/demo2.out")"
# (Without taking cookies: a prompt would keep the request, to replay it after the login.)
check "README: the restart ended alice's session" "200 Login" \
  "$(curl -s -o "$root/rbody" -w '%{http_code}' --max-time 10 -b "$root/jar" "http://127.0.0.1:$port/app/") $(title "$root/rbody")"
check "README: alice logs in again (no page asked before: the success page)" "200 Login successful" \
  "$(readme_run 1) $(title "$root/rbody")"
check "... whose Go on leads to the site, not back to the login form" 1 \
  "$(grep -c '<a href="/">Go on</a>' "$root/rbody")"
compressed=$(printf '%s\n' "$quick" | grep -o '`curl --compressed [^`]*`' | tr -d '`' | sed "s|<port>|$port|g")
check "README: the compressed request" 1 "$([ -n "$compressed" ] && echo 1)"
code=$(cd "$root" && eval "$compressed -sS --max-time 10 -o '$root/rbody' -D '$root/rheads' -w '%{http_code}'")
check "README: alice's page gzip-encoded" "200 1 alice" \
  "$code $(grep -ci '^content-encoding: gzip' "$root/rheads") $(sed -n 's/^kq-user: //p' "$root/rbody" | head -1)"
check "... varying on Accept-Encoding, with no internal length" "1 0" \
  "$(grep -ci '^vary:.*accept-encoding' "$root/rheads") $(grep -ci '^x-old-content-length:' "$root/rheads")"
passwd=$(printf '%s\n' "$quick" | grep '^curl -b <jar> .*qvmspasswd\.form' |
  sed -e "s|<jar>|$root/jar|g" -e "s|<port>|$port|g")
check "README: the password change" "200 Password changed" \
  "$(eval "$passwd -sS --max-time 10 -o '$root/rbody' -w '%{http_code}'") $(title "$root/rbody")"

kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo started again stops cleanly" 0 "$?"
demo=-1
check "... and its nginx with it" gone "$(state "$(cat "$root/nginx/nginx.pid" 2>/dev/null)")"
if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$root/demo.out"
  sed 's/^/demo again: /' "$root/demo2.out" 2>/dev/null
  exit 1
fi
