#!/usr/bin/env bash
# Idle reports and replica names end no session in use and keep none past its idle time, under
# two ksksvd daemons D1 and D2 over one Redis with the shipped cluster time-outs (a short
# inactive-timeout stands in for the shipped one):
# - V1 and V2 (names of their own) hold alice's session; V1's copy goes idle and is reported,
#   V1 takes the session again, and the report arrives once more (sent again, its answer lost):
#   it takes nothing, so once V2's copy goes idle the session lives on at V1; when the store
#   loses V1's membership, V1 joins anew and its copies go, so that a session it shared ends at
#   V2's idle time-out;
# - W1 and W2 share a replica name (their instance files name none, so both fall back to the
#   azn-server-name every root shares): both copies are counted, W1's report counts once however
#   often it arrives, and the session ends at W2's idle time-out and not before;
# - V3 with a cache of 32 sessions displaces its oldest logins: none is reported idle at once,
#   and with no request to V3 after, each is reported at its own idle time (by the session
#   client's own thread, not by a later request) and ends;
# - plug-in host C with a cache of a few sessions evicts most of its logins: each one ends at
#   its idle time-out instead of staying in the store.
#   ksksvd_idle_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_idle.XXXXXX)
tmp=$work
pids=()
channels=()
users=()
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"
. "$src/tests/kswebgtw/dsess_test_lib.sh"

cleanup() {
  local p
  for p in "${users[@]}"; do kill "$p" 2>/dev/null; done
  dsess_instances_stop
  ksc_cleanup
}
trap cleanup EXIT

idle=15  # [session] inactive-timeout of the instances
r() { redis-cli -p "$redis_port" "$@"; }
P=ksksvd:realm-one:
page_at() {  # instance cookie: "Private" while it is alice's session there, "Login" once not
  curl -s --max-time 60 -H "Cookie: KS-SESSION-ID=$2" "http://127.0.0.1:${vx_port[$1]}/private/" |
    sed -n 's:.*<title>\(.*\)</title>.*:\1:p' | head -1
}
key_of() {  # cookie: the Redis key of its session (none once it ended)
  local internal=${1#1_}
  r --scan --pattern "${P}s:*${internal%%_*}" | head -1
}
key_of_internal() { r --scan --pattern "${P}s:*$1" | head -1; }
members_named() {  # replica name: the member instances under it, one a line
  local m
  for m in $(r smembers "${P}members"); do
    [ "$(r hget "${P}m:$m" r)" = "$1" ] && echo "$m"
  done | sort
}
take_of() { r hget "$1" "m:$2"; }  # session key, instance: the take of its copy ("" for none)
until_gone() {  # session key field seconds: true once the field is gone within the seconds
  local _
  for _ in $(seq $(($3 * 5))); do [ -z "$(r hget "$1" "$2")" ] && return 0; sleep 0.2; done
  return 1
}
# A user who asks for the page every second at the instance, until stopped ($user: the
# process); the time of each request in $work/last.NAME.
keep_using() {  # instance cookie
  (while :; do page_at "$1" "$2" >/dev/null; date +%s >"$work/last.$1"; sleep 1; done) \
    >/dev/null 2>&1 &
  user=$!
  users+=("$user")
}
stop_using() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
# The member's idle report of the session sent again as the member's own, with the take the
# member's report had (any take after its copy's, before its next take): the result code and
# the HTTP status.
report_again() {  # daemon replica session-key instance take
  local id=${3#"${P}s:"} answer
  id=${id#*:default}
  answer=$(ksc_soap "$1" idleTimeout "<n:replica>$2</n:replica><n:replicaSet>default</n:replicaSet><n:sessionID>$id</n:sessionID>" \
    "<n:instance>$4</n:instance><n:take>$5</n:take>")
  echo "$(echo "$answer" | sed -n 's:.*<ns1\:idleTimeoutReturn>\([0-9]*\)<.*:\1:p') ${answer##* }"
}
ok="$(printf '%d' 0x38c5812c) 200"

ksc_pki
ksc_redis_start
ksc_daemon_start D1
ksc_daemon_start D2
export ksc_shipped=1 ksc_inactive_timeout=$idle

# V1 and V2 hold alice's session. V2 in use, V1's copy goes idle and is reported; V1 takes
# the session again; V1's report arrives once more, and V2's copy goes idle: V1 still serves.
ksc_vexgardd V1 idle-1 D1 D2
ksc_vexgardd V2 idle-2 D2 D1
v1=$(members_named idle-1)
v2=$(members_named idle-2)
check "V1: alice logs in" 200 "$(ksc_login V1 "$work/a.jar")"
a=$(ksc_cookie "$work/a.jar")
check "V2 serves the session made at V1" Private "$(page_at V2 "$a")"
k=$(key_of "$a")
t=$(take_of "$k" "$v1")
check "both copies are counted" "1 1 2" \
  "$([ -n "$t" ] && echo 1) $([ -n "$(take_of "$k" "$v2")" ] && echo 1) $(r hget "$k" n)"
keep_using V2 "$a"
until_gone "$k" "m:$v1" $((idle + 20))
check "V1's copy, idle there, is given back" "" "$(take_of "$k" "$v1")"
check "V1 takes the session again" Private "$(page_at V1 "$a")"
check "V1's report sent again is answered" "$ok" "$(report_again D1 idle-1 "$k" "$v1" $((t + 1)))"
check "and takes nothing: V1's copy stays" 1 "$([ -n "$(take_of "$k" "$v1")" ] && echo 1)"
stop_using "$user"
keep_using V1 "$a"
until_gone "$k" "m:$v2" $((idle + 20))
check "V2's copy, idle there, is given back" "" "$(take_of "$k" "$v2")"
check "the session lives on at V1" "Private 1" \
  "$(page_at V1 "$a") $([ -n "$(key_of "$a")" ] && echo 1)"
stop_using "$user"

# The store loses V1's membership (restored from an older append-only file): V1 joins anew and
# empties its cache, and its copy of a session it shared with V2 goes at the daemon too, so that
# the session ends at V2's idle time-out rather than at the store's session-lifetime.
check "V1: alice logs in again" 200 "$(ksc_login V1 "$work/b.jar")"
b=$(ksc_cookie "$work/b.jar")
check "V2 serves that session" Private "$(page_at V2 "$b")"
k=$(key_of "$b")
r del "${P}m:$v1" "${P}ms:$v1" >/dev/null
r srem "${P}members" "$v1" >/dev/null
until_gone "$k" "m:$v1" 30
check "V1 joins anew: its copy is given back" "" "$(take_of "$k" "$v1")"
for _ in $(seq $(((idle + 20) * 5))); do [ "$(r exists "$k")" = 0 ] && break; sleep 0.2; done
check "idle at V2, the session ends" 0 "$(r exists "$k")"

# W1 and W2 under the azn-server-name both fall back to: W1's copy and W2's are counted apart.
ksc_vexgardd W1 - D1 D2
shared=$(sed -n 's/^azn-server-name *= *//p' "${vx_root[W1]}/etc/vexgardd-default.conf" | head -1)
w1=$(members_named "$shared")
ksc_vexgardd W2 - D2 D1
w2=$(members_named "$shared" | grep -vx "$w1")
check "W1 and W2 share the replica name $shared" "2 0" \
  "$(members_named "$shared" | grep -c .) $(grep -c '^dsess-replica-name' "${vx_root[W2]}/etc/vexgardd-default.conf")"
check "D1 and D2: no warning of the shared name" 0 "$(cat "$work/D1.log" "$work/D2.log" | grep -c HVJSC0611W)"
check "W1: alice logs in" 200 "$(ksc_login W1 "$work/w.jar")"
w=$(ksc_cookie "$work/w.jar")
check "W2 serves the session made at W1" Private "$(page_at W2 "$w")"
k=$(key_of "$w")
t=$(take_of "$k" "$w1")
check "both copies under the one name are counted" 2 "$(r hget "$k" n)"
keep_using W2 "$w"
until_gone "$k" "m:$w1" $((idle + 20))
check "W1's report gives back its copy alone" 1 "$(r hget "$k" n)"
for i in 1 2; do
  check "W1's report sent again ($i) is answered" "$ok" "$(report_again D2 "$shared" "$k" "$w1" $((t + 1)))"
done
check "and counts once: W2's copy stays" "1 1" "$(r hget "$k" n) $([ -n "$(take_of "$k" "$w2")" ] && echo 1)"
stop_using "$user"
last=$(cat "$work/last.W2")
# Not before W2's idle time-out: the session is still stored just short of it.
while [ "$(date +%s)" -lt $((last + idle - 3)) ]; do sleep 0.5; done
check "the session lives until W2's idle time-out" 1 "$(r exists "$k")"
for _ in $(seq 150); do [ "$(r exists "$k")" = 0 ] && break; sleep 0.2; done
check "then it ends" 0 "$(r exists "$k")"
check "it ended after W2's idle time-out" 1 "$([ "$(date +%s)" -ge $((last + idle)) ] && echo 1)"

# V3 caches 32 sessions: its first logins are displaced; no request reaches V3 after them.
ksc_max_entries=32 ksc_vexgardd V3 idle-3 D1 D2
for i in $(seq 0 35); do ksc_login V3 "$work/v3.$i" >/dev/null; done
displaced=()
for i in 0 1 2; do displaced+=("$(key_of "$(ksc_cookie "$work/v3.$i")")"); done
check "V3: its displaced copies are not reported at once" "1 1 1" \
  "$(for k in "${displaced[@]}"; do r exists "$k"; done | tr '\n' ' ' | sed 's/ $//')"
ends=0
for _ in $(seq $(((idle + 30) * 5))); do
  ends=0
  for k in "${displaced[@]}"; do [ "$(r exists "$k")" = 0 ] && ends=$((ends + 1)); done
  [ "$ends" = 3 ] && break
  sleep 0.2
done
check "V3: with no request after, each displaced session ends at its idle time" 3 "$ends"

# Plug-in host C caches a few sessions: the Basic logins it evicts end at their idle time too.
c_conf() {
  sed -i -e '/^\[sessions\]/,/^\[/{s/^max-entries = .*/max-entries = 2/; s/^inactive-timeout = .*/inactive-timeout = '"$idle"'/}' \
    -e 's/^\[module-mgr\]/&\nsession-timeout-granularity = 1/' "$1"
}
dsess_keys
export KS_KSIRA_CHECK_SECONDS=0
peer_port=0
DSESS_INSTANCE_CONF=c_conf DSESS_CLUSTER_LINES=$(ksc_cluster D1 D2) dsess_instance C server-c
before=$(r --scan --pattern "${P}s:3:rs1*" | grep -c .)
for i in $(seq 40); do ask C / -u alice:secret >/dev/null; done
made=$(r --scan --pattern "${P}s:3:rs1*" | grep -c .)
check "C: its logins are stored" 40 "$((made - before))"
for _ in $(seq $(((idle + 30) * 5))); do
  [ "$(r --scan --pattern "${P}s:3:rs1*" | grep -c .)" = "$before" ] && break
  sleep 0.2
done
check "C: every one of them, evicted or kept, ends at its idle time" "$before" \
  "$(r --scan --pattern "${P}s:3:rs1*" | grep -c .)"

root=${vx_root[V1]}
ksc_finish
