#!/usr/bin/env bash
# Session look-ups through the session management server, side by side with Redis's own rate
# in one run: ksksvd over a Redis of its own (on a unix socket), answering getSession of one
# current session over HTTPS, loaded by wrk with keep-alive connections (each TLS session set up
# once, then reused); beside it redis-benchmark doing GET of a value of the session's stored
# size against the same Redis, with the same number of connections. Prints both rates and the
# ratio ksksvd/Redis (goal: at least 0.5).
#   KS_BENCH_DIR   build directory (default: build-bench, configured Release when new)
#   KS_BENCH_CONNS connections of each load (default 16)
#   KS_BENCH_SECS  seconds of the wrk run (default 10, or KS_BENCH_SECONDS); redis-benchmark
#                  makes 40,000 requests for each of them
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-$src/build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
conns=${KS_BENCH_CONNS:-16}
secs=${KS_BENCH_SECS:-${KS_BENCH_SECONDS:-10}}
. "$src/bench/bench_build.sh"
bench_build "$build" ksksvd trvstash
daemon=$build/programs/ksksvd/ksksvd
for tool in redis-server redis-benchmark redis-cli wrk openssl curl; do
  command -v "$tool" >/dev/null || { echo "ksksvd_redis: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$daemon" ] || { echo "ksksvd_redis: $daemon is not built" >&2; exit 1; }

dir=$(mktemp -d /tmp/ks-bench-ksksvd-XXXXXX)
redis_pid= ksk_pid=
cleanup() {
  [ -n "$ksk_pid" ] && kill "$ksk_pid" 2>/dev/null && wait "$ksk_pid" 2>/dev/null
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --dir "$dir" \
  --save '' --appendonly no --daemonize no --logfile "$dir/redis.log" &
redis_pid=$!
for _ in $(seq 100); do redis-cli -s "$dir/redis.sock" ping >/dev/null 2>&1 && break; sleep 0.05; done

# The server's key database: a private CA and a loopback certificate (PKCS#12, its password in
# the stash, sealed under a key of the run).
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/key.pem" \
  -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 2 -extfile "$dir/server.ext" -out "$dir/cert.pem" 2>/dev/null
stash=$(openssl rand -hex 16)
(umask 077 && openssl rand -hex 32 >"$dir/stash.key")
printf '%s\n' "$stash" | "$build/platform/trvkit/trvstash" "$dir/server.sth" "$dir/stash.key"
openssl pkcs12 -export -name server -inkey "$dir/key.pem" -in "$dir/cert.pem" \
  -certfile "$dir/ca.pem" -out "$dir/server.p12" -passout "pass:$stash"

cat >"$dir/ksksvd.conf" <<CONF
[ksksvd]
listen = 127.0.0.1:0
port-file = $dir/ksksvd.port
ssl-keyfile = $dir/server.p12
ssl-keyfile-stash = $dir/server.sth
ssl-keyfile-label = server
ssl-client-cert = no
key-lifetime = 0
max-connections = 4096
[store]
type = redis
address = unix:$dir/redis.sock
CONF
"$daemon" -config "$dir/ksksvd.conf" -foreground 2>"$dir/ksksvd.log" &
ksk_pid=$!
for _ in $(seq 100); do [ -s "$dir/ksksvd.port" ] && break; sleep 0.05; done
[ -s "$dir/ksksvd.port" ] || { cat "$dir/ksksvd.log" >&2; exit 1; }
url=https://127.0.0.1:$(cat "$dir/ksksvd.port")/DSess/services/DSess

envelope() {
  printf '<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body><n:%s xmlns:n="urn:kelvani:vr:dsess">%s</n:%s></e:Body></e:Envelope>' "$1" "$2" "$1"
}
call() {
  curl -s --cacert "$dir/ca.pem" -H "SOAPAction: $1" --data-binary "$(envelope "$1" "$2")" "$url"
}
item() { printf '<n:data><n:value>%s</n:value><n:dataClass>%s</n:dataClass><n:instance>ksv</n:instance></n:data>' "$2" "$1"; }
call joinReplicaSet '<n:replica>r-a</n:replica><n:instance>i-a</n:instance><n:capabilities>0</n:capabilities><n:replicaSet>set-1</n:replicaSet>' >/dev/null
# A session of a logged-in user: a few items of the sizes a credential's attributes have.
items="$(item com.kelvani.vr.qz.user-name alice)$(item com.kelvani.vr.qz.groups 'cn=staff,o=example;cn=web,o=example')$(item colour blue)$(item com.kelvani.vr.qz.authn-level 1)"
call createSession "<n:replica>r-a</n:replica><n:replicaSet>set-1</n:replicaSet><n:sessionID>bench-session-0001</n:sessionID><n:sessionLimit>0</n:sessionLimit>$items" >/dev/null
get="<n:replica>r-a</n:replica><n:replicaSet>set-1</n:replicaSet><n:sessionID>bench-session-0001</n:sessionID><n:ssoType>local</n:ssoType><n:ssoSource></n:ssoSource>"
answer=$(call getSession "$get")
case $answer in *'<ns1:result>952467756</ns1:result>'*alice*) ;; *) echo "ksksvd_redis: getSession failed: $answer" >&2; exit 1 ;; esac

# The session's stored size in Redis: the value GET reads on the Redis side.
key=$(redis-cli -s "$dir/redis.sock" --scan --pattern '*:s:*bench-session-0001')
size=$(redis-cli -s "$dir/redis.sock" hget "$key" d | wc -c)

body=$(envelope getSession "$get")
cat >"$dir/get.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$body]]
wrk.headers["SOAPAction"] = "getSession"
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
LUA
threads=$(( conns < 4 ? conns : 4 ))
ours=$(wrk -t"$threads" -c"$conns" -d"${secs}s" -s "$dir/get.lua" "$url" | awk '/^Requests\/sec/ {print $2}')
errors=$(grep -c " ERROR wsc " "$dir/ksksvd.log" || true)
theirs=$(redis-benchmark -s "$dir/redis.sock" -t get -d "$size" -c "$conns" -n $((40000 * secs)) --csv -q |
  awk -F'","' '/^"GET/ {gsub(/"/, "", $2); print $2}')
echo "session look-ups (getSession over HTTPS, $conns connections, value $size bytes):"
printf '  ksksvd      %12.0f requests/s\n' "$ours"
printf '  redis GET   %12.0f requests/s\n' "$theirs"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "  ratio ksksvd/redis %.3f (goal: at least 0.5)\n", a / b }'
[ "$errors" -eq 0 ] || { echo "ksksvd's log:" >&2; cat "$dir/ksksvd.log" >&2; }
