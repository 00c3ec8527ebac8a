#!/usr/bin/env bash
# scripts/demo's junction /app as a user tries it: the printed commands of its nginx back end
# are run as printed (curl -c jar -b jar), in order: the login page without a session, alice's
# forms login (an HttpOnly session cookie and the way back to /app/), her identity in "kq-user"
# with forged kq-user, kq_user and kq-user-1 headers of the client never arriving, nginx's page
# of absolute links to itself arriving rewritten to /app/..., those requests reaching nginx over
# kept connections; then bob's 403 and
# a wrong password's login page; then the printed kill -9: /app answers the 500 page, "/" and
# the login page are still served, and after the printed restart nginx is used again.
#   junction_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/demo_test_lib.sh"
root=$(mktemp -d /tmp/vexgard_junction_demo.XXXXXX)
port=$(peer_free_port)
KS_DEMO_ROOT=$root KS_BUILD_DIR=$build VEXGARD_HTTP_PORT=$port VEXGARD_HTTPS_PORT=0 \
  "$src/scripts/demo" >"$root/demo.out" 2>&1 &
demo=$!
stop_demo() {
  if [ -n "$demo" ]; then kill -TERM "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; demo=; fi
  # A restarted nginx is the demo's too; should the demo have died, it is stopped here.
  local pid
  pid=$(cat "$root/nginx/nginx.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null
  jt_cleanup
}
trap stop_demo EXIT
demo_wait "$root/demo.out" "$demo" 15
check "the demo runs" 1 "$(grep -c 'vexgardd is running' "$root/demo.out")"

# The junction's block of printed lines: curl commands, the kill and the restart.
mapfile -t lines < <(sed -n '/^Behind the junction/,/^Press Ctrl-C/p' "$root/demo.out" |
  sed -n 's/^  \(\(curl\|kill\|pid=\$(cat\|nginx\) .*\)$/\1/p' | sed 's/  \+([^)]*)$//')
check "the demo prints the junction's commands" 8 "${#lines[@]}"
run() {  # a printed curl command: its status; body in $root/body, heads in $root/heads
  eval "${lines[$1]} -sS --max-time 20 -o '$root/body' -D '$root/heads' -w '%{http_code}'" 2>>"$root/curl.err"
}
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }
jar=$root/app.cookies

check "/app/ without a session: status" 200 "$(run 0)"
check "/app/ without a session: the login page" Login "$(title)"
check "alice's login: a redirect" 302 "$(run 1)"
check "alice's login: back to /app/" 1 "$(grep -ciE '^location: (http://127\.0\.0\.1:[0-9]+)?/app/' "$root/heads")"
check "alice's login: a session cookie" 1 "$(grep -cE 'KS-SESSION-ID[[:space:]]+1_[0-9]+_1_' "$jar")"
check "alice's login: the session cookie is HttpOnly" 1 \
  "$(grep -ciE '^set-cookie: KS-SESSION-ID=1_[^;]*;.*httponly' "$root/heads")"
check "/app/ for alice: status" 200 "$(run 2)"
check "/app/ for alice: her name in kq-user" alice "$(echoed kq-user)"
check "/app/ for alice: the back end's page" "GET / HTTP/1.1" "$(echoed request)"
check "forged identity headers: status" 200 "$(run 3)"
check "a forged kq-user or kq_user never arrives" alice "$(echoed kq-user)"
check "a forged kq-user-1 never arrives" "" "$(echoed kq-user-1)"
# Each forged form alone, none of them with the junction's own value after it.
for h in 'kq-user: mallory' 'kq_user: mallory' 'KQ-USER: mallory' 'kq-user-1: mallory' \
  'kq-user-segments: 1' 'kq-user-l: cn=mallory' 'kq-groups: admins' 'kq_creds: x'; do
  check "'$h' does not arrive" "200 0" \
    "$(jt_get /app/x -b "$jar" -H "$h") $(grep -ci 'mallory\|admins\|segments: 1\|creds: x' "$root/body")"
done

# nginx's page of absolute links to itself: through /app each names the junction instead.
check "links.html for alice: status" 200 "$(run 4)"
check "links.html: the absolute link" 1 "$(grep -c '<a id="absolute" href="/app/page-1k.html">' "$root/body")"
check "links.html: the image" 1 "$(grep -c '<img id="image" src="/app/icons/back.gif"' "$root/body")"
# (Script filtering is off in the demo: the backslash-escaped URL in the page's script stays.)
check "links.html: no link names nginx" 0 "$(grep -c 'http://127\.0\.0\.1' "$root/body")"

# The requests so far reached nginx over kept connections: fewer connections than requests.
reqs=$(wc -l <"$root/nginx/access.log")
conns=$(awk '{print $2}' "$root/nginx/access.log" | sort -u | wc -l)
check "the back end's connections are reused ($reqs requests, $conns connections)" "1 1" \
  "$([ "$reqs" -ge 4 ] && echo 1) $([ "$conns" -lt "$reqs" ] && echo 1)"
bob=$root/bob.cookies
check "bob's login" 200 "$(jt_login bob secret "$bob")"
check "/app/ for bob: 403" 403 "$(jt_get /app/ -c "$bob" -b "$bob")"
wrong=$root/wrong.cookies
code=$(curl -s -o "$root/body" -w '%{http_code}' -c "$wrong" -b "$wrong" --max-time 20 \
  -d 'username=alice&password=wrong&login-form-type=pwd' "http://127.0.0.1:$port/qvmslogin.form")
check "a wrong password: the login page again" "200 Login" "$code $(title)"
check "a wrong password: no session for /app/" Login "$(jt_get /app/ -b "$wrong" >/dev/null; title)"

# The printed kill -9 and what /app answers then.
nginx_log=$root/nginx/access.log
app_port=$(sed -n 's/.*nginx (one process, 127\.0\.0\.1:\([0-9]*\)).*/\1/p' "$root/demo.out")
eval "${lines[5]}"
# Its listening socket is gone with it.
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$app_port") 2>/dev/null || break; sleep 0.05; done
check "/app/ with the back end killed: 500" 500 "$(run 6)"
check_grep "/app/ with the back end killed: the page of 0x38cf04d7" "third-party server is not responding" "$root/body"
check "/ is still served" 200 "$(jt_get /)"
check "the login page is still served" "200 Login" "$(jt_get /app/; echo " $(title)")"
before=$(wc -l <"$nginx_log")
eval "${lines[7]}"
for _ in $(seq 100); do [ -s "$root/nginx/nginx.pid" ] && break; sleep 0.05; done
ok=
for _ in $(seq 50); do
  [ "$(run 2)" = 200 ] && [ "$(echoed kq-user)" = alice ] && { ok=1; break; }
  sleep 0.2
done
check "after the restart nginx is used again" 1 "$ok"
check "after the restart nginx logs the request" 1 \
  "$([ "$(log_count . "$nginx_log" $((before + 1)))" -gt "$before" ] && echo 1)"

kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo stops cleanly" 0 "$?"
demo=
for _ in $(seq 100); do [ -e "$root/nginx/nginx.pid" ] || break; sleep 0.05; done
check "Ctrl-C stops nginx too" 0 "$([ -e "$root/nginx/nginx.pid" ] && echo 1 || echo 0)"
if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$root/demo.out" | tail -60
  exit 1
fi
echo "all checks passed"
