#!/usr/bin/env bash
# Distributed sessions of the reverse proxy: two vexgardd instances A and B keep their sessions
# in the session management server ksksvd (on a test Redis, behind the fault-injecting relay;
# tests/fixtures/dsess_server.sh), each with a TCP junction /app to one nginx that echoes the
# user identity. A login at A serves B by the same cookie jar; a session the server ends leaves
# B's cache at its event; the server restarted (having dropped its members) flushes both caches
# without a call, and B fetches the session again.
#   junction_dsess_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/fixtures/dsess_server.sh"

work=$(mktemp -d /tmp/vexgard_jct_dsess.XXXXXX)
cleanup_all() {
  dsess_server_stop
  for r in "${roots[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$r"; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$work"
  jt_cleanup
}
trap cleanup_all EXIT
roots=()

calls() { dsess_server calls "$@"; }
count() { set -- $1; echo $#; }  # the words of a list
dsess_server_start "$work/dsess" "$build" || { echo "FAIL the session server did not start"; exit 1; }
peer_port=$dsess_port
# Credentials travel to the server as PACs, under one key file of the replica set.
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$work/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$work/pac.keys

app=$(peer_free_port)
peer_nginx_conf "$work/nginx" "$app"
peer_nginx_start "$work/nginx"
nginx=$PEER_PID
peer_wait_port "$nginx" "$app" || { cat "$work/nginx/start.err"; exit 1; }

declare -A ports confs dirs pids
instance() {  # name replica-name
  jt_init "vexgard_jct_dsess_$1"
  jt_conf session dsess-enabled yes
  jt_conf dsess dsess-replica-name "$2"
  jt_conf dsess dsess-sess-id-pool-size 4
  jt_conf dsess dsess-cluster-name c1
  jt_conf dsess-cluster timeout 5
  jt_conf dsess-cluster:c1 server "9,http://127.0.0.1:$peer_port/DSess/services/DSess"
  jt_conf dsess-cluster:c1 response-by 1
  jct_file "$jdb" /app tcp "server=127.0.0.1:$app" clientid=insert_pass_user
  jt_start
  ports[$1]=$port confs[$1]=$conf dirs[$1]=$root pids[$1]=$daemon
  roots+=("$root")
  peers+=("$daemon")
  daemon= root=
}
instance A replica-a
instance B replica-b
peers+=("$nginx")
on() { port=${ports[$1]} root=${dirs[$1]}; }  # the instance that jt_get and jt_login ask

jar=$work/alice.cookies
on A
check "A: alice logs in" 200 "$(jt_login alice secret "$jar")"
check "A: /app/ as alice" "200 alice" "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
check "the server holds her session" 1 "$(count "$(dsess_server sessions default)")"
id=$(dsess_server sessions default)

on B
before=$(calls getSession)
check "B: the same jar reaches B's junction as alice, without a login" "200 alice" \
  "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
check "B: fetched from the server once" 1 "$(( $(calls getSession) - before ))"
check "B: again, from B's cache" "200 alice" "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
check "B: still one fetch" 1 "$(( $(calls getSession) - before ))"

# The server ends the session (a log-out elsewhere): B's copy goes at the event.
check "the server ends alice's session" found "$(dsess_server end default "$id")"
ok=0
for _ in $(seq 50); do
  [ "$(jt_get /app/ -b "$jar")" = 200 ] && [ "$(echoed kq-user)" = alice ] || { ok=1; break; }
  sleep 0.2
done
check "B: the ended session no longer serves alice" 1 "$ok"

# A new login at A, seen at B; then the server restarts, keeping its store but not its members
# (their joins are answered as new): both caches are flushed without a call to it, and B
# fetches the session again from the restarted server.
rm -f "$jar"
on A
check "A: alice logs in again" 200 "$(jt_login alice secret "$jar")"
on B
check "B: her new session" "200 alice" "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
dsess_server kill >/dev/null
dsess_server joins-new replica-a replica-b >/dev/null
fetched=$(calls getSession)
terminated=$(calls terminateSession)
check "the session server starts again" ok "$(dsess_server start)"
ok=0
for _ in $(seq 100); do
  [ "$(dsess_server pending joinReplicaSet)" = 0 ] && { ok=1; break; }
  sleep 0.2
done
check "both instances joined the restarted server" 1 "$ok"
ok=0
for _ in $(seq 100); do
  [ "$(jt_get /app/ -b "$jar")" = 200 ] && [ "$(echoed kq-user)" = alice ] &&
    [ "$(calls getSession)" -gt "$fetched" ] && { ok=1; break; }
  sleep 0.2
done
check "B: after the restart the session is fetched again" 1 "$ok"
check "the flush made no call to end a session" "$terminated" "$(calls terminateSession)"

root=${dirs[B]}
if [ "$failures" -ne 0 ]; then
  for n in A B; do echo "--- vexgardd $n"; tail -30 "${dirs[$n]}/vexgardd.out"; done
fi
root=
jt_finish
