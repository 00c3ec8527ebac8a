#!/usr/bin/env bash
# Sessions shared through two session management servers over one Redis: three vexgardd
# instances V1-V3 in replica set "default" (forms logins, cookie KS-SESSION-ID) and two plug-in
# hosts A and B (kswebgtw behind the web-server stand-in with the IIS module, Basic logins,
# cookie KS-DSESS) in replica set rs1, reaching the ksksvd daemons D1 and D2 over HTTPS. V1, V3
# and A prefer D1, V2 and B prefer D2, so that what one daemon stores the other serves from
# Redis. A login at one instance is honoured at the others of its set; a logout ends the session
# at every instance; the concurrent-session limit counts the sessions made through every
# instance and both daemons. A full cache logs nobody out: a session displaced from the small
# cache of a fourth instance V4 before it is idle stays, served at the others that hold it and
# at V4 again, also one that only V4 held; a login loop at V5 past the shipped maximum of its
# cache leaves every session of the loop served. Three instances W1-W3 with the replica names
# the layout drew share sessions as well, a logout at any of them ending the session at all
# three.
#   ksksvd_sharing_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_sharing.XXXXXX)
tmp=$work
pids=()
channels=()
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"
. "$src/tests/kswebgtw/dsess_test_lib.sh"

cleanup() {
  dsess_instances_stop
  ksc_cleanup
}
trap cleanup EXIT

title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }
welcome() { grep -c Welcome "$tmp/body"; }
in_jar() { sed -n "s/.*\t$1\t//p" "$2" | tail -1; }
page() { jt_get /private/ "$@" >/dev/null; title; }  # the title of /private/ at the instance
until_page() {  # instance title curl-options...: true once /private/ there has that title
  local name=$1 want=$2 _
  shift 2
  on "$name"
  for _ in $(seq 100); do [ "$(page "$@")" = "$want" ] && return 0; sleep 0.2; done
  return 1
}
login() {  # instance user jar: the status of a forms login there; its page in $root/body
  on "$1"
  curl -s -o "$root/body" -w '%{http_code}' -c "$3" -b "$3" --max-time 20 \
    -d "username=$2&password=secret&login-form-type=pwd" "http://127.0.0.1:$port/qvmslogin.form"
}

ksc_pki
ksc_redis_start
ksc_daemon_start D1
ksc_daemon_start D2
ksc_vexgardd V1 vexgard-1 D1 D2
ksc_vexgardd V2 vexgard-2 D2 D1
ksc_vexgardd V3 vexgard-3 D1 D2
dsess_keys
export KS_KSIRA_CHECK_SECONDS=0
peer_port=0  # the plug-in hosts' cluster lines name the daemons instead
DSESS_CLUSTER_LINES=$(ksc_cluster D1 D2) dsess_instance A server-a
DSESS_CLUSTER_LINES=$(ksc_cluster D2 D1) dsess_instance B server-b

# A login at V1 (stored through D1) serves alice at V2 (read through D2) and V3.
check "V1: alice logs in" 200 "$(login V1 alice "$work/alice")"
cookie=$(in_jar KS-SESSION-ID "$work/alice")
check "V1: her page" Private "$(page -b "$work/alice")"
for v in V2 V3; do
  on $v
  check "$v: the cookie alone is alice's session" Private "$(page -H "Cookie: KS-SESSION-ID=$cookie")"
done
internal=${cookie#1_}
check "Redis holds the session under the realm" 1 \
  "$(redis-cli -p "$redis_port" --scan --pattern "ksksvd:realm-one:*${internal%%_*}" | grep -c .)"

# A Basic login at plug-in host A serves alice at B by the cookie alone; a cookie of one
# replica set binds nothing in the other.
check "A: alice logs in by Basic" "200 1" "$(ask A / -u alice:secret -c "$work/a.jar") $(welcome)"
a_cookie=$(in_jar KS-DSESS "$work/a.jar")
check "B: the cookie alone is alice's session" "200 1" "$(ask B / -H "Cookie: KS-DSESS=$a_cookie") $(welcome)"
check "B: vexgardd's cookie binds no session" "401 0" "$(ask B / -H "Cookie: KS-DSESS=$cookie") $(welcome)"
on V2
check "V2: A's cookie binds no session" Login "$(page -H "Cookie: KS-SESSION-ID=$a_cookie")"

# A logout at V2 ends the session at every instance, V1's and V3's cached copies too; A's
# session in the other replica set stays.
on V2
jt_get /qvmslogout -b "$work/alice" -c "$work/alice" >/dev/null
for v in V2 V1 V3; do
  until_page $v Login -H "Cookie: KS-SESSION-ID=$cookie"
  check "$v: the logged-out session no longer serves" Login "$(page -H "Cookie: KS-SESSION-ID=$cookie")"
done
check "B: A's session still serves" "200 1" "$(ask B / -H "Cookie: KS-DSESS=$a_cookie") $(welcome)"

# bob may have one session at a time, wherever he logs in: a second login at V3 (through D1)
# is refused while his session of V2 (through D2) lasts; once it is logged out, V3 takes him.
check "V2: bob logs in" 200 "$(login V2 bob "$work/bob1")"
check "V2: bob's session (not allowed /private/)" 403 "$(on V2; jt_get /private/ -b "$work/bob1")"
login V3 bob "$work/bob2" >"$work/bob2.status"
check "V3: bob's second session is refused" "" "$(in_jar KS-SESSION-ID "$work/bob2")"
check "V3: the refusal names the other login" "Already Logged In 1" \
  "$(title) $(grep -c 'NTXNS1055E' "$root/body")"
check "V2: bob's first session still serves" 403 "$(on V2; jt_get /private/ -b "$work/bob1")"
on V2
jt_get /qvmslogout -b "$work/bob1" -c "$work/bob1" >/dev/null
check "V3: after his logout bob logs in" 200 "$(login V3 bob "$work/bob3")"
check "V3: bob's session" 403 "$(on V3; jt_get /private/ -b "$work/bob3")"
on V3
jt_get /qvmslogout -b "$work/bob3" -c "$work/bob3" >/dev/null

race_logins() {  # user: logins of the user at V1-V3 at one moment, each into the jar
  # $work/race.USER.INSTANCE; how many of them got a session cookie
  local v n=0 racers=()
  for v in V1 V2 V3; do
    (login $v "$1" "$work/race.$1.$v" >/dev/null) &
    racers+=($!)
  done
  wait "${racers[@]}"
  for v in V1 V2 V3; do [ -n "$(in_jar KS-SESSION-ID "$work/race.$1.$v")" ] && n=$((n + 1)); done
  echo "$n"
}

# Logins of bob at the three instances at one moment: one session, whichever won.
check "bob at three instances at once: one session" 1 "$(race_logins bob)"

# Logins of carol, whose new login ends her others, at the three instances at one moment:
# one session stays, at every instance, the one made there too.
check "carol at three instances at once: every login is taken" 3 "$(race_logins carol)"
live() {  # LOGIN@INSTANCE for each instance at which a session of the three logins serves
  local v w c out=
  for v in V1 V2 V3; do
    c=$(in_jar KS-SESSION-ID "$work/race.carol.$v")
    for w in V1 V2 V3; do
      on $w  # carol may not see /private/: her session is answered 403, none the login page
      [ -n "$c" ] && [ "$(jt_get /private/ -H "Cookie: KS-SESSION-ID=$c")" = 403 ] && out+="$v@$w "
    done
  done
  echo "$out"
}
for _ in $(seq 50); do [ "$(live | wc -w)" -le 3 ] && break; sleep 0.2; done
survivors=$(live)
check "carol at three instances at once: one session, served everywhere" 3 "$(echo "$survivors" | wc -w)"
check "carol's one session is one login's" 1 "$(echo "$survivors" | tr ' ' '\n' | grep . | cut -d@ -f1 | sort -u | wc -l)"

# The plug-in hosts: bob's second login at B (through D2) is refused while A's (through D1)
# holds his session.
check "A: bob logs in" 200 "$(ask A /private/ -u bob:secret -c "$work/pbob1")"
ask B /private/ -u bob:secret -c "$work/pbob2" >/dev/null
check "B: bob's second login reaches the limit" 1 "$(grep -c 'QLBIC1057W' "$work/body")"

# V4 caches 32 sessions: logins there displace the least recently used sessions from its cache
# once it is full, and report none idle before its own idle time. alice's session, which V4 had
# served and V1 and V2 hold, stays served at every instance; the first of the logins, which
# only V4 ever held, stays too and serves at V4 again (fetched from the daemons).
stored() {  # cookie: the number of Redis keys of its session (1 while the session lives)
  local internal=${1#1_}
  redis-cli -p "$redis_port" --scan --pattern "ksksvd:realm-one:*${internal%%_*}" | grep -c .
}
ksc_max_entries=32 ksc_vexgardd V4 vexgard-4 D2 D1
check "V1: alice logs in for V4" 200 "$(login V1 alice "$work/held")"
held=$(in_jar KS-SESSION-ID "$work/held")
for v in V2 V4; do
  on $v
  check "$v: the session serves" Private "$(page -H "Cookie: KS-SESSION-ID=$held")"
done
for i in $(seq 0 33); do login V4 alice "$work/filler.$i" >/dev/null; done
first=$(in_jar KS-SESSION-ID "$work/filler.0")
sleep 1  # an idle report, were one sent, reaches the daemons
check "V4: the first of 34 logins there, displaced, stays" 1 "$(stored "$first")"
check "V4: the session it displaced before, held at V1 and V2, stays" 1 "$(stored "$held")"
for v in V1 V2 V3 V4; do
  on $v
  check "$v: the session V4 displaced serves" Private "$(page -H "Cookie: KS-SESSION-ID=$held")"
done
on V4
check "V4: the first of its logins, displaced, serves there again" Private \
  "$(page -H "Cookie: KS-SESSION-ID=$first")"

# V5 with the shipped cache: a quarter more logins than its max-entries, each a new session on
# one kept-alive connection, then each session's page, oldest first: every user stays logged in.
ksc_vexgardd V5 vexgard-5 D1 D2
on V5
v5_max=$(sed -n '/^\[session\]/,/^\[/s/^max-entries = //p' "$root/etc/vexgardd-default.conf" | head -1)
v5_n=$((v5_max + v5_max / 4))
v5_titles=$(jt_logins "$v5_n" "$work/v5.cookies" /private/ | sort | uniq -c |
  awk '{ printf "%s%s:%s", (NR > 1 ? " " : ""), $2, $1 }')
check "V5: $v5_n logins past the shipped max-entries ($v5_max), every session serves" \
  "Private:$v5_n" "$v5_titles"

# Three instances with the replica names the layout drew, one per root (their azn-server-name
# is the same): W1 and W3 prefer D1, W2 prefers D2. Whichever of them makes a session, a logout
# at another ends it at all three, the cached copies too.
ksc_vexgardd W1 "" D1 D2
ksc_vexgardd W2 "" D2 D1
ksc_vexgardd W3 "" D1 D2
check "W1-W3: three replica names" 3 "$(for w in W1 W2 W3; do
  sed -n 's/^dsess-replica-name = //p' "${vx_root[$w]}/etc/vexgardd-default.conf"; done | sort -u | grep -c .)"
for round in "W1 W2" "W2 W3" "W3 W1"; do
  read -r at out <<<"$round"
  check "$at: alice logs in" 200 "$(login "$at" alice "$work/w.jar")"
  w_cookie=$(in_jar KS-SESSION-ID "$work/w.jar")
  for w in W1 W2 W3; do
    on $w
    check "$w: the session made at $at serves" Private "$(page -H "Cookie: KS-SESSION-ID=$w_cookie")"
  done
  on "$out"
  jt_get /qvmslogout -b "$work/w.jar" -c "$work/w.jar" >/dev/null
  for w in W1 W2 W3; do
    until_page $w Login -H "Cookie: KS-SESSION-ID=$w_cookie"
    check "$w: logged out at $out, the session made at $at ends" Login \
      "$(page -H "Cookie: KS-SESSION-ID=$w_cookie")"
  done
done

root=${vx_root[V1]}
ksc_finish
