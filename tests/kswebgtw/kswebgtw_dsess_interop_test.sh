#!/usr/bin/env bash
# The plug-in's distributed sessions beside vexgardd's on one session management server (ksksvd
# on a test Redis, tests/fixtures/dsess_server.sh), each in its own replica set: kswebgtw A (rs1, behind its web-server stand-in with
# the IIS module, Basic logins, cookie KS-DSESS) and vexgardd (replica set "default", forms
# logins, cookie KS-SESSION-ID). Both cookies are "1_" and a server session identifier; neither
# side binds the other's cookie to a session, and a session ended at one (vexgardd's logout
# page, the server ending A's) leaves the other's sessions.
#   kswebgtw_dsess_interop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_dsess_interop.XXXXXX)
pids=()
channels=()
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys and peers' files of the test's own) are written as root for a daemon that
# stays root: the layout's account is named root.
export KS_UNIX_USER=root
. "$src/tests/kswebgtw/dsess_test_lib.sh"

cleanup() {
  dsess_server_stop
  dsess_instances_stop
  jt_cleanup
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

welcome() { grep -c Welcome "$tmp/body"; }
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }
in_jar() { sed -n "s/.*\t$1\t//p" "$2" | tail -1; }
ids_of() { dsess_server sessions "$1"; }  # the server's session identifiers of one replica set
# A cookie's "1_" form: "1_", the server's session identifier, its key identifier and its
# signature, "_" between them.
internal() { local v=${1#1_}; echo "${v%%_*}"; }
one_form() { case $1 in 1_*_*_*) [ -n "$(internal "$1")" ] && echo 1;; esac; }
held() {  # replica-set cookie: whether the server holds the cookie's session
  local s
  s=$(dsess_server session "$1" "$(internal "$2")")
  [ "${s%% *}" = found ] && echo True || echo False
}
# Every event the server queued so far taken by the members' polls: each member sent two polls
# since (the first may have been on the way already), so what a cookie meets at a member then
# includes every session change the server told it of.
heard() {
  local a b _
  a=$(dsess_server calls getUpdates '>server-a<') b=$(dsess_server calls getUpdates '>vexgard-a<')
  for _ in $(seq 200); do
    [ "$(dsess_server calls getUpdates '>server-a<')" -ge $((a + 2)) ] &&
      [ "$(dsess_server calls getUpdates '>vexgard-a<')" -ge $((b + 2)) ] && return 0
    sleep 0.05
  done
  return 1
}

dsess_start
dsess_keys
export KS_KSIRA_CHECK_SECONDS=0

dsess_instance A server-a

jt_init kswebgtw_dsess_interop
jt_conf session dsess-enabled yes
jt_conf dsess dsess-replica-name vexgard-a
jt_conf dsess dsess-sess-id-pool-size 4
jt_conf dsess dsess-cluster-name c1
jt_conf dsess-cluster timeout 5
jt_conf dsess-cluster:c1 server "9,http://127.0.0.1:$peer_port/DSess/services/DSess"
jt_conf dsess-cluster:c1 response-by 1
jt_start
ok=0
for _ in $(seq 100); do
  [ "$(dsess_server calls joinReplicaSet '>server-a<')" -ge 1 ] &&
    [ "$(dsess_server calls joinReplicaSet '>vexgard-a<')" -ge 1 ] && { ok=1; break; }
  sleep 0.1
done
check "both servers joined the session server" 1 "$ok"

# One login on each side: each cookie is "1_" and the identifier of the session the server
# holds in that side's replica set.
check "A: alice logs in by Basic" "200 1" "$(ask A / -u alice:secret -c "$tmp/a.jar") $(welcome)"
a_cookie=$(in_jar KS-DSESS "$tmp/a.jar")
vx_jar=$tmp/vx.jar
check "vexgardd: alice logs in by the form" 200 "$(jt_login alice secret "$vx_jar")"
vx_cookie=$(in_jar KS-SESSION-ID "$vx_jar")
check "vexgardd: her page" "200 Private" "$(jt_get /private/ -b "$vx_jar") $(title)"
check "A's cookie has the \"1_\" form" 1 "$(one_form "$a_cookie")"
check "vexgardd's cookie has the \"1_\" form" 1 "$(one_form "$vx_cookie")"
check "A's cookie names its rs1 session" "$(ids_of rs1)" "$(internal "$a_cookie")"
check "vexgardd's cookie names its session" "$(ids_of default)" "$(internal "$vx_cookie")"
check "the two sessions differ" 1 "$([ "$a_cookie" != "$vx_cookie" ] && echo 1)"
heard || check "the members heard the server's events" 0 1

# Each cookie under the other's name: validated (the same server signs both) and never bound.
before=$(calls getSession)
check "A: vexgardd's cookie binds no session" "401 0" \
  "$(ask A / -H "Cookie: KS-DSESS=$vx_cookie") $(welcome)"
check "A: it asked its own replica set for that session" 1 \
  "$(( $(calls getSession) > before ? 1 : 0 ))"
check "A: still refused the second time" "401 0" \
  "$(ask A / -H "Cookie: KS-DSESS=$vx_cookie") $(welcome)"
check "vexgardd: A's cookie binds no session, the login page" "200 Login" \
  "$(jt_get /private/ -H "Cookie: KS-SESSION-ID=$a_cookie") $(title)"
check "vexgardd: still the login page the second time" "200 Login" \
  "$(jt_get /private/ -H "Cookie: KS-SESSION-ID=$a_cookie") $(title)"
check "both sessions are still held" "True True" \
  "$(held rs1 "$a_cookie") $(held default "$vx_cookie")"

# A's session ended as a log-out at another member of rs1 ends it (the plug-in has no logout
# page of its own): the server tells every member, vexgardd too, which keeps its own session.
check "the server ends A's session" found "$(dsess_server end rs1 "$(internal "$a_cookie")")"
ok=0
for _ in $(seq 50); do [ "$(ask A / -H "Cookie: KS-DSESS=$a_cookie")" = 401 ] && { ok=1; break; }; sleep 0.2; done
check "A: the ended session no longer serves" 1 "$ok"
heard
check "vexgardd: her session is held after A's ended" True "$(held default "$vx_cookie")"
check "vexgardd: and serves" "200 Private" "$(jt_get /private/ -b "$vx_jar") $(title)"

# A logout at vexgardd ends vexgardd's session only.
check "A: alice logs in again" "200 1" "$(ask A / -u alice:secret -c "$tmp/a2.jar") $(welcome)"
a_cookie=$(in_jar KS-DSESS "$tmp/a2.jar")
jt_get /qvmslogout -b "$vx_jar" -c "$vx_jar" >/dev/null
check "vexgardd: the logout ended its session at the server" False "$(held default "$vx_cookie")"
check "vexgardd: the login page after the logout" Login "$(jt_get /private/ -H "Cookie: KS-SESSION-ID=$vx_cookie" >/dev/null; title)"
heard
check "A: her session is held after vexgardd's logout" True "$(held rs1 "$a_cookie")"
check "A: and serves by the cookie alone" "200 1" "$(ask A / -H "Cookie: KS-DSESS=$a_cookie") $(welcome)"

if [ "$failures" -ne 0 ]; then
  echo "--- kswebgtw A"; tail -30 "$tmp/A/log/kswebgtw.out"
  echo "--- the session server"; tail -20 "$tmp/dsess/server/ksksvd.log"
fi
jt_finish
