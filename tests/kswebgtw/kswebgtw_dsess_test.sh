#!/usr/bin/env bash
# Distributed sessions end to end: two kswebgtw instances A and B of one replica set, each
# behind its own web-server stand-in with the IIS module, both keeping their sessions in the
# session management server ksksvd (on a test Redis, tests/fixtures/dsess_server.sh) through
# the distributed-session module; Basic logins, curl with cookie jars as the browsers. F and G,
# with forms logins, answer the login page to a request without a session and show that a
# logout, or an administrator's termination, that no server ended is refused, and that a logout
# of a session the store lost is done at both.
#   kswebgtw_dsess_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_dsess.XXXXXX)
failures=0
pids=()
channels=()
. "$src/tests/kswebgtw/dsess_test_lib.sh"

cleanup() {
  dsess_server_stop
  dsess_instances_stop
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
welcome() { grep -c Welcome "$tmp/body"; }
login_page() { grep -c 'action="[^"]*qvmslogin.form"' "$tmp/body"; }
internal() { local v=${1#1_}; echo "${v%%_*}"; }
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

# F also takes administration tasks: "admin" (password "secret") may end sessions on
# www.example ("s" on its branch).
forms_admin_conf() {
  forms_conf "$1"
  local root=${1%/etc/kswebgtw.conf} hash
  hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
  printf '\n[user:admin]\ndn = cn=admin,o=example\nuuid = 11111111-2222-4333-8444-555555555588\npassword = %s\n' \
    "$hash" >>"$root/etc/registry.conf"
  printf '\n[acl:admin-www]\nuser:admin = Trs\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/www.example]\nacl = admin-www\n' \
    >>"$root/etc/policy.conf"
  (umask 077 && printf 'secret\n' >"$root/admin.pw")
}
# An administration task at F as admin: ksadmin's exit status and error code; its output in
# $tmp/out.
task() {
  (
    . "$tmp/F/env.sh"
    "$build/programs/ksadmin/ksadmin" -u admin -P "$tmp/F/admin.pw" server task \
      "$(sed -n 's/^azn-server-name = //p' "$tmp/F/etc/kswebgtw.conf")" "$1" >"$tmp/out" 2>&1
    echo "$? $(sed -n 's/^vx-admin-errcode: //p' "$tmp/out")"
  )
}

dsess_start
dsess_keys
export KS_KSIRA_CHECK_SECONDS=0

dsess_instance A server-a
dsess_instance B server-b

# A Basic login at A makes the session at the server and sets "1_<external id>".
check "A: alice logs in" "200 1" "$(ask A / -u alice:secret -c "$tmp/jar") $(welcome)"
cookie=$(set_cookie)
check "A: the session cookie names the server's session" 1 "$(case "$cookie" in 1_?*) echo 1;; esac)"
id=$(dsess_server sessions rs1)
check "the server holds one session" 1 "$(wc -w <<<"$id")"
held=$(dsess_server session rs1 "$id")
check "the server holds it" found "${held%% *}"
check "the server's copy holds no password" "0 0" \
  "$(grep -c "$(printf alice:secret | base64)" <<<"$held") $(grep -c secret <<<"$held")"

# The same cookie at B, without credentials: the server's copy, fetched once, then cached.
before=$(calls getSession)
check "B: the cookie alone is alice's session" "200 1" "$(ask B / -b "$tmp/jar") $(welcome)"
check "B: fetched from the server" 1 "$(( $(calls getSession) - before ))"
check "B: again, from B's cache" "200 1" "$(ask B / -b "$tmp/jar") $(welcome)"
check "B: no second fetch" 1 "$(( $(calls getSession) - before ))"
check "B: alice's decisions (/private/ is bob's)" 403 "$(ask B /private/ -b "$tmp/jar")"

# Forged and broken cookies bind no session.
forged="${cookie:0:$(( ${#cookie} - 3 ))}AAA"
check "a broken signature: no session" 401 "$(ask B / -H "Cookie: KS-DSESS=$forged")"
check "a broken signature: the cookie is cleared" 1 "$(grep -ci '^Set-Cookie: KS-DSESS=;\|^Set-Cookie: KS-DSESS=[^;]*;.*expires=Thu, 01' "$tmp/head")"
long=1_$(head -c 200 /dev/zero | tr '\0' A | head -c 98)
check "a cookie of 100 characters: no session" 401 "$(ask B / -H "Cookie: KS-DSESS=$long")"
check "a cookie of 100 characters: not cleared" 0 "$(grep -ci '^Set-Cookie: KS-DSESS' "$tmp/head")"

# A log-out elsewhere (the server ends the session and tells the members) ends B's copy.
check "the server ends alice's session" found "$(dsess_server end rs1 "$id")"
ok=0
for _ in $(seq 50); do [ "$(ask B / -b "$tmp/jar")" = 401 ] && { ok=1; break; }; sleep 0.2; done
check "B: the ended session is gone from B's cache" 1 "$ok"

# Concurrent-session policy from the registry.
check "bob: a first session at A" 200 "$(ask A /private/ -u bob:secret -c "$tmp/bob1")"
ask B /private/ -u bob:secret -c "$tmp/bob2" >/dev/null
check "bob: a second login at B reaches the limit" 1 "$(grep -c 'QLBIC1057W' "$tmp/body")"
check "carol: a first session at A" "200 1" "$(ask A / -u carol:secret -c "$tmp/carol1") $(welcome)"
ask B / -u carol:secret -c "$tmp/carol2" -b "$tmp/carol2" >/dev/null
check "carol: a second login at B asks whether to displace" 1 "$(grep -c 'name="answer" value="Yes"' "$tmp/body")"
check "carol: \"Yes\" completes the login, back to the page" "302 1" \
  "$(ask B /dsess-displace.form -u carol:secret -b "$tmp/carol2" -c "$tmp/carol2" -d answer=Yes) $(grep -c '^Location: http://www.example/' "$tmp/head")"
check "carol: her new session at B" "200 1" "$(ask B / -b "$tmp/carol2") $(welcome)"
ok=0
for _ in $(seq 50); do [ "$(ask A / -b "$tmp/carol1")" = 401 ] && { ok=1; break; }; sleep 0.2; done
check "carol: the older session at A has ended" 1 "$ok"
ask A / -u carol:secret -c "$tmp/carol3" -b "$tmp/carol3" >/dev/null
check "carol: a third login at A asks again" 1 "$(grep -c 'name="answer" value="No"' "$tmp/body")"
ask A /dsess-displace.form -u carol:secret -b "$tmp/carol3" -c "$tmp/carol3" -d answer=No >/dev/null
check "carol: after \"No\" the session at B stays" "200 1" "$(ask B / -b "$tmp/carol2") $(welcome)"

# The server killed: requests with the cookie get 503, cookie-less public pages are served.
check "alice logs in again at A" 200 "$(ask A / -u alice:secret -c "$tmp/jar")"
check "B: her cookie" 200 "$(ask B / -b "$tmp/jar")"
dsess_server kill >/dev/null
ok=0
for _ in $(seq 50); do [ "$(ask B / -b "$tmp/jar")" = 503 ] && { ok=1; break; }; sleep 0.2; done
check "server down: the cookie gets 503" 1 "$ok"
vhost=open.example
check "server down: a public page without the cookie" 200 "$(ask B /)"
vhost=
# The restarted server has the session back (its store is Redis) but had dropped its members
# (their joins are answered as new): B's cache was emptied at the restart, so B fetches the
# session again.
dsess_server joins-new server-a server-b >/dev/null
fetched=$(calls getSession)
check "the server starts again" ok "$(dsess_server start)"
ok=0
for _ in $(seq 100); do
  [ "$(ask B / -b "$tmp/jar")" = 200 ] && [ "$(welcome)" = 1 ] && [ "$(calls getSession)" -gt "$fetched" ] && { ok=1; break; }
  sleep 0.2
done
check "server restarted: B fetches alice's session again" 1 "$ok"

# Without a PAC key file no session can be stored (its credential travels as a PAC): the log
# says so, beside the store's own failure.
DSESS_INSTANCE_UNSET=KS_KSAUTHZN_PAC_KEY_FILE dsess_instance C server-c
check "C, no PAC key file: alice's login is not stored" 0 "$(ask C / -u alice:secret >/dev/null; set_cookie | grep -c .)"
check "C: the log names the missing PAC key file" 1 \
  "$(grep -c 'QLBIC0020E .*no PAC key is configured (the PAC key file is not set, missing or holds no key)' "$tmp/C/log/kswebgtw.out")"

# A logout is done everywhere or refused: F and G of rs1 with forms logins, the
# account-management module answering the logout URI. With Redis stopped the server cannot end
# the session: F answers the logout 503, clears no cookie, and both go on serving the session;
# with Redis back the logout is done and neither serves it any more.
DSESS_INSTANCE_CONF=forms_admin_conf dsess_instance F server-f
DSESS_INSTANCE_CONF=forms_conf dsess_instance G server-g
# Without a cookie the forms module answers its login page; the unauthenticated session is not
# kept at the server (no dsess-propagate-unauth) and that is no failure.
for n in F G; do
  check "$n: without a cookie, the login page" "200 1" "$(ask $n /) $(login_page)"
done
ask F /qvmslogin.form --data-urlencode username=alice --data-urlencode password=secret >/dev/null
cookie=$(set_cookie)
check "F: alice's forms login sets the session cookie" 1 "$(case "$cookie" in 1_?*) echo 1;; esac)"
id=$(internal "$cookie")
check "the server holds her session" found "$(dsess_server session rs1 "$id" | cut -d' ' -f1)"
check "F: her cookie is her session" "200 1" "$(ask F / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "G: and at G" "200 1" "$(ask G / -H "Cookie: KS-DSESS=$cookie") $(welcome)"

# Redis stopped: the server cannot end the session, so the logout is not answered as done.
check "Redis stopped" ok "$(dsess_server store-stop)"
check "Redis down: F refuses the logout (503), no logout page" "503 0" \
  "$(ask F /qvmslogout -H "Cookie: KS-DSESS=$cookie") $(grep -ci 'logged out\|logout' "$tmp/body")"
# The cookie is not cleared: whatever the answer set still names her session.
kept=$(set_cookie)
check "Redis down: the cookie the refusal leaves is her session" "200 1" \
  "$(ask G / -H "Cookie: KS-DSESS=${kept:-$cookie}") $(welcome)"
check "Redis down: F still serves the session" "200 1" "$(ask F / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "Redis down: G still serves the session" "200 1" "$(ask G / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
# Nor is an administrator's termination: it says how many sessions it could not end.
check "Redis down: terminate all_sessions fails (QLBIC1359E)" "1 0x35f0254f" "$(task 'terminate all_sessions alice')"
check "Redis down: ... counts the session it could not end, and fails" \
  "$(printf 'QLBIC1362W   Number of sessions that could not be terminated (the session management server did not end them): 1\nQLBIC1359E   The requested session cannot be terminated.')" \
  "$(grep -v '^vx-admin-errcode' "$tmp/out")"
for n in F G; do
  check "Redis down: after the refused termination $n serves the session" "200 1" \
    "$(ask $n / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
done

# Redis back: the session is as it was, and a logout now ends it at both instances.
check "Redis started again" ok "$(dsess_server store-start)"
ok=0
for _ in $(seq 50); do
  [ "$(dsess_server session rs1 "$id" | cut -d' ' -f1)" = found ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: the server still holds the session" 1 "$ok"
check "Redis back: F serves it" "200 1" "$(ask F / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
ok=0
for _ in $(seq 50); do
  [ "$(ask F /qvmslogout -H "Cookie: KS-DSESS=$cookie")" = 200 ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: the logout is answered with the logout page" 1 "$ok"
check "Redis back: the logout clears the cookie" 1 "$(cookie_changed)"
check "the server no longer holds the session" missing "$(dsess_server session rs1 "$id" | cut -d' ' -f1)"
for n in F G; do
  ok=0
  for _ in $(seq 50); do
    [ "$(ask $n / -H "Cookie: KS-DSESS=$cookie") $(login_page)" = "200 1" ] &&
      [ "$(welcome)" = 0 ] && ! grep -q alice "$tmp/body" && { ok=1; break; }
    sleep 0.2
  done
  check "$n: the ended session's cookie gets the login page" 1 "$ok"
done
# With the server and Redis up, an administrator's termination ends a session at both.
ask F /qvmslogin.form --data-urlencode username=alice --data-urlencode password=secret >/dev/null
cookie=$(set_cookie)
check "G: alice's new session" "200 1" "$(ask G / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "terminate all_sessions alice" "0 0x0" "$(task 'terminate all_sessions alice')"
check "... counts the session ended" "QLBIC1002I   Number of sessions terminated: 1" \
  "$(grep -v '^vx-admin-errcode' "$tmp/out")"
for n in F G; do
  ok=0
  for _ in $(seq 50); do
    [ "$(ask $n / -H "Cookie: KS-DSESS=$cookie") $(login_page)" = "200 1" ] && { ok=1; break; }
    sleep 0.2
  done
  check "$n: the terminated session's cookie gets the login page" 1 "$ok"
done
# The store lost a session that F and G hold (its value deleted from Redis, the stand-in for a
# Redis started again from an older file): a logout at G is done at F too within 5 s.
ask F /qvmslogin.form --data-urlencode username=alice --data-urlencode password=secret >/dev/null
cookie=$(set_cookie)
id=$(internal "$cookie")
check "F and G serve alice's new session" "200 1 200 1" \
  "$(ask F / -H "Cookie: KS-DSESS=$cookie") $(welcome) $(ask G / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
check "the store loses it" lost "$(dsess_server lose rs1 "$id")"
check "lost: the logout at G is done" 200 "$(ask G /qvmslogout -H "Cookie: KS-DSESS=$cookie")"
ok=0
end=$((${EPOCHREALTIME/[.,]/} + 5000000))
while [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ]; do
  [ "$(ask F / -H "Cookie: KS-DSESS=$cookie") $(login_page) $(welcome)" = "200 1 0" ] && { ok=1; break; }
  sleep 0.2
done
check "lost: within 5 s F serves the session no more" 1 "$ok"
for n in F G; do
  check "$n: no ERROR line" 0 "$(grep -c ' ERROR ' "$tmp/$n/log/kswebgtw.out")"
done

if [ "$failures" -ne 0 ]; then
  for n in A B C F G; do echo "--- kswebgtw $n"; tail -30 "$tmp/$n/log/kswebgtw.out"; done
  echo "--- the session server"; tail -20 "$tmp/dsess/server/ksksvd.log"
fi
echo "failures: $failures"
[ "$failures" -eq 0 ]
