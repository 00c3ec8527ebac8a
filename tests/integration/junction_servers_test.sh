#!/usr/bin/env bash
# Junction servers and the connection pool against real nginx back ends:
# - /two has two nginx servers: both answer, and with one stopped every request is still served;
# - /one (one nginx): 100 sequential requests share one back-end connection ($connection);
# - /stale (nginx with keepalive_timeout 1): the pooled connection that nginx closed meanwhile
#   is retried once, unseen by the client, on a new connection;
# - /off (two servers, both offline): 503 without a connection to either;
# - /idle (nginx keeping connections a minute, the junction's persistent-con-timeout 2): the
#   pooled connection is closed by vexgardd after its idle time, with no request meanwhile.
#   junction_servers_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_servers
jt_conf junction max-cached-persistent-connections 20
jt_conf junction persistent-con-timeout 30
jt_conf junction:/idle persistent-con-timeout 2

start_nginx() {  # name port [options]: the pid in $PEER_PID
  local name=$1 p=$2
  shift 2
  peer_nginx_conf "$root/$name" "$p" "$@"
  peer_nginx_start "$root/$name"
  jt_peer "$PEER_PID"
  peer_wait_port "$PEER_PID" "$p" || { cat "$root/$name/start.err"; exit 1; }
}
a=$(peer_free_port); start_nginx a "$a"; pid_a=$PEER_PID
b=$(peer_free_port); start_nginx b "$b"
one=$(peer_free_port); start_nginx one "$one"
stale=$(peer_free_port); start_nginx stale "$stale" keepalive=1
off1=$(peer_free_port); start_nginx off1 "$off1"
off2=$(peer_free_port); start_nginx off2 "$off2"
idle=$(peer_free_port); start_nginx idle "$idle" keepalive=60
jct_file "$jdb" /two tcp "server=127.0.0.1:$a" "server=127.0.0.1:$b"
jct_file "$jdb" /one tcp "server=127.0.0.1:$one"
jct_file "$jdb" /stale tcp "server=127.0.0.1:$stale"
jct_file "$jdb" /off tcp "server=127.0.0.1:$off1,mode=offline" "server=127.0.0.1:$off2,mode=offline"
jct_file "$jdb" /idle tcp "server=127.0.0.1:$idle"
jt_start
# Each server's health check pings it once at the start ("HEAD /"); then both servers of /two
# are known to run, and the pings are out of the way of the connection counts.
wait_ping() {
  for _ in $(seq 200); do grep -q '"HEAD / ' "$root/$1/access.log" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
for n in a b one stale idle; do check "the health check pings $n" 0 "$(wait_ping $n; echo $?)"; done

# /two: both servers are used; stopping one leaves every request served by the other.
codes=
for _ in $(seq 20); do codes+="$(jt_get /two/x) $(echoed server_port);"; done
check "/two: every request served" 0 "$(tr ';' '\n' <<<"$codes" | grep -v '^$' | grep -vc '^200 ')"
check "/two: both servers answer" 2 "$(tr ';' '\n' <<<"$codes" | awk 'NF == 2 { print $2 }' | sort -u | wc -l)"
# nginx a stopped while two loops of requests run: none of them sees a failure.
loops=()
for i in 1 2; do
  ( while [ ! -e "$root/stop" ]; do
      curl -s -o /dev/null --max-time 30 -w '%{http_code}\n' "http://127.0.0.1:$port/two/loop"
    done ) >"$root/loop.$i" &
  loops+=($!)
done
stop_loops() { touch "$root/stop"; local p; for p in "${loops[@]}"; do wait "$p"; done; loops=(); }
trap 'stop_loops; jt_cleanup' EXIT
lines() { cat "$root"/loop.* | wc -l; }
wait_more() {  # until the loops wrote N more lines
  local want=$(($(lines) + $1))
  for _ in $(seq 400); do [ "$(lines)" -ge "$want" ] && return 0; sleep 0.05; done
  return 1
}
wait_more 20
peer_stop "$pid_a"
wait_more 40
stop_loops
check "/two: a stopped under load, every request served" 0 "$(cat "$root"/loop.* | grep -vc '^200$')"
codes=
for _ in $(seq 20); do codes+="$(jt_get /two/x) $(echoed server_port);"; done
check "/two with one stopped: every request served by the other" "200 $b" \
  "$(tr ';' '\n' <<<"$codes" | grep -v '^$' | sort -u | tr '\n' ' ' | sed 's/ $//')"

# /one: a hundred requests, one after the other, on one back-end connection.
for _ in $(seq 100); do jt_get /one/seq >/dev/null; done
check "/one: 100 requests reach nginx" 100 "$(log_count '"GET /seq ' "$root/one/access.log" 100)"
check "/one: all on one back-end connection" 1 \
  "$(grep '"GET /seq ' "$root/one/access.log" | awk '{ print $2 }' | sort -u | wc -l)"

# /stale: nginx closes the idle connection after a second; the next request goes out again.
check "/stale: first request" 200 "$(jt_get /stale/first)"
log_count '"GET /first ' "$root/stale/access.log" 1 >/dev/null
first=$(awk '/"GET \/first / { print $2 }' "$root/stale/access.log")
# nginx logs nothing when it closes an idle connection: wait until its socket to us is gone.
for _ in $(seq 100); do
  ss -tn state established "( sport = :$stale )" 2>/dev/null | grep -q "127.0.0.1:$stale" || break
  sleep 0.05
done
check "/stale: nginx has closed the idle connection" 0 \
  "$(ss -tn state established "( sport = :$stale )" | grep -c "127.0.0.1:$stale")"
check "/stale: the next request is served" "200 GET /second HTTP/1.1" \
  "$(jt_get /stale/second) $(echoed request)"
log_count '"GET /second ' "$root/stale/access.log" 1 >/dev/null
second=$(awk '/"GET \/second / { print $2 }' "$root/stale/access.log")
check "/stale: on a new connection" 1 "$([ -n "$second" ] && [ "$second" != "$first" ] && echo 1)"
check "/stale: sent once" 1 "$(grep -c '"GET /second ' "$root/stale/access.log")"

# /off: both servers offline. nginx numbers its connections: asked directly before and after,
# the two numbers follow each other when nothing else connected in between.
conn() { curl -s "http://127.0.0.1:$1/direct" | sed -n 's/^connection: //p'; }
c1=$(conn "$off1") c2=$(conn "$off2")
check "/off: 503" 503 "$(jt_get /off/x)"
check "/off: no connection to either server" "$((c1 + 1)) $((c2 + 1))" "$(conn "$off1") $(conn "$off2")"

# /idle: one request leaves its connection in the pool; with no traffic vexgardd closes it once
# it has been idle two seconds (nginx would keep it a minute).
to_idle() { ss -tn state established "( dport = :$idle )" | grep -c "127.0.0.1:$idle"; }
check "/idle: a request" 200 "$(jt_get /idle/x)"
check "/idle: its connection is kept" 1 "$(to_idle)"
for _ in $(seq 160); do [ "$(to_idle)" = 0 ] && break; sleep 0.05; done
check "/idle: closed by vexgardd after its idle time" 0 "$(to_idle)"
jt_stop
jt_finish
