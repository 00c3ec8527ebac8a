#!/usr/bin/env bash
# The back end of a TCP junction killed under load: while curl loops ask for alice's /app/,
# its nginx (one process) gets kill -9. No request hangs past http-timeout; /app answers the
# 500 page of 0x38cf04d7 while "/" and the login page are still served; the lost contact is
# logged once (NTXWA2025W), and so is the first failure of a server that was down when the
# daemon started. nginx started again is used again after NTXWA2026W, and the
# daemon's descriptors and threads are back where they were. Then nginx stopped (SIGSTOP): a
# request ends after http-timeout.
#   junction_failover_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_failover
timeout=10
jt_conf junction http-timeout "$timeout"
# The health check retries a lost server every second.
jt_conf junction recovery-ping-time 1

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app"
peer_nginx_start "$root/nginx"
nginx=$PEER_PID
jt_peer "$nginx"
peer_wait_port "$nginx" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /app tcp "server=127.0.0.1:$app" clientid=insert_pass_user
# A junction whose server is down from the start (nothing listens on 127.0.0.2 at that port).
jct_file "$jdb" /down tcp "server=127.0.0.2:$(peer_free_port)"
jt_start
jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_login alice secret "$jar")"
check "/app/ for alice" "200 alice" "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
for _ in $(seq 20); do jt_get /app/ -b "$jar" >/dev/null; done
# Messages of the daemon (in the foreground, on its output): the lines with their texts.
count_msg() { cat "$msglog" "$root/vexgardd.out" 2>/dev/null | grep -c "^$1 "; }
# The lost-contact lines of one server, by its host.
lost_of() { cat "$msglog" "$root/vexgardd.out" 2>/dev/null | grep -c "^NTXWA2025W .*: $1\$"; }
down=$(jt_get /down/)
for _ in 1 2 3 4; do jt_get /down/ >/dev/null; done
check "a server down from the start: /down/ answers 5xx" 5 "${down:0:1}"
check "a server down from the start: its first failure is logged, once" 1 "$(lost_of 127.0.0.2)"
# Descriptors of the daemon, by what they point at; each worker thread keeps one of the
# document root once it served a file there, and the root junction keeps small files it
# served open, so those are left out.
fd_list() {
  for f in /proc/"$daemon"/fd/*; do readlink "$f"; done | sed 's/\[[0-9]*\]/[n]/' |
    grep -vxF "$root/www-default/docs" | grep -vF "$root/www-default/docs/" | sort
}
# The daemon's connections to nginx: kept in the junction's pool, up to one per loop, they are
# counted apart from the rest.
to_backend() { ss -tnpH "( dport = :$app )" 2>/dev/null | grep -c "pid=$daemon,"; }
fd_list >"$root/fds.before"
fds_before=$(($(wc -l <"$root/fds.before") - $(to_backend)))
threads_before=$(ls "/proc/$daemon/task" | wc -l)

# Four loops of alice's requests, each line: status and seconds taken.
loops=()
for i in 1 2 3 4; do
  (
    while [ ! -e "$root/stop" ]; do
      curl -s -o /dev/null -b "$jar" --max-time $((timeout * 3)) -w '%{http_code} %{time_total}\n' \
        "http://127.0.0.1:$port/app/"
    done
  ) >"$root/loop.$i" &
  loops+=($!)
done
stop_loops() {
  touch "$root/stop"
  local p
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null; done
  loops=()
}
trap 'stop_loops; jt_cleanup' EXIT
# Waits until every loop has written N more lines than it had when the wait began.
wait_lines() {
  local n=$1 i start=() ok
  for i in 1 2 3 4; do start[$i]=$(wc -l <"$root/loop.$i"); done
  for _ in $(seq 600); do
    ok=1
    for i in 1 2 3 4; do [ "$(wc -l <"$root/loop.$i")" -ge $((start[$i] + n)) ] || ok=; done
    [ -n "$ok" ] && return 0
    sleep 0.05
  done
  return 1
}
wait_lines 5
check "the loops are served" 0 "$(cat "$root"/loop.* | grep -vc '^200 ')"

kill -9 "$nginx"
wait "$nginx" 2>/dev/null
peers=()
wait_lines 10
check "/app/ with nginx killed: 500" 500 "$(jt_get /app/ -b "$jar")"
check_grep "/app/ with nginx killed: the page of 0x38cf04d7" "third-party server is not responding" "$root/body"
check "/ is still served" 200 "$(jt_get /)"
code=$(jt_get /app/)
check "the login page is still served" "200 1" "$code $(grep -c '<title>Login</title>' "$root/body")"
check "the lost contact is logged once" 1 "$(lost_of 127.0.0.1)"
check "no answers but 200 and 500" 0 "$(cat "$root"/loop.* | grep -vcE '^(200|500) ')"
check "no request hangs past http-timeout" 0 \
  "$(cat "$root"/loop.* | awk -v t="$timeout" '$2 + 0 >= t' | wc -l)"
check "the last requests of every loop get 500" 0 "$(tail -q -n 5 "$root"/loop.* | grep -vc '^500 ')"

before=$(wc -l <"$root/nginx/access.log")
peer_nginx_start "$root/nginx"
nginx=$PEER_PID
jt_peer "$nginx"
peer_wait_port "$nginx" "$app" || { cat "$root/nginx/start.err"; exit 1; }
back=
for _ in $(seq 400); do
  if tail -q -n 1 "$root"/loop.* | grep -q '^200 '; then back=1; break; fi
  sleep 0.05
done
check "nginx started again answers the loops" 1 "$back"
wait_lines 5
check "nginx is used again" 1 "$([ "$(wc -l <"$root/nginx/access.log")" -gt "$before" ] && echo 1)"
check "every loop is served again" 0 "$(tail -q -n 3 "$root"/loop.* | grep -vc '^200 ')"
check "the regained contact is logged once" 1 "$(count_msg NTXWA2026W)"
check "alice's name still arrives" "200 alice" "$(jt_get /app/ -b "$jar") $(echoed kq-user)"
stop_loops

# The client connections close; the daemon's descriptors (but for its back-end connections)
# and threads come back.
fds=
threads=
for _ in $(seq 100); do
  fds=$(($(fd_list | wc -l) - $(to_backend)))
  threads=$(ls "/proc/$daemon/task" | wc -l)
  [ "$fds" -le "$fds_before" ] && [ "$threads" -le "$threads_before" ] && break
  sleep 0.1
done
check "descriptors back (besides $(to_backend) kept back-end connections)" "at most $fds_before" \
  "$([ "$fds" -le "$fds_before" ] && echo "at most $fds_before" || echo "$fds")"
[ "$fds" -le "$fds_before" ] || { fd_list | diff "$root/fds.before" - | sed 's/^/    /'; }
check "threads back (before $threads_before)" "$threads_before" "$threads"

# A hung back end (stopped, its connections accepted by the kernel and never answered): the
# request ends after http-timeout with the same 500, it does not hang.
kill -STOP "$nginx"
start=$(date +%s)
code=$(jt_get /app/ -b "$jar")
took=$(($(date +%s) - start))
kill -CONT "$nginx"
check "a hung back end: 500" 500 "$code"
check "a hung back end: the answer within http-timeout (${took} s)" 1 \
  "$([ "$took" -ge $((timeout - 1)) ] && [ "$took" -le $((timeout + 10)) ] && echo 1)"
jt_stop
jt_finish
