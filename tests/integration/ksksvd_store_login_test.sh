#!/usr/bin/env bash
# The session store is open only to the daemons that log in to it. Redis (loopback TCP) asks
# for a password; ksksvd D1 logs in as Redis's default user with the password of its
# [store] password-file, D2 as an ACL user ([store] user) that may use only the keys
# "ksksvd:*" and the commands ksksvd sends; vexgardd V1 names D1, V2 names D2:
# - alice's session made at V1 is served at V2 and her logout at V2 ends it at V1; a client
#   that does not log in reads nothing of the store;
# - Redis restarted: both daemons log in again on their new connections, and the sessions
#   stored through the ACL user are still there;
# - the password changed in Redis under the running daemons: D1's calls on new connections fail
#   and it logs once that Redis refuses it, with Redis's answer, also while its calls on the
#   connections that logged in before pass between them; it serves again once the password is
#   Redis's again; the ACL user losing a command it needs is logged the same way by D2;
# - starts refused, with status 1 and a message naming why: a password file that its group
#   or others may use, a symbolic link, an empty one, a wrong password, a wrong user, no
#   password for a Redis that asks for one, a user without a password file;
# - a store reached over TCP without a password is warned of at start (HVJSC0612W); one
#   reached with a password, or on a unix socket, is not;
# - no password reaches any log or output.
#   ksksvd_store_login_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
work=$(mktemp -d /tmp/ksksvd_store_login.XXXXXX)
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/ksksvd_cluster_lib.sh"

trap ksc_cleanup EXIT

ksksvd=$build/programs/ksksvd/ksksvd
page_at() {  # instance cookie: the page's title ("Private": alice's; "Login": no session)
  curl -s --max-time 60 -H "Cookie: KS-SESSION-ID=$2" "http://127.0.0.1:${vx_port[$1]}/private/" |
    sed -n 's:.*<title>\(.*\)</title>.*:\1:p' | head -1
}
until_page() {  # instance cookie want: true once the page is want (within 20 s)
  local _
  for _ in $(seq 100); do [ "$(page_at "$1" "$2")" = "$3" ] && return 0; sleep 0.2; done
  return 1
}
shared() {  # made-at served-at: "<login status> <page there>" of a new session of alice
  local s
  s=$(ksc_login "$1" "$work/jar")
  echo "$s $(page_at "$2" "$(ksc_cookie "$work/jar")")"
}
count() { grep -c -- "$1" "$2" 2>/dev/null; }
until_count() {  # pattern file want: the count once it is want (within 20 s)
  local _
  for _ in $(seq 100); do [ "$(count "$1" "$2")" -ge "$3" ] && break; sleep 0.2; done
  count "$1" "$2"
}

ksc_pki
# The ACL user: the keys of the daemons and the commands they send; its password in a file of
# its own, given to Redis as its SHA-256.
(umask 077 && openssl rand -hex 24 >"$work/acl.pw")
acl_user="user ksksvd on #$(tr -d '\n' <"$work/acl.pw" | sha256sum | cut -d' ' -f1) ~ksksvd:*"
acl_user+=" resetchannels -@all +@read +@write +ping +time +eval +evalsha +script|load -@dangerous"
ksc_redis_conf=$acl_user
ksc_redis_start
acl_store="address = 127.0.0.1:$redis_port
user = ksksvd
password-file = $work/acl.pw"
ksc_daemon_start D1
ksc_store=$acl_store ksc_daemon_start D2
ksc_vexgardd V1 vexgard-1 D1
ksc_vexgardd V2 vexgard-2 D2

check "a session made at V1 (D1, the default user) is served at V2 (D2, the ACL user)" \
  "200 Private" "$(shared V1 V2)"
check "... and one made at V2 at V1" "200 Private" "$(shared V2 V1)"
c=$(ksc_cookie "$work/jar")
curl -s -o /dev/null --max-time 60 -H "Cookie: KS-SESSION-ID=$c" "http://127.0.0.1:${vx_port[V2]}/qvmslogout"
until_page V1 "$c" Login
check "her logout at V2 ends the session at V1" Login "$(page_at V1 "$c")"
check "without the login Redis shows nothing" "SCAN error: NOAUTH Authentication required." \
  "$(env -u REDISCLI_AUTH redis-cli -p "$redis_port" --scan --pattern 'ksksvd:*' 2>&1 | head -1)"

# Redis restarted: each daemon's new connections log in again, and what the ACL user wrote
# is kept (Redis replays its append-only file with its default user's rights).
shared V2 V2 >/dev/null
before=$(ksc_cookie "$work/jar")
ksc_redis_stop
ksc_redis_start
check "Redis restarted: a session that D2 stored before is served at V1" Private \
  "$(page_at V1 "$before")"
check "Redis restarted: a session made at V1 is served at V2" "200 Private" "$(shared V1 V2)"
check "... and one made at V2 at V1" "200 Private" "$(shared V2 V1)"
check "D1 logged no refusal" 0 "$(count HVJSC0613E "$work/D1.log")"

# The password changed in Redis: D1's connections that logged in before go on, its new ones
# are refused. With one of them left, logins at once pass and fail by turns; with none, they
# fail. Either way D1 says it once.
openssl rand -hex 24 >"$work/other.pw"
redis-cli -p "$redis_port" config set requirepass "$(cat "$work/other.pw")" >/dev/null
REDISCLI_AUTH=$(cat "$work/other.pw")
# D1's connections (the default user's, but this client's own), all but the first killed.
redis-cli -p "$redis_port" client list |
  awk '/ user=default / && !/ cmd=client\|list / { sub(/^id=/, "", $1); print $1 }' |
  tail -n +2 | while read -r id; do redis-cli -p "$redis_port" client kill id "$id" >/dev/null; done
turns=()
for i in $(seq 8); do
  ksc_login V1 "$work/jar.$i" >"$work/turns.$i" &
  turns+=($!)
done
wait "${turns[@]}"
echo "     one old connection left: $(cat "$work"/turns.* | grep -c 503) of 8 logins at once refused"
redis-cli -p "$redis_port" client kill type normal >/dev/null
for _ in 1 2 3; do s=$(ksc_login V1 "$work/jar"); done
check "the password changed, no old connection left: a login through D1 is refused" 503 "$s"
check "D1 logs once that Redis refuses it, with Redis's answer" 1 \
  "$(until_count "HVJSC0613E   The session store at 127.0.0.1:$redis_port refuses the session management server (WRONGPASS" "$work/D1.log" 1)"
check "... at ERROR" 1 "$(grep -B1 HVJSC0613E "$work/D1.log" | grep -c ' ERROR wsc core ')"
redis-cli -p "$redis_port" config set requirepass "$(cat "$work/redis.pw")" >/dev/null
REDISCLI_AUTH=$(cat "$work/redis.pw")
check "the password Redis's again: a session made at V1 is served at V2" "200 Private" \
  "$(shared V1 V2)"
# The ACL user without its scripts: refused by Redis's ACL, logged once with its answer.
redis-cli -p "$redis_port" acl setuser ksksvd -eval -evalsha >/dev/null
for _ in 1 2 3; do s=$(ksc_login V2 "$work/jar"); done
check "the ACL user without EVAL: a login through D2 is refused" 503 "$s"
check "D2 logs once that Redis refuses it, with Redis's answer" 1 \
  "$(until_count "HVJSC0613E.*(NOPERM" "$work/D2.log" 1)"
redis-cli -p "$redis_port" acl setuser ksksvd +eval +evalsha >/dev/null
check "EVAL given back: a session made at V2 is served at V1" "200 Private" "$(shared V2 V1)"

# Starts that are refused: status 1 and the reason, naming the file or Redis's answer.
ln -s "$work/redis.pw" "$work/link.pw"
: >"$work/empty.pw"
chmod 600 "$work/empty.pw" "$work/other.pw"
(umask 077 && cp "$work/redis.pw" "$work/group.pw" && cp "$work/redis.pw" "$work/others.pw")
chmod 640 "$work/group.pw"
chmod 604 "$work/others.pw"
tcp="address = 127.0.0.1:$redis_port"
refusals=(
  "group may read|$tcp
password-file = $work/group.pw|HVJSC0600E.*password-file: the password file $work/group.pw \(mode 0640\) must be a regular file of this user that only its owner may use"
  "others may read|$tcp
password-file = $work/others.pw|HVJSC0600E.*password file $work/others.pw \(mode 0604\)"
  "a symbolic link|$tcp
password-file = $work/link.pw|HVJSC0600E.*cannot open the password file $work/link.pw"
  "an empty file|$tcp
password-file = $work/empty.pw|HVJSC0600E.*$work/empty.pw holds no password"
  "a wrong password|$tcp
password-file = $work/other.pw|HVJSC0604E.*store at 127.0.0.1:$redis_port refuses the login of the Redis user default: WRONGPASS"
  "a wrong user|$tcp
user = nobody
password-file = $work/acl.pw|HVJSC0604E.*refuses the login of the Redis user nobody: WRONGPASS"
  "the ACL user with the default user's password|$tcp
user = ksksvd
password-file = $work/redis.pw|HVJSC0604E.*refuses the login of the Redis user ksksvd: WRONGPASS"
  "no password|$tcp|HVJSC0604E.*store at 127.0.0.1:$redis_port asks for a login \(\[store\] password-file.*NOAUTH"
  "a user without a password file|$tcp
user = ksksvd|HVJSC0600E.*\[store\] user needs password-file"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r -d '' name store want <<<"$row"
  want=${want%$'\n'}
  ksc_store=$store ksc_daemon_conf R
  timeout 60 "$ksksvd" -config "$work/R.conf" -foreground >"$work/R.out" 2>&1
  status=$?
  check "refused at start, $name: the status" 1 "$status"
  check "refused at start, $name: the reason" 1 "$(grep -cE -- "$want" "$work/R.out")"
  cat "$work/R.out" >>"$work/refused.out"
done

# The warning of a store open to every local account: TCP without a password only.
warning() {  # store lines: the text of the start's HVJSC0612W, or "none"
  ksc_store=$1 ksc_daemon_conf W
  "$ksksvd" -config "$work/W.conf" -foreground >"$work/W.out" 2>&1 &
  local pid=$!
  peer_wait_port "$pid" "${ksk_port[W]}" || { echo "W did not start"; cat "$work/W.out"; }
  peer_stop "$pid"
  cat "$work/W.out" >>"$work/refused.out"
  grep -o 'HVJSC0612W.*without a password' "$work/W.out" || echo none
}
check "TCP without a password: warned at start, naming the address" \
  "HVJSC0612W   The session store at 127.0.0.1:1 is reached over TCP without a password" \
  "$(warning "address = 127.0.0.1:1")"
check "a unix socket without a password: not warned" none \
  "$(warning "address = unix:$work/no.sock")"
check "D1 (TCP, with the password) was not warned" 0 "$(count HVJSC0612W "$work/D1.log")"

# No password in any log or output of the test's daemons.
leaks=0
for pw in "$work/redis.pw" "$work/acl.pw" "$work/other.pw"; do
  leaks=$((leaks + $(cat "$work"/*.log "$work/refused.out" "${vx_root[V1]}/vexgardd.out" \
    "${vx_root[V2]}/vexgardd.out" | grep -cF "$(cat "$pw")")))
done
check "no password in the logs" 0 "$leaks"
ksc_finish
