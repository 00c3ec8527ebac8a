#!/usr/bin/env bash
# A logout that is answered as done is done at every instance, under the faults of the session
# store and of the session management servers: three vexgardd instances V1-V3 of replica set
# "default", each with its own replica name, whose cluster names two ksksvd daemons over one
# Redis, D1 preferred and D2 to fail over to, with the shipped time-outs (timeout 30,
# response-by 60):
# - Redis stopped: a logout is refused (503, the session cookie kept) and the session goes on
#   being served at every instance, also once Redis is back, until a logout is answered as done;
#   then no instance serves it;
# - the store's other faults, each row ending in a logout answered as done that is done at every
#   instance within 5 s: Redis hung (SIGSTOP for 8 s, past the store's time-out of 5 s) around
#   a logout, which is refused, then the logout sent again; the store lost two sessions (Redis
#   started again from its append-only file as it was before their logins), one logged out at an
#   instance that holds it, one at an instance that does not; and a login of bob's (at most one
#   session) that Redis takes and then hangs for 8 s (the daemons reach Redis through a relay
#   that makes it so) is refused, and the session Redis makes of it afterwards is not left for
#   his limit to count;
# - D1 hung (SIGSTOP: it still accepts connections): a logout answers within 5 s, and 5 s later
#   no instance serves the session while the others' sessions are still served; each instance
#   logs once that D1 did not answer, naming its URL;
# - the instance that made a session stops (its replica shutdown): the session, still held by
#   another instance where it goes idle, ends at that instance's idle time-out (a short
#   inactive-timeout stands in for the shipped one).
# About a minute and a half, most of it waiting through the time-outs.
#   ksksvd_logout_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_logout.XXXXXX)
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"

cleanup() {
  [ -z "${ksk_pid[D1]:-}" ] || kill -CONT "${ksk_pid[D1]}" 2>/dev/null
  ksc_cleanup
}
trap cleanup EXIT

names=(V1 V2 V3)
# "Private" when the cookie is alice's session at the instance, "Login" when it is none.
page_at() {  # instance cookie
  curl -s --max-time 60 -H "Cookie: KS-SESSION-ID=$2" "http://127.0.0.1:${vx_port[$1]}/private/" |
    sed -n 's:.*<title>\(.*\)</title>.*:\1:p' | head -1
}
pages() {  # cookie: "V1=<title> V2=<title> V3=<title>"
  local v out=
  for v in "${names[@]}"; do out+="$v=$(page_at "$v" "$1") "; done
  echo "${out% }"
}
until_pages() {  # cookie want: true once pages gives want (within 20 s)
  local _
  for _ in $(seq 100); do [ "$(pages "$1")" = "$2" ] && return 0; sleep 0.2; done
  return 1
}
within_5s() {  # cookie want: 1 when pages gives want within 5 s from now, else what it gives
  local end=$((${EPOCHREALTIME/[.,]/} + 5000000)) now
  while now=$(pages "$1"); [ "$now" != "$2" ]; do
    [ "${EPOCHREALTIME/[.,]/}" -lt "$end" ] || { echo "$now"; return; }
    sleep 0.2
  done
  echo 1
}
# A logout with the cookie at the instance: "<status> <seconds> <cleared>", cleared 1 when the
# answer sets the session cookie to nothing.
logout_at() {  # instance cookie
  local start end status
  start=$EPOCHREALTIME
  status=$(curl -s -o /dev/null -D "$work/logout.heads" -w '%{http_code}' --max-time 60 \
    -H "Cookie: KS-SESSION-ID=$2" "http://127.0.0.1:${vx_port[$1]}/qvmslogout")
  end=$EPOCHREALTIME
  echo "$status $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" \
    "$(grep -ciE '^set-cookie: KS-SESSION-ID=(;|$|""|[[:space:]])' "$work/logout.heads")"
}
session() {  # instance: a new session of alice there, used at every instance; its cookie
  ksc_login "$1" "$work/jar" >/dev/null
  local c
  c=$(ksc_cookie "$work/jar")
  pages "$c" >/dev/null
  echo "$c"
}
stored() {  # cookie: the number of Redis keys of its session (1 while the session lives)
  local internal=${1#1_}
  redis-cli -p "$redis_port" --scan --pattern "ksksvd:realm-one:*${internal%%_*}" | grep -c .
}
sessions_of() {  # user: the number of sessions the store holds of the user
  local k n=0
  for k in $(redis-cli -p "$redis_port" --scan --pattern 'ksksvd:realm-one:s:*'); do
    [ "$(redis-cli -p "$redis_port" HGET "$k" u)" = "$1" ] && n=$((n + 1))
  done
  echo "$n"
}
served="V1=Private V2=Private V3=Private"
gone="V1=Login V2=Login V3=Login"

ksc_pki
ksc_redis_start
ksc_store_relay
ksc_daemon_start D1
ksc_daemon_start D2
for v in "${names[@]}"; do ksc_shipped=1 ksc_vexgardd $v "vexgard-${v#V}" D1 D2; done

# Redis stopped: D1 answers the store's failure. The logout is refused and changes nothing.
s1=$(session V1)
check "S1 is served everywhere" "$served" "$(pages "$s1")"
ksc_redis_stop
check "Redis stopped: a logout at V1 is refused, the cookie kept" "503 0" \
  "$(logout_at V1 "$s1" | awk '{print $1, $3}')"
check "Redis stopped: S1 is still served everywhere" "$served" "$(pages "$s1")"
ksc_redis_start
check "Redis back: S1 is still served everywhere" "$served" "$(pages "$s1")"
check "Redis back: the logout at V1 is done, the cookie cleared" "200 1" \
  "$(logout_at V1 "$s1" | awk '{print $1, $3}')"
until_pages "$s1" "$gone"
check "after the logout no instance serves S1" "$gone" "$(pages "$s1")"
check "after the logout the store holds no S1" 0 "$(stored "$s1")"

# Redis hung around a logout at V1: refused after the store's time-out; Redis then goes on
# with what it had taken. The logout sent again is done everywhere.
sh=$(session V1)
check "hung: the session is served everywhere" "$served" "$(pages "$sh")"
kill -STOP "$redis_pid"
logout_at V1 "$sh" >"$work/hung.logout" &
hung=$!
sleep 8
kill -CONT "$redis_pid"
wait "$hung"
check "hung: the logout at V1 is refused, the cookie kept" "503 0" \
  "$(awk '{print $1, $3}' "$work/hung.logout")"
check "hung: the logout sent again at V1 is done" 200 "$(logout_at V1 "$sh" | cut -d' ' -f1)"
check "hung: within 5 s no instance serves the session" 1 "$(within_5s "$sh" "$gone")"

# Redis hangs right after it took bob's login at V2 (its creation of the session): the login is
# refused, and the session Redis makes of it afterwards is not left for bob's limit to count.
# (Before the rows that start Redis again: a Redis started again knows none of the daemons'
# scripts, and a script it does not know that comes late changes nothing.)
ksc_hang 8 '$3\r\nbob\r\n'
status=$(ksc_login V2 "$work/bob1" bob)
check "late login: bob's login at V2 starts no session ($status)" "" "$(ksc_cookie "$work/bob1")"
check "late login: Redis carried the login's write out" 0 "$(ksc_hung done; echo $?)"
for _ in $(seq 50); do [ "$(sessions_of bob)" = 0 ] && break; sleep 0.2; done
check "late login: the session Redis made of it afterwards is gone" 0 "$(sessions_of bob)"
status=$(ksc_login V3 "$work/bob2" bob)
bob2=$(ksc_cookie "$work/bob2")
# (bob's own session is refused /private/, 403; no session gets the login page)
check "late login: then bob logs in at V3 ($status)" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H "Cookie: KS-SESSION-ID=$bob2" \
    "http://127.0.0.1:${vx_port[V3]}/private/")"
check "late login: the store holds that session of bob's and no other" "1 1" \
  "$(stored "${bob2:-none}") $(sessions_of bob)"

# The store lost two sessions: SL is held at every instance, SM at V1 and V2 only.
ksc_redis_stop
cp -a "$work/redis" "$work/redis.before"
ksc_redis_start
sl=$(session V1)
ksc_login V1 "$work/jar" >/dev/null
sm=$(ksc_cookie "$work/jar")
check "lost: SM is served at V1 and V2" "Private Private" "$(page_at V1 "$sm") $(page_at V2 "$sm")"
ksc_redis_stop
rm -rf "$work/redis"
mv "$work/redis.before" "$work/redis"
ksc_redis_start
check "lost: the store holds neither session" "0 0" "$(stored "$sl") $(stored "$sm")"
check "lost: SL logged out at V1, which holds it" 200 "$(logout_at V1 "$sl" | cut -d' ' -f1)"
check "lost: within 5 s no instance serves SL" 1 "$(within_5s "$sl" "$gone")"
check "lost: SM logged out at V3, which does not hold it" 200 "$(logout_at V3 "$sm" | cut -d' ' -f1)"
check "lost: within 5 s no instance serves SM" 1 "$(within_5s "$sm" "$gone")"
# (an end the server answers with "the session does not exist", 0x38a0a13e, is done)
for v in "${names[@]}"; do
  check "$v logged no logout answered as done as a failed end" 0 \
    "$(grep -ci 'NTXNS1063E.*0x38a0a13e' "${vx_root[$v]}/vexgardd.out")"
done

# D1 hung. S2 and S3 are logged out at V1 and V3, S4 stays.
s2=$(session V1)
s3=$(session V2)
s4=$(session V3)
check "S2 is served everywhere" "$served" "$(pages "$s2")"
kill -STOP "${ksk_pid[D1]}"
for row in "V1 $s2" "V3 $s3"; do
  read -r at c <<<"$row"
  read -r status seconds _ <<<"$(logout_at "$at" "$c")"
  check "D1 hung: the logout at $at answers done within 5 s ($seconds s)" "200 1" \
    "$status $(awk -v s="$seconds" 'BEGIN { if (s < 5) print 1 }')"
  sleep 5
  check "D1 hung: 5 s after the logout at $at no instance serves it" "$gone" "$(pages "$c")"
done
check "D1 hung: S4 is still served everywhere" "$served" "$(pages "$s4")"
d1="https://127.0.0.1:${ksk_port[D1]}/DSess/services/DSess"
for v in "${names[@]}"; do
  check "$v logged once that D1 did not answer" 1 \
    "$(grep -c "NTXDS0405W.*$d1" "${vx_root[$v]}/vexgardd.out")"
done
kill -CONT "${ksk_pid[D1]}"
check "D1 running again: S4 is still served everywhere" "$served" "$(pages "$s4")"
check "no daemon saw two instances under one replica name" 0 \
  "$(cat "$work/D1.log" "$work/D2.log" | grep -c HVJSC0611W)"

# The instance that made a session stops; the one that holds it lets it go idle and reports
# it: the session ends at its idle time-out.
ksc_inactive_timeout=6 ksc_shipped=1 ksc_vexgardd I1 idle-1 D1 D2
ksc_inactive_timeout=6 ksc_shipped=1 ksc_vexgardd I2 idle-2 D1 D2
ksc_login I1 "$work/idle.jar" >/dev/null
idle=$(ksc_cookie "$work/idle.jar")
check "I2 serves the session made at I1" Private "$(page_at I2 "$idle")"
kill -TERM "${vx_pid[I1]}"
wait "${vx_pid[I1]}" 2>/dev/null
check "I1 stopped: the session I2 holds lives on" 1 "$(stored "$idle")"
for _ in $(seq 100); do [ "$(stored "$idle")" = 0 ] && break; sleep 0.2; done
check "idle at I2, the session ends at its idle time-out" 0 "$(stored "$idle")"
ksc_vexgardd_start I1
check "I1 started again does not serve it" Login "$(page_at I1 "$idle")"

root=${vx_root[V1]}
ksc_finish
