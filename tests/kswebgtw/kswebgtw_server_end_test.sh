#!/usr/bin/env bash
# The plug-in when its authorization server ends, on the demonstration's plug-in root behind
# the web-server stand-in, curl as the clients: a server stopped with SIGSTOP is waited for; a
# server stopped or killed without the watching parent gives 503 within a second, and the same
# stand-in (and one started meanwhile) serves again once a server is started; the watching parent's child killed three
# times under 8 clients for 20 seconds leaves every answer 200 or 503, none lost, none later
# than a second past the restart.
#   kswebgtw_server_end_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kswend.$$
root=$(mktemp -d /tmp/kswebgtw_end.XXXXXX)
failures=0
server=-1 host=-1 host2=-1 watcher=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -KILL "$server" 2>/dev/null
  [ "$watcher" -gt 0 ] && kill -TERM "$watcher" 2>/dev/null && wait "$watcher"
  if [ "$host" -gt 0 ]; then kill -TERM "$host" 2>/dev/null; ask >/dev/null; wait "$host"; fi
  if [ "$host2" -gt 0 ]; then kill -TERM "$host2" 2>/dev/null; ask "$port2" >/dev/null; wait "$host2"; fi
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # [port]: alice's request, "status seconds"
  curl -s --max-time 15 -o /dev/null -w '%{http_code} %{time_total}' -u alice:secret "http://127.0.0.1:${1:-$port}/"
}
ms() { echo $(( $(date +%s%N) / 1000000 )); }
under() {  # seconds limit: 1 when seconds < limit
  awk -v s="$1" -v l="$2" 'BEGIN { print (s < l) ? 1 : 0 }'
}
start_server() {  # returns once this start has reported that it serves
  local before
  before=$(grep -c "serving on $channel" "$root/log/kswebgtw.out" 2>/dev/null)
  "$build/programs/kswebgtw/kswebgtw" -foreground >>"$root/log/kswebgtw.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    [ "$(grep -c "serving on $channel" "$root/log/kswebgtw.out")" -gt "${before:-0}" ] && return 0
    sleep 0.05
  done
  return 1
}

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
start_server || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
host=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")
read -r code _ <<<"$(ask)"
check "alice reads the site" 200 "$code"

# Stopped, not ended: the request waits for the server (the wait bound is 60 s), then 200.
kill -STOP "$server"
(sleep 3; kill -CONT "$server") &
resumer=$!
read -r code secs <<<"$(ask)"
wait "$resumer"
check "SIGSTOP for 3 s: the request waits, then 200" "200 1" "$code $(under 2.9 "$secs")"

# Without the watching parent: stopped by SIGTERM or killed, the next request gets 503 within a
# second, the ones after it at once; a server started again serves the next request, of the
# running stand-in and of one started while no server ran.
for how in TERM KILL; do
  kill -"$how" "$server"; wait "$server" 2>/dev/null; server=-1
  read -r code secs <<<"$(ask)"
  check "SIG$how without a parent: 503 within 1 s" "503 1" "$code $(under "$secs" 1.0)"
  read -r code secs <<<"$(ask)"
  check "SIG$how without a parent: 503 at once after that" "503 1" "$code $(under "$secs" 0.2)"
  if [ "$how" = KILL ]; then
    # A stand-in started meanwhile finds the killed server's objects: it does not take them up.
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port2" &
    host2=$!
    for _ in $(seq 50); do [ -s "$root/port2" ] && break; sleep 0.1; done
    port2=$(awk '{print $2}' "$root/port2")
    read -r code secs <<<"$(ask "$port2")"
    check "a stand-in started after the kill: 503 within 1 s" "503 1" "$code $(under "$secs" 1.0)"
  fi
  start_server || echo "FAIL start after SIG$how"
  read -r code _ <<<"$(ask)"
  check "SIG$how without a parent: started again, 200" 200 "$code"
done
read -r code _ <<<"$(ask "$port2")"
check "the stand-in started after the kill: 200 once a server serves" 200 "$code"
check "the stand-in was not restarted" 1 "$(kill -0 "$host" 2>/dev/null && echo 1)"
kill -TERM "$server"; wait "$server"; server=-1

# Under the watching parent: 8 clients ask for 20 s while the serving child is killed three
# times; each restart is timed from the kill to the new child's report that it serves.
"$build/programs/kswebgtw/kswebgtw" &
watcher=$!
log=$root/log/msg__kswebgtw.log
for _ in $(seq 100); do [ -s "$log" ] && grep -q "serving on $channel" "$log" && break; sleep 0.05; done
read -r code _ <<<"$(ask)"
check "under the parent: 200" 200 "$code"
end=$(( $(ms) + 20000 ))
clients=()
for i in $(seq 8); do
  ( while [ "$(ms)" -lt "$end" ]; do ask; echo; done >"$root/client.$i" ) &
  clients+=($!)
done
restart_max=0 kills=0
for at in 3000 9000 15000; do
  while [ "$(ms)" -lt $(( end - 20000 + at )) ]; do sleep 0.05; done
  child=$(pgrep -P "$watcher")
  before=$(grep -c "serving on $channel" "$log")
  t0=$(ms)
  kill -KILL "$child" && kills=$((kills + 1))
  for _ in $(seq 500); do [ "$(grep -c "serving on $channel" "$log")" -gt "$before" ] && break; sleep 0.01; done
  took=$(( $(ms) - t0 ))
  [ "$took" -gt "$restart_max" ] && restart_max=$took
done
wait "${clients[@]}"
cat "$root"/client.* >"$root/answers"
total=$(grep -c . "$root/answers")
ok=$(grep -c '^200 ' "$root/answers")
unavailable=$(grep -c '^503 ' "$root/answers")
slowest=$(awk '$2 > m { m = $2 } END { print m + 0 }' "$root/answers")
bound=$(awk -v r="$restart_max" 'BEGIN { print 1.0 + r / 1000 + 0.25 }')
echo "     $total answers ($ok 200, $unavailable 503), $kills kills, longest restart ${restart_max} ms, slowest answer ${slowest} s"
check "three kills" 3 "$kills"
check "every request answered, 200 or 503" "$total" "$((ok + unavailable))"
check "no answer later than 1 s past the restart (and 0.25 s for the clients)" 1 "$(under "$slowest" "$bound")"
check "most answers 200" 1 "$([ "$ok" -gt $((total * 3 / 4)) ] && echo 1)"
read -r code _ <<<"$(ask)"
check "after the kills: 200" 200 "$code"
kill -TERM "$watcher"; wait "$watcher"; watcher=-1

[ "$failures" = 0 ] || { echo "--- kswebgtw output"; tail -20 "$root/log/kswebgtw.out"; tail -20 "$log"; }
exit "$failures"
