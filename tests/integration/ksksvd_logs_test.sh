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
#   log the refusal once, and D1 logs it once.
#   ksksvd_logs_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_logs.XXXXXX)
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"

cleanup() {
  ksc_cleanup
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

login_at() {  # port jar: a forms login of alice; the status
  curl -s -o /dev/null -w '%{http_code}' -c "$2" --max-time 30 \
    -d 'username=alice&password=secret&login-form-type=pwd' "http://127.0.0.1:$1/qvmslogin.form"
}
cookie_of() { sed -n 's/.*\tKS-SESSION-ID\t//p' "$1" | tail -1; }
private_at() {  # port cookie: the status of GET /private/
  curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H "Cookie: KS-SESSION-ID=$2" \
    "http://127.0.0.1:$1/private/"
}
# Lines of a message in a log (every message's text begins its own line).
count() { grep -c -- "$1" "$2" 2>/dev/null; }
vx_log() { echo "${vx_root[$1]}/vexgardd.out"; }
url_of() { echo "https://127.0.0.1:${ksk_port[$1]}/DSess/services/DSess"; }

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

# Redis stopped: logins at V1 fail at D1 with the store's failure, logged once.
check "V1: alice logs in" 200 "$(login_at "${vx_port[V1]}" "$work/a")"
ksc_redis_stop
for i in 1 2 3 4; do login_at "${vx_port[V1]}" "$work/down.$i" >/dev/null; done
ksc_redis_start
ok=0
for _ in $(seq 100); do
  [ "$(login_at "${vx_port[V1]}" "$work/back")" = 200 ] && [ -n "$(cookie_of "$work/back")" ] && { ok=1; break; }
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
c=$(cookie_of "$work/back")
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
check "D1 down: V1 logs alice in through D2" 200 "$(login_at "${vx_port[V1]}" "$work/d2")"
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
jt_init ksksvd_cluster_V3
roots+=("$root")
vx_port[V3]=$port vx_root[V3]=$root
jt_conf session dsess-enabled yes
jt_conf dsess dsess-replica-name vexgard-3
jt_conf dsess dsess-cluster-name c1
jt_conf dsess-cluster timeout 5
good_pw=$member_pw
member_pw=wrong-$good_pw
printf '\n[dsess-cluster:c1]\n%s\nresponse-by = 1\n' "$(ksc_cluster D1 D2)" >>"$conf"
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
check "V2: alice logs in" 200 "$(login_at "${vx_port[V2]}" "$work/p")"
c=$(cookie_of "$work/p")
KS_KSAUTHZN_PAC_KEY_FILE=$work/other-pac.keys ksc_vexgardd V5 vexgard-5 D1 D2
status=$(private_at "${vx_port[V5]}" "$c")
check "V5: the session of V2 is not served ($status)" 1 "$([ "$status" != 200 ] && echo 1)"
check "V5: the PAC's key, the pac-key-file and the settings file are named" 1 \
  "$(count "signed with the PAC key 'k1', which the PAC key file $work/other-pac.keys named by \[ksauthzn\] pac-key-file of ${vx_root[V5]}/etc/ks-settings.conf does not hold" "$(vx_log V5)")"
check "V5: no azn_pac_get_creds status line" 0 "$(count "azn_pac_get_creds returned" "$(vx_log V5)")"

# D1 started again with another password while V2 runs: V2's calls and long polls, refused
# every second, are logged once, and D1 logs the refusals once.
good_hash=$member_hash
member_hash=$(printf '%s\n' "other-$member_pw" | "$build/programs/ksksvd/ksksvd" -hash-password)
kill -TERM "${ksk_pid[D1]}"
wait "${ksk_pid[D1]}" 2>/dev/null
: >"$work/D1.log"
ksc_daemon_start D1
member_hash=$good_hash
for i in 1 2 3; do login_at "${vx_port[V2]}" "$work/r.$i" >/dev/null; done
sleep 5
check "V2: D1's refusal of the password is logged once" 1 \
  "$(count "NTXDS0404E   The session management server $(url_of D1) returned no result for .* HTTP 401" "$(vx_log V2)")"
check "D1: the refusals of V2 logged once" 1 "$(count HVJSC0610W "$work/D1.log")"

root=${vx_root[V2]}
ksc_finish
