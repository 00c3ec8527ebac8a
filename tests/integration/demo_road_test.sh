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
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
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

kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo stops cleanly" 0 "$?"
demo=-1
if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$root/demo.out"
  exit 1
fi
