#!/usr/bin/env bash
# A second kswebgtw on a channel that a live server serves, on the demonstration's plug-in root:
# the server alone, and the watching parent, whose refused child is not restarted, each end
# once with the refusal (exit 2), the first server serving on. Then a second plug-in root that
# gives the same channel: its IIS module in the stand-in attaches to the first root's server and
# says so in its log, with the channel, the server's PID and both roots.
#   kswebgtw_second_server_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kswsecond.$$
root=$(mktemp -d /tmp/kswebgtw_second.XXXXXX)
failures=0
server=-1 host=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -TERM "$server" 2>/dev/null && wait "$server"
  [ "$host" -gt 0 ] && kill -TERM "$host" 2>/dev/null && wait "$host"
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
gtw=$build/programs/kswebgtw/kswebgtw
"$src/scripts/demo-plugin-layout.sh" "$root/a" "$build" "$channel" >/dev/null
"$src/scripts/demo-plugin-layout.sh" "$root/b" "$build" "$channel" >/dev/null
(
  . "$root/a/env.sh"
  exec "$gtw" -foreground >"$root/a/log/kswebgtw.out" 2>&1
) &
server=$!
for _ in $(seq 100); do
  grep -q "serving on $channel" "$root/a/log/kswebgtw.out" && break
  sleep 0.1
done
grep -q "serving on $channel" "$root/a/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/a/log/kswebgtw.out"; exit 1; }
refusal="kswebgtw: the server with PID $server already serves $channel"

for how in "-foreground" "(the watching parent)"; do
  for side in a b; do
    args=()
    [ "$how" = "-foreground" ] && args=(-foreground)
    rm -f "$root/$side/log/msg__kswebgtw.log"
    out=$( . "$root/$side/env.sh"; timeout 30 "$gtw" "${args[@]}" 2>&1 >/dev/null); rc=$?
    check "second kswebgtw $how on root $side: exit 2" 2 "$rc"
    check "second kswebgtw $how on root $side: the refusal, once" "$refusal" "$out"
    if [ -z "${args[*]}" ]; then
      log=$root/$side/log/msg__kswebgtw.log
      # QLBIC0485I: the manager starts its server; QLBIC0486I: it starts it again.
      check "second kswebgtw $how on root $side: its server started once, refused once, not restarted" \
        "1 1 0" "$(grep -c QLBIC0485I "$log") $(grep -c "^$refusal" "$log") $(grep -c QLBIC0486I "$log")"
    fi
  done
done
check "the first server serves on" "0 kswebgtw is running on $channel (PID $server)" \
  "$( . "$root/a/env.sh"; out=$("$gtw" -status); echo "$? $out")"

plugin_on() {  # root: the stand-in with the IIS module on the root, until its module has attached
  (
    . "$1/env.sh"
    exec "$build/programs/iis-standin/iis-standin" "$1/etc/sites.xml" >"$1/port" 2>"$1/standin.out"
  ) &
  host=$!
  for _ in $(seq 100); do
    grep -q "QLBIC136" "$1/log/msg__kswebgtw-iis.log" 2>/dev/null && return
    sleep 0.1
  done
}

# Root b's plug-in attaches to root a's server and says so; root a's own names its server
# without a warning.
plugin_on "$root/b"
check "root b's plug-in log: attached to root a's server, named with the channel and both roots" 1 \
  "$(grep -c "QLBIC1361W.*PID $server on the channel $channel, which serves the plug-in root $root/a, not this plug-in's root $root/b" "$root/b/log/msg__kswebgtw-iis.log" 2>/dev/null)"
kill -TERM "$host"; wait "$host"; host=-1
plugin_on "$root/a"
check "root a's plug-in log: attached to its server, no warning" "1 0" \
  "$(grep -c "QLBIC1360I.*PID $server on the channel $channel\." "$root/a/log/msg__kswebgtw-iis.log") $(grep -c QLBIC1361W "$root/a/log/msg__kswebgtw-iis.log")"

[ "$failures" -eq 0 ] && echo "all checks passed"
[ "$failures" -eq 0 ]
