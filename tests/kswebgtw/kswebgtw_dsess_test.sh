#!/usr/bin/env bash
# Distributed sessions end to end: two kswebgtw instances A and B of one replica set, each
# behind its own web-server stand-in with the IIS module, both keeping their sessions in the
# session management server's test peer (tests/dsess_peer/dsess_peer.py) through the
# distributed-session module; Basic logins, curl with cookie jars as the browsers.
#   kswebgtw_dsess_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_dsess.XXXXXX)
failures=0
pids=()
channels=()
peer=-1

cleanup() {
  [ "$peer" -gt 0 ] && { kill -KILL "$peer"; wait "$peer"; } 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # instance path [curl options...]: the status; head and body in $tmp/head, $tmp/body
  local port=${ports[$1]} path=$2; shift 2
  curl -s --max-time 15 -D "$tmp/head" -o "$tmp/body" -w '%{http_code}' -H "Host: ${vhost:-www.example}" "$@" \
    "http://127.0.0.1:$port$path"
}
control() { curl -s --max-time 10 -X POST -d "$1" "http://127.0.0.1:$peer_port/control"; }
calls() {  # the peer's count of an operation
  control '{"cmd":"stats"}' | python3 -c "import json,sys; print(json.load(sys.stdin)['calls'].get('$1', 0))"
}
set_cookie() { sed -n 's/^Set-Cookie: KS-DSESS=\([^;]*\).*/\1/Ip' "$tmp/head" | tr -d '\r' | head -1; }
welcome() { grep -c Welcome "$tmp/body"; }
free_port() { "$src/scripts/free_port"; }

start_peer() {  # [port]
  rm -f "$tmp/peer.port"
  python3 "$src/tests/dsess_peer/dsess_peer.py" --port "${1:-0}" --port-file "$tmp/peer.port" \
    >>"$tmp/peer.out" 2>&1 &
  peer=$!
  for _ in $(seq 100); do [ -s "$tmp/peer.port" ] && break; sleep 0.1; done
  peer_port=$(cat "$tmp/peer.port")
}
export DSESS_PEER_KEY=c2lnbmluZy1rZXktb2YtdGhlLXBlZXI=
start_peer
[ -n "${peer_port:-}" ] || { echo "the session peer did not start"; cat "$tmp/peer.out"; exit 1; }

# The replica set's key for secrets leaving the server, owner-only, shared by A and B.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/seal.key"
chmod 600 "$tmp/seal.key"
# Credentials travel to the server as PACs, under one key file of the replica set.
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$tmp/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$tmp/pac.keys KS_KSIRA_CHECK_SECONDS=0
declare -A ports

instance() {  # name replica-name
  local name=$1 replica=$2
  local root=$tmp/$name channel=kswdsess.$name.$$
  channels+=("$channel")
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  local conf=$root/etc/kswebgtw.conf
  sed -i -e 's/^session = ba/session = dsess/' \
    -e 's/^\[modules\]/&\ndsess = ksgtw-dsess-module/' \
    -e 's/^\[ksweb-plugins\]/&\nweb-server = iis/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/dsess|" "$conf"
  cat >>"$conf" <<CONF

[dsess]
dsess-replica-set = rs1
dsess-replica-name = $replica
dsess-propagate-unauth = false
http-cookie-name = KS-DSESS
https-cookie-name = KS-DSESS
use-same-cookie = yes
dsess-secret-key-file = $tmp/seal.key
dsess-cluster-name = c1
dsess-sess-id-pool-size = 4
dsess-displacement-form = dsess-displacement.html
dsess-displacement-uri = /dsess-displace.form

[dsess-cluster]
timeout = 5

[dsess-cluster:c1]
server = 9,http://127.0.0.1:$peer_port/DSess/services/DSess
response-by = 1
CONF
  # bob may have one session at a time; carol's older session may be displaced.
  local hash
  hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
  sed -i 's/^\[user:bob\]/&\nmax-concurrent-web-sessions = 1/' "$root/etc/registry.conf"
  printf '\n[user:carol]\ndn = cn=carol,o=example\nuuid = 11111111-2222-4333-8444-777777777779\npassword = %s\nmax-concurrent-web-sessions = displace\n' \
    "$hash" >>"$root/etc/registry.conf"
  (
    . "$root/env.sh"
    "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
    echo $! >"$root/server.pid"
    for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
    echo $! >"$root/host.pid"
  )
  pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
  grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
    { echo "kswebgtw $name did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  ports[$name]=$(awk '{print $2}' "$root/port")
}

instance A server-a
instance B server-b

# A Basic login at A makes the session at the peer and sets "1_<external id>".
check "A: alice logs in" "200 1" "$(ask A / -u alice:secret -c "$tmp/jar") $(welcome)"
cookie=$(set_cookie)
check "A: the session cookie names the server's session" 1 "$(case "$cookie" in 1_?*) echo 1;; esac)"
check "the peer holds one session" 1 \
  "$(control '{"cmd":"stats"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["sessions"])')"
id=$(control '{"cmd":"stats"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["session_ids"][0].split("|")[1])')
held=$(control "{\"cmd\":\"session\",\"replicaSet\":\"rs1\",\"sessionID\":\"$id\"}")
check "the peer's copy holds no password" "0 0" \
  "$(grep -c "$(printf alice:secret | base64)" <<<"$held") $(grep -c secret <<<"$held")"

# The same cookie at B, without credentials: the peer's copy, fetched once, then cached.
before=$(calls getSession)
check "B: the cookie alone is alice's session" "200 1" "$(ask B / -b "$tmp/jar") $(welcome)"
check "B: fetched from the peer" 1 "$(( $(calls getSession) - before ))"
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
check "the server ends alice's session" '{"found": true}' \
  "$(control "{\"cmd\":\"end\",\"replicaSet\":\"rs1\",\"sessionID\":\"$id\"}")"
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

# The peer killed: requests with the cookie get 503, cookie-less public pages are served.
check "alice logs in again at A" 200 "$(ask A / -u alice:secret -c "$tmp/jar")"
check "B: her cookie" 200 "$(ask B / -b "$tmp/jar")"
id=$(control '{"cmd":"stats"}' | python3 -c 'import json,sys; print([s.split("|")[1] for s in json.load(sys.stdin)["session_ids"]][-1])')
held=$(control "{\"cmd\":\"session\",\"replicaSet\":\"rs1\",\"sessionID\":\"$id\"}")
port_was=$peer_port
{ kill -KILL "$peer"; wait "$peer"; } 2>/dev/null
ok=0
for _ in $(seq 50); do [ "$(ask B / -b "$tmp/jar")" = 503 ] && { ok=1; break; }; sleep 0.2; done
check "peer down: the cookie gets 503" 1 "$ok"
vhost=open.example
check "peer down: a public page without the cookie" 200 "$(ask B /)"
vhost=
# The restarted server has the session back (as a server that keeps its store): B's cache
# was emptied at the restart, so B fetches the session again.
start_peer "$port_was"
data=$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1])["data"]))' "$held")
control "{\"cmd\":\"put\",\"replicaSet\":\"rs1\",\"sessionID\":\"$id\",\"data\":$data}" >/dev/null
ok=0
for _ in $(seq 100); do
  [ "$(ask B / -b "$tmp/jar")" = 200 ] && [ "$(welcome)" = 1 ] && [ "$(calls getSession)" -ge 1 ] && { ok=1; break; }
  sleep 0.2
done
check "peer restarted: B fetches alice's session again" 1 "$ok"

if [ "$failures" -ne 0 ]; then
  for n in A B; do echo "--- kswebgtw $n"; tail -30 "$tmp/$n/log/kswebgtw.out"; done
fi
echo "failures: $failures"
[ "$failures" -eq 0 ]
