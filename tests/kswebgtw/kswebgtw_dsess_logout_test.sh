#!/usr/bin/env bash
# A logout at the plug-in is done everywhere or refused: two kswebgtw instances A and B of one
# replica set share alice's forms session through ksksvd over Redis (tests/fixtures/
# dsess_server.sh); the account-management module answers the logout URI. With Redis stopped
# the session management server cannot end the session: A answers the logout 503, clears no
# cookie, and both instances go on serving the session; with Redis back the logout is done and
# neither instance serves the session any more.
#   kswebgtw_dsess_logout_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_dsess_logout.XXXXXX)
failures=0
pids=()
channels=()
. "$src/tests/kswebgtw/dsess_test_lib.sh"

cleanup() {
  dsess_server_stop
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
welcome() { grep -c Welcome "$tmp/body"; }
# 1 when the last answer set the session cookie to another value than $cookie (cleared).
cookie_changed() {
  if grep -qi '^Set-Cookie: KS-DSESS' "$tmp/head" && [ "$(set_cookie)" != "$cookie" ]; then echo 1; else echo 0; fi
}

# Forms logins; the account-management module answers /qvmslogout with its logout page.
forms_conf() {
  sed -i -e 's/^authentication = ba/authentication = forms\npre-authzn = forms, am\npost-authzn = forms/' \
    -e 's/^\[modules\]/&\nforms = ksgtw-forms-module\nam = ksgtw-acct-mgmt-module/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/forms,$build/webplugin/proxy/module/modules/acct-mgmt|" \
    "$1"
  printf '\n[forms]\ncreate-ba-hdr = false\n\n[am]\npassword-change-form = pwdchange.html\npassword-change-form-uri = /pkmspasswd.form\npassword-change-uri = /pkmspasswd\npassword-change-success = pwdchange_ok.html\npassword-change-failure = pwdchange_failed.html\nlogout-success = logout.html\nhelp-uri = /pkmshelp\nhelp-page = acct_help.html\n' >>"$1"
}

dsess_start
dsess_keys
export KS_KSIRA_CHECK_SECONDS=0
DSESS_INSTANCE_CONF=forms_conf
dsess_instance A server-a
dsess_instance B server-b

ask A /qvmslogin.form --data-urlencode username=alice --data-urlencode password=secret >/dev/null
cookie=$(set_cookie)
check "A: alice's forms login sets the session cookie" 1 "$(case "$cookie" in 1_?*) echo 1;; esac)"
id=$(dsess_server sessions rs1)
check "the server holds her session" found "$(dsess_server session rs1 "$id" | cut -d' ' -f1)"
check "A: her cookie is her session" "200 1" "$(ask A / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "B: and at B" "200 1" "$(ask B / -H "Cookie: KS-DSESS=$cookie") $(welcome)"

# Redis stopped: the server cannot end the session, so the logout is not answered as done.
check "Redis stopped" ok "$(dsess_server store-stop)"
check "Redis down: A refuses the logout (503), no logout page" "503 0" \
  "$(ask A /qvmslogout -H "Cookie: KS-DSESS=$cookie") $(grep -ci 'logged out\|logout' "$tmp/body")"
# The cookie is not cleared: whatever the answer set still names her session.
kept=$(set_cookie)
check "Redis down: the cookie the refusal leaves is her session" "200 1" \
  "$(ask B / -H "Cookie: KS-DSESS=${kept:-$cookie}") $(welcome)"
check "Redis down: A still serves the session" "200 1" "$(ask A / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "Redis down: B still serves the session" "200 1" "$(ask B / -H "Cookie: KS-DSESS=$cookie") $(welcome)"

# Redis back: the session is as it was, and a logout now ends it at both instances.
check "Redis started again" ok "$(dsess_server store-start)"
ok=0
for _ in $(seq 50); do
  [ "$(dsess_server session rs1 "$id" | cut -d' ' -f1)" = found ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: the server still holds the session" 1 "$ok"
check "Redis back: A serves it" "200 1" "$(ask A / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
ok=0
for _ in $(seq 50); do
  [ "$(ask A /qvmslogout -H "Cookie: KS-DSESS=$cookie")" = 200 ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: the logout is answered with the logout page" 1 "$ok"
check "Redis back: the logout clears the cookie" 1 "$(cookie_changed)"
check "the server no longer holds the session" missing "$(dsess_server session rs1 "$id" | cut -d' ' -f1)"
for n in A B; do
  ok=0
  for _ in $(seq 50); do
    ask $n / -H "Cookie: KS-DSESS=$cookie" >/dev/null
    [ "$(welcome)" = 0 ] && ! grep -q alice "$tmp/body" && { ok=1; break; }
    sleep 0.2
  done
  check "$n: the ended session is refused (no page as alice)" 1 "$ok"
done

if [ "$failures" -ne 0 ]; then
  for n in A B; do echo "--- kswebgtw $n"; tail -30 "$tmp/$n/log/kswebgtw.out"; done
  echo "--- the session server"; tail -20 "$tmp/dsess/server/ksksvd.log"
fi
echo "failures: $failures"
[ "$failures" -eq 0 ]
