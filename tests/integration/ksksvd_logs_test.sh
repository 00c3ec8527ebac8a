#!/usr/bin/env bash
# What the logs say under the faults and mistakes of sessions shared through two ksksvd daemons
# D1 (preferred) and D2 over one Redis, with vexgardd instances V1 and V2 of one replica set:
# - Redis stopped under logins and started again: D1 logs one warning naming the store's
#   address and one notice of its return; V1 logs the answered fault once (NTXDS0404E, and
#   NTXNS1061E with the server's code, not "no response") for several failed logins;
# - a session ended at V2 and asked for at V1: no NTXNS1052W goes out under an ERROR header;
# - D1 stopped and started again: V1 logs one loss and one return naming D1's URL, and no
#   NTXDS0309E; a clean stop of V1 logs none of them;
# - the members' basic-auth-passwd in the clear: warned at start, naming the file and key;
# - a wrong basic-auth-passwd: vexgardd's start stops, naming the key and the instance file,
#   and D1 logs the refusal with the client's address, once for two starts; with no daemon to
#   ask the instance starts;
# - an instance whose PAC key file differs: a session of V2 asked for there names the key id,
#   [ksauthzn] pac-key-file and the settings file;
# - D1 started again with another password: V2's calls and long polls, refused every second,
#   log the refusal once, and D1 logs it once;
# - then a table of situations, each with the line it must log (code and words), how often and
#   at which severity: the store a daemon runs on, named at start; a login and a logout refused
#   in one outage, each logged; a daemon restarted while the store is down: no return logged
#   until it serves a call, its failures logged again; a replica set
#   the daemons do not serve and a cluster stanza without ssl-keyfile-stash, each named with the
#   entry, its file and line; the only daemon of a cluster gone, with no promise that others
#   take its calls; the end of a session an instance never held, not warned of.
#   ksksvd_logs_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_logs.XXXXXX)
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases and peers' files of the test's own) are written as root for
# a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
. "$src/tests/integration/ksksvd_cluster_lib.sh"

trap ksc_cleanup EXIT

private_at() {  # port cookie: the status of GET /private/
  curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H "Cookie: KS-SESSION-ID=$2" \
    "http://127.0.0.1:$1/private/"
}
# Lines of a message in a log (every message's text begins its own line).
count() { grep -c -- "$1" "$2" 2>/dev/null; }
# The lines of a message and the severities of their headers (the line before each):
# "<count> <severity>..." ("0" for none).
said() {  # extended-regex file
  local n sev
  n=$(grep -cE -- "$1" "$2" 2>/dev/null)
  sev=$(grep -B1 -E -- "$1" "$2" 2>/dev/null | grep -vE -- "$1" |
    grep -oE ' (FATAL|ERROR|WARNING|NOTICE|NOTICE_VERBOSE) ' | tr -d ' ' | sort -u | tr '\n' ' ')
  echo "${n:-0}${sev:+ ${sev% }}"
}
vx_log() { echo "${vx_root[$1]}/vexgardd.out"; }
url_of() { echo "https://127.0.0.1:${ksk_port[$1]}/DSess/services/DSess"; }

# An instance of replica set "default" laid out, its cluster c1 naming the daemons, not started.
lay_out() {  # name replica-name daemon...
  local name=$1 replica=$2
  shift 2
  jt_init "ksksvd_cluster_$name"
  roots+=("$root")
  vx_port[$name]=$port vx_root[$name]=$root
  jt_conf session dsess-enabled yes
  jt_conf dsess dsess-replica-name "$replica"
  jt_conf dsess dsess-cluster-name c1
  jt_conf dsess-cluster timeout 5
  printf '\n[dsess-cluster:c1]\n%s\nresponse-by = 1\n' "$(ksc_cluster "$@")" >>"$conf"
}

# A vexgardd start that must fail: its status, once it ended (at most 60 s).
start_refused() {  # name
  on "$1"
  KS_INSTALL_ROOT=$root "$root/bin/vexgardd" -config "$root/etc/vexgardd-default.conf" \
    -foreground >>"$root/vexgardd.out" 2>&1 &
  local pid=$! _
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    peers+=("$pid")
    echo running
    return
  fi
  wait "$pid"
  echo "$?"
}

ksc_pki
ksc_redis_start
# The daemons' notices go to their standard error (by default they go nowhere).
export SVC_NOTICE=STDERR:-
ksc_daemon_start D1
ksc_daemon_start D2
unset SVC_NOTICE
ksc_vexgardd V1 vexgard-1 D1 D2
ksc_vexgardd V2 vexgard-2 D1 D2

# The cluster's password, given in the clear by the frame, is warned about at start.
check "V1: the password in the clear is warned, naming the stanza, key and file" 1 \
  "$(count "NTXNS1077W   The value of \[dsess-cluster:c1\] basic-auth-passwd in ${vx_root[V1]}/etc/vexgardd-default.conf is stored in the clear" "$(vx_log V1)")"

# Redis stopped: logins at V1 fail at D1 with the store's failure, logged once; a logout there
# fails too.
check "V1: alice logs in" 200 "$(ksc_login V1 "$work/a")"
ksc_redis_stop
for i in 1 2 3 4; do ksc_login V1 "$work/down.$i" >/dev/null; done
curl -s -o /dev/null --max-time 30 -H "Cookie: KS-SESSION-ID=$(ksc_cookie "$work/a")" \
  "http://127.0.0.1:${vx_port[V1]}/qvmslogout"
ksc_login V1 "$work/down.5" >/dev/null
cp "$(vx_log V1)" "$work/V1.down"
ksc_redis_start
ok=0
for _ in $(seq 100); do
  [ "$(ksc_login V1 "$work/back")" = 200 ] && [ -n "$(ksc_cookie "$work/back")" ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: V1 logs alice in" 1 "$ok"
check "D1: one warning that the store at 127.0.0.1:$redis_port does not answer" 1 \
  "$(count "HVJSC0608W   The session store at 127.0.0.1:$redis_port does not answer" "$work/D1.log")"
check "D1: one notice that it answers again" 1 \
  "$(count "HVJSC0609I   The session store at 127.0.0.1:$redis_port answers again" "$work/D1.log")"
check "D1: the notice has a NOTICE header" 1 \
  "$(grep -B1 'HVJSC0609I' "$work/D1.log" | grep -c ' NOTICE wsc core ')"
check "V1: the answered fault is logged once for four failed logins and the long polls (NTXDS0404E)" 1 \
  "$(count "NTXDS0404E   The session management server $(url_of D1) returned no result" "$(vx_log V1)")"
check "V1: and NTXNS1061E once, with the server's code" "1 1" \
  "$(count NTXNS1061E "$(vx_log V1)") $(grep NTXNS1061E "$(vx_log V1)" | grep -c 38c5813b)"
check "V1: the fault is no 'did not return a response'" 0 \
  "$(count "did not return a response" "$(vx_log V1)")"
check "V1: D1's return is logged once" 1 \
  "$(count "NTXDS0406I   The session management server $(url_of D1) of cluster c1 answers again" "$(vx_log V1)")"

# A session ended at V2 and asked for at V1 again: whatever V1 logs of it has no ERROR header.
c=$(ksc_cookie "$work/back")
check "V2: alice's session serves" 200 "$(private_at "${vx_port[V2]}" "$c")"
curl -s -o /dev/null --max-time 30 -H "Cookie: KS-SESSION-ID=$c" "http://127.0.0.1:${vx_port[V2]}/qvmslogout"
sleep 2
private_at "${vx_port[V1]}" "$c" >/dev/null
for v in V1 V2; do
  check "$v: no NTXNS1052W under an ERROR header" 0 \
    "$(grep -B1 NTXNS1052W "$(vx_log $v)" | grep -c ' ERROR ')"
done
# Every message of the session cache goes out at its letter's severity.
for v in V1 V2; do
  check "$v: no NTXNS message of letter W, I or N under an ERROR header" 0 \
    "$(grep -B1 -E '^NTXNS[0-9]{4}[WIN] ' "$(vx_log $v)" | grep -c ' ERROR ')"
done

# D1 stopped (cleanly) and started again: one loss and one return at V1, naming D1's URL.
before_back=$(count "NTXDS0406I   The session management server $(url_of D1) " "$(vx_log V1)")
kill -TERM "${ksk_pid[D1]}"
wait "${ksk_pid[D1]}" 2>/dev/null
check "D1 down: V1 logs alice in through D2" 200 "$(ksc_login V1 "$work/d2")"
sleep 7  # three of the 2-second pings of the down member
ksc_daemon_start D1
n=$(log_count "NTXDS0406I   The session management server $(url_of D1) " "$(vx_log V1)" $((before_back + 1)))
check "V1: one loss of D1 naming its URL" 1 \
  "$(count "NTXDS0405W   The session management server $(url_of D1) of cluster c1 does not answer" "$(vx_log V1)")"
check "V1: one return of D1 naming its URL" $((before_back + 1)) "$n"
check "V1: no NTXDS0309E" 0 "$(count NTXDS0309E "$(vx_log V1)")"

# A clean stop of V1 logs none of the cluster's faults.
lines=$(wc -l <"$(vx_log V1)")
kill -TERM "${vx_pid[V1]}"
wait "${vx_pid[V1]}"
check "V1 stops cleanly" 0 "$?"
check "V1's stop logs no NTXDS0309E, NTXDS0405W or NTXDS0404E" 0 \
  "$(tail -n +$((lines + 1)) "$(vx_log V1)" | grep -cE 'NTXDS0(309E|405W|404E)')"

# A wrong cluster password: the start stops, naming the key and the file; D1 logs the refusal
# once for both starts, with the client's address.
good_pw=$member_pw
member_pw=wrong-$good_pw
lay_out V3 vexgard-3 D1 D2
member_pw=$good_pw
status=$(start_refused V3)
check "V3 with a wrong password: the start stops ($status)" 1 "$([ "$status" != running ] && [ "$status" != 0 ] && echo 1)"
check "V3: the refusal names the key and the instance file" 1 \
  "$(count "NTXNS1078E   The session management server refused the session cluster's Basic login: \[dsess-cluster:c1\] basic-auth-passwd in ${vx_root[V3]}/etc/vexgardd-default.conf" "$(vx_log V3)")"
check "V3: no 'Server ready'" 0 "$(grep -c 'Server ready' "${vx_root[V3]}/vexgardd.out" "$(vx_log V3)" | awk -F: '{s += $NF} END {print s}')"
status=$(start_refused V3)
check "V3 started again: it stops again ($status)" 1 "$([ "$status" != running ] && [ "$status" != 0 ] && echo 1)"
check "D1: the refused login logged once, with the client's address" 1 \
  "$(count "HVJSC0610W   A client at 127.0.0.1 was refused" "$work/D1.log")"
check "D1: the refusal has a WARNING header" 1 \
  "$(grep -B1 'HVJSC0610W' "$work/D1.log" | grep -c ' WARNING wsc core ')"
# The same instance with no daemon to ask starts, as before.
sed -i "s|^server = .*|server = 9,https://127.0.0.1:$(peer_free_port)/DSess/services/DSess|" "$conf"
on V3
jt_start
peers+=("$daemon")
vx_pid[V3]=$daemon
daemon=
check "V3 with no daemon to ask starts" 1 "$(kill -0 "${vx_pid[V3]}" 2>/dev/null && echo 1)"

# An instance with another PAC key file: V2's session asked for there names the key.
printf '[pac-keys]\nk2 = %s\n' "$(openssl rand -hex 32)" >"$work/other-pac.keys"
check "V2: alice logs in" 200 "$(ksc_login V2 "$work/p")"
c=$(ksc_cookie "$work/p")
KS_KSAUTHZN_PAC_KEY_FILE=$work/other-pac.keys ksc_vexgardd V5 vexgard-5 D1 D2
status=$(private_at "${vx_port[V5]}" "$c")
check "V5: the session of V2 is not served ($status)" 1 "$([ "$status" != 200 ] && echo 1)"
check "V5: the PAC's key, the pac-key-file and the settings file are named" 1 \
  "$(count "signed with the PAC key 'k1', which the PAC key file $work/other-pac.keys named by \[ksauthzn\] pac-key-file of ${vx_root[V5]}/etc/ks-settings.conf does not hold" "$(vx_log V5)")"
check "V5: no azn_pac_get_creds status line" 0 "$(count "azn_pac_get_creds returned" "$(vx_log V5)")"

# The table's situations.
# An instance whose cluster's only daemon, D3, serves replica set "other" alone, and one whose
# cluster stanza has no ssl-keyfile-stash: neither starts.
ksc_daemon_lines="replica-set = other" ksc_daemon_start D3
lay_out V4 vexgard-4 D3
start_refused V4 >/dev/null
lay_out V6 vexgard-6 D1
sed -i '/^ssl-keyfile-stash = /d' "${vx_root[V6]}/etc/vexgardd-default.conf"
start_refused V6 >/dev/null
# V8's cluster names D5 alone: with Redis stopped D5 is stopped and started again, and answers
# V8's pings while every call it takes still fails; its return is logged once Redis is back.
ksc_daemon_start D5
ksc_vexgardd V8 vexgard-8 D5
ksc_redis_stop
ksc_login V8 "$work/v8.1" >/dev/null
kill -TERM "${ksk_pid[D5]}"
wait "${ksk_pid[D5]}" 2>/dev/null
log_count "NTXDS0409W" "$(vx_log V8)" 1 >/dev/null
ksc_daemon_start D5
sleep 5  # two pings answered
ksc_login V8 "$work/v8.2" >/dev/null
cp "$(vx_log V8)" "$work/V8.down"
ksc_redis_start
ok=0
for _ in $(seq 100); do
  [ "$(ksc_login V8 "$work/v8.3")" = 200 ] && [ -n "$(ksc_cookie "$work/v8.3")" ] && { ok=1; break; }
  sleep 0.2
done
check "Redis back: V8 logs alice in" 1 "$ok"
# A daemon on its own memory, and an instance whose cluster names it alone, which stops.
export SVC_NOTICE=STDERR:-
ksc_store=memory ksc_daemon_start D4
unset SVC_NOTICE
ksc_vexgardd V7 vexgard-7 D4
kill -TERM "${ksk_pid[D4]}"
wait "${ksk_pid[D4]}" 2>/dev/null
lost=$(log_count "NTXDS0409W" "$(vx_log V7)" 1)
# A session V5 never held, made and ended at V2: V5 hears of its end.
check "V2: alice logs in for V5" 200 "$(ksc_login V2 "$work/v5")"
curl -s -o /dev/null --max-time 30 -H "Cookie: KS-SESSION-ID=$(ksc_cookie "$work/v5")" \
  "http://127.0.0.1:${vx_port[V2]}/qvmslogout"
sleep 2  # the end reaches V5 with its next poll
# D1 started again with another password while V2 runs: V2's calls and long polls, refused
# every second, are logged once, and D1 logs the refusals once.
good_hash=$member_hash
member_hash=$(printf '%s\n' "other-$member_pw" | "$build/programs/ksksvd/ksksvd" -hash-password)
kill -TERM "${ksk_pid[D1]}"
wait "${ksk_pid[D1]}" 2>/dev/null
: >"$work/D1.log"
ksc_daemon_start D1
member_hash=$good_hash
for i in 1 2 3; do ksc_login V2 "$work/r.$i" >/dev/null; done
sleep 5
check "V2: D1's refusal of the password is logged once" 1 \
  "$(count "NTXDS0404E   The session management server $(url_of D1) returned no result for .* HTTP 401" "$(vx_log V2)")"
check "D1: the refusals of V2 logged once" 1 "$(count HVJSC0610W "$work/D1.log")"

v4conf=${vx_root[V4]}/etc/vexgardd-default.conf
v6conf=${vx_root[V6]}/etc/vexgardd-default.conf
# situation | whose log (a daemon, an instance, NAME.down: the instance's while Redis was down)
# | the line
# (extended regex) | "<count> <severity>"
table=(
  "the store a daemon runs on|D2|HVJSC0606I   The session management server is serving realm realm-one on port ${ksk_port[D2]} with the session store redis at 127\.0\.0\.1:$redis_port\.|1 NOTICE"
  "a daemon on its own memory|D4|HVJSC0606I   The session management server is serving realm realm-one on port ${ksk_port[D4]} with the session store memory \(this daemon's own: its sessions end with it\)\.|1 NOTICE"
  "logins refused while Redis is down|V1.down|NTXNS1061E   An attempt to create a session failed with error code 0x38c5813b|1 ERROR"
  "a logout refused after them in the same outage|V1.down|NTXNS1063E   An attempt to delete a session failed with error code 0x38c5813b|1 ERROR"
  "the daemon back while the store is still down: no return|V8.down|NTXDS0406I|0"
  "  but a failure again, once|V8.down|NTXDS0404E   The session management server $(url_of D5) returned no result|2 ERROR"
  "  and its return once it serves|V8|NTXDS0406I   The session management server $(url_of D5) of cluster c1 answers again\.|1 NOTICE"
  "a replica set the daemons do not serve|V4|NTXDS0412E   The session management servers of cluster c1 do not serve the replica set default: it must be one of their replica-set lines\.|1 ERROR"
  "  named with its entry, file and line|V4|NTXWA0350E   The entry 'standard-junction-replica-set' of the stanza \[session\] is on line [0-9]+ of the configuration file $v4conf\.|1 ERROR"
  "  and no routine's errno|V4|NTXWA0305E|0"
  "  nor the server's answer as an error of its call|V4|NTXDS0309E|0"
  "a cluster stanza without ssl-keyfile-stash|V6|NTXKQ0156E   Configuration item missing \(dsess-cluster:c1, ssl-keyfile-stash\)|1 ERROR"
  "  named with its stanza, file and line|V6|NTXWA0352E   The stanza \[dsess-cluster:c1\] on line [0-9]+ of the configuration file $v6conf has no entry 'ssl-keyfile-stash'\.|1 ERROR"
  "  and not as a missing ssl-keyfile|V6|NTXDS0402E|0"
  "the only daemon of a cluster gone|V7|NTXDS0409W   The session management server $(url_of D4) of cluster c1 does not answer \(.*\), and no other member of the cluster answers|1 WARNING"
  "  with no promise that others take its calls|V7|NTXDS0405W|0"
  "the end of a session the instance never held|V5|NTXNS1052W|0"
)
check "V7: D4's loss is logged" 1 "$lost"
for row in "${table[@]}"; do
  IFS='|' read -r what who line want <<<"$row"
  case $who in
    D*) file=$work/$who.log ;;
    *.down) file=$work/$who ;;
    *) file=$(vx_log "$who") ;;
  esac
  check "$who: ${what# }" "$want" "$(said "$line" "$file")"
done

root=${vx_root[V2]}
ksc_finish
