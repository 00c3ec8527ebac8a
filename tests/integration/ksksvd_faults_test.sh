#!/usr/bin/env bash
# Faults under three vexgardd instances V1-V3 of one replica set whose session cluster names two
# ksksvd daemons over one Redis, D1 preferred and D2 to fail over to, over HTTPS:
# - 8 clients log alice in round the instances for KS_FAULT_SECONDS (default 60), each login's
#   cookie tried at the next instance; a third of the way through D1 is killed (-9). No client
#   meets 5xx answers for longer than the fail-over time, and afterwards every login that got
#   its cookie is honoured;
# - V2 killed (-9): the sessions logged in there are honoured at V1 and V3, and at V2 once it is
#   started again;
# - Redis stopped: the daemons answer the store's failure and store nothing; the instances go
#   on serving the sessions they hold, start none and serve none they would have to read;
#   once Redis is back every session is served again everywhere;
# - both daemons killed: the instances serve what they hold and start nothing, and serve every
#   session again once the daemons are back.
#   ksksvd_faults_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_faults.XXXXXX)
seconds=${KS_FAULT_SECONDS:-60}
clients=8
# The longest a client may meet 5xx answers: the cluster's time-out of 5 seconds for the call
# under way, one of the 2-second pings that finds D2, and room for a loaded machine.
failover=15
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"

trap ksc_cleanup EXIT

names=(V1 V2 V3)
# The answers to GET /private/ at an instance with each cookie of a file (one a line), one a
# line: "<status> <bytes>"; alice's page is $private_size bytes, the login page another size.
private_size=0
honoured() {  # port cookie-file
  local c sep=
  while read -r c; do
    printf '%surl = "http://127.0.0.1:%s/private/"\nheader = "Cookie: KS-SESSION-ID=%s"\n' \
      "$sep" "$1" "$c"
    printf 'silent\nmax-time = 60\noutput = "/dev/null"\nwrite-out = "%%{http_code} %%{size_download}\\n"\n'
    sep=$'next\n'
  done <"$2" >"$work/curl.cfg"
  curl -s --parallel --parallel-max 8 -K "$work/curl.cfg" 2>/dev/null  # (the meter of --parallel)
}
# How many lines of honoured's answers are not alice's page.
refused() { grep -vc "^200 $private_size\$"; }

# One client: logins round the instances until the deadline, each line of its log
# "<time> <kind> <instance> <status>" (a check also the bytes of its page); the cookies that a login gave in $work/cookies.N.V.
client() {  # number deadline
  local k=$1 i=0 at next jar=$work/jar.$1 s c
  while [ "$(date +%s)" -lt "$2" ]; do
    at=${names[$(( (k + i) % 3 ))]} next=${names[$(( (k + i + 1) % 3 ))]}
    rm -f "$jar"
    s=$(ksc_login "$at" "$jar")
    c=$(ksc_cookie "$jar")
    echo "$EPOCHREALTIME login $at $s${c:+ cookie}"
    if [ -n "$c" ]; then
      echo "$c" >>"$work/cookies.$k.$at"
      s=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 30 \
        -H "Cookie: KS-SESSION-ID=$c" "http://127.0.0.1:${vx_port[$next]}/private/")
      echo "$EPOCHREALTIME check $next $s"
    fi
    i=$((i + 1))
  done >"$work/client.$k.log"
}

ksc_pki
ksc_redis_start
ksc_daemon_start D1
ksc_daemon_start D2
# The login loop makes more sessions than the shipped cache holds (thousands a minute, each held
# by the instance that made it and the one that checked it), and a session displaced from every
# cache that held it rightly ends. This test checks that the faults lose no session, so the
# instances keep every one (max-entries 0); ksksvd_sharing_test.sh covers displacement.
for v in "${names[@]}"; do ksc_max_entries=0 ksc_vexgardd $v "vexgard-${v#V}" D1 D2; done

# alice's page, as her session gets it.
on V1
check "V1: alice logs in" 200 "$(ksc_login V1 "$work/first")"
ksc_cookie "$work/first" >"$work/first.cookie"
private_size=$(honoured "${vx_port[V2]}" "$work/first.cookie" | awk '$1 == 200 {print $2}')
check "V2: alice's page by her cookie" 1 "$([ "${private_size:-0}" -gt 0 ] && echo 1)"

# The login loop, with D1 killed a third of the way through.
deadline=$(( $(date +%s) + seconds ))
for k in $(seq 0 $((clients - 1))); do
  client "$k" "$deadline" &
  loopers+=($!)
done
sleep $((seconds / 3))
ksc_daemon_kill D1
wait "${loopers[@]}"

cat "$work"/client.*.log >"$work/all.log"
logins=$(grep -c ' login .* cookie$' "$work/all.log")
after=$(awk -v t="$(date +%s)" -v s="$((seconds * 2 / 3))" '$2 == "login" && $NF == "cookie" && $1 > t - s' "$work/all.log" | wc -l)
echo "     $logins logins with a cookie, $after of them after D1 was killed;" \
  "$(awk '$4 ~ /^(5..|000)$/' "$work/all.log" | wc -l) answers 5xx or none"
check "logins went on after D1 was killed" 1 "$([ "$after" -gt 0 ] && echo 1)"
# The longest run of 5xx (or no) answers a client met, from its first to the next answer that
# was not one.
longest=$(for k in $(seq 0 $((clients - 1))); do
  awk '{ bad = ($4 ~ /^(5..|000)$/) }
       bad && !start { start = $1 }
       !bad && start { if ($1 - start > worst) worst = $1 - start; start = 0 }
       END { if (start) worst = 1e9; printf "%d\n", worst }' "$work/client.$k.log"
done | sort -n | tail -1)
check "no client met 5xx answers for longer than the fail-over time ($longest s)" 1 \
  "$([ "$longest" -le "$failover" ] && echo 1)"
# A check that met the fail-over counts above; every other one found alice's session.
check "every check right after a login was alice's page" 0 \
  "$(awk -v size="$private_size" '$2 == "check" && $4 !~ /^(5..|000)$/ && ($4 != 200 || $5 != size)' \
    "$work/all.log" | wc -l)"
for v in "${names[@]}"; do
  cat "$work"/cookies.*."$v" >"$work/cookies.$v" 2>/dev/null
done
# Each login's cookie at the instance after the next one: no session was lost.
check "every login is honoured after the fail-over" 0 "$(
  for i in 0 1 2; do honoured "${vx_port[${names[$(( (i + 2) % 3 ))]}]}" "$work/cookies.${names[i]}"; done | refused)"

# V2 killed: its sessions are honoured at V1 and V3, and at V2 once it runs again.
ksc_daemon_start D1
kill -KILL "${vx_pid[V2]}"
wait "${vx_pid[V2]}" 2>/dev/null
for v in V1 V3; do
  check "$v: V2's sessions are honoured with V2 dead" 0 "$(honoured "${vx_port[$v]}" "$work/cookies.V2" | refused)"
done
ksc_vexgardd_start V2
check "V2 started again: its sessions are honoured there" 0 "$(honoured "${vx_port[V2]}" "$work/cookies.V2" | refused)"

# Redis stopped. S1 was logged in at V1 and used there; S2 was logged in at V1 and never read
# at V3.
check "V1: a login before Redis stops" 200 "$(ksc_login V1 "$work/s1")"
check "V1: another one" 200 "$(ksc_login V1 "$work/s2")"
ksc_cookie "$work/s1" >"$work/s1.cookie"
ksc_cookie "$work/s2" >"$work/s2.cookie"
check "V1: S1 serves" 0 "$(honoured "${vx_port[V1]}" "$work/s1.cookie" | refused)"
ksc_redis_stop
for d in D1 D2; do
  answer=$(ksc_soap $d createSession "<n:replica>vexgard-1</n:replica><n:replicaSet>default</n:replicaSet><n:sessionID>invented-while-down</n:sessionID><n:sessionLimit>0</n:sessionLimit>")
  check "$d: a creation is answered with the store's failure" "1 500" \
    "$(grep -c '<faultcode>[^<]*Server</faultcode>' <<<"$answer") ${answer##* }"
done
check "V1: S1, held there, still serves" 0 "$(honoured "${vx_port[V1]}" "$work/s1.cookie" | refused)"
answer=$(honoured "${vx_port[V3]}" "$work/s2.cookie")
check "V3: S2, which V3 would have to read, does not ($answer)" 1 "$(refused <<<"$answer")"
status=$(ksc_login V2 "$work/s3")
check "V2: a new login starts no session ($status)" "" "$(ksc_cookie "$work/s3")"

ksc_redis_start
check "Redis back: nothing was stored while it was down" 0 \
  "$(redis-cli -p "$redis_port" --scan --pattern '*invented-while-down*' | grep -c .)"
ok=0
for _ in $(seq 100); do
  [ "$(honoured "${vx_port[V3]}" "$work/s2.cookie" | refused)" = 0 ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: V3 serves S2" 1 "$ok"
cat "$work/s1.cookie" "$work/s2.cookie" >"$work/s12.cookie"
for v in "${names[@]}"; do
  check "Redis back: $v serves S1 and S2" 0 "$(honoured "${vx_port[$v]}" "$work/s12.cookie" | refused)"
done
check "Redis back: V2 logs alice in" 200 "$(ksc_login V2 "$work/s4")"
check "Redis back: her new session serves at V3" 0 \
  "$(ksc_cookie "$work/s4" >"$work/s4.cookie"; honoured "${vx_port[V3]}" "$work/s4.cookie" | refused)"

# Both daemons unreachable: the instances serve the sessions they hold and start none; once the
# daemons are back every session is served again from Redis.
ksc_daemon_kill D1
ksc_daemon_kill D2
check "no daemon: V1 still serves S1" 0 "$(honoured "${vx_port[V1]}" "$work/s1.cookie" | refused)"
status=$(ksc_login V2 "$work/s5")
check "no daemon: V2 starts no session ($status)" "" "$(ksc_cookie "$work/s5")"
ksc_daemon_start D1
ksc_daemon_start D2
cat "$work/s12.cookie" "$work/s4.cookie" >"$work/all.cookie"
for v in "${names[@]}"; do
  ok=0
  for _ in $(seq 100); do
    [ "$(honoured "${vx_port[$v]}" "$work/all.cookie" | refused)" = 0 ] && { ok=1; break; }
    sleep 0.2
  done
  check "daemons back: $v serves every session" 1 "$ok"
done
check "daemons back: V2 logs alice in" 200 "$(ksc_login V2 "$work/s6")"

root=${vx_root[V1]}
ksc_finish
