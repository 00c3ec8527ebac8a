#!/usr/bin/env bash
# scripts/demo run twice on one kept root (KS_DEMO_ROOT), as the README has users do:
# - after the printed kill -9 of nginx, another process on nginx's old PID (a stand-in whose
#   PID is written into nginx.pid) is left alone by the demo's exit;
# - the instance file and the registry that the user edited between the runs are kept as
#   edited, and the second run (given the root alone) serves with them on the file's port;
# - the layout asked for other ports than a kept instance file's refuses, changing nothing.
#   demo_root_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/integration/demo_test_lib.sh"
root=$(mktemp -d /tmp/vexgard_demo_root.XXXXXX)
port=$(peer_free_port)
demo=
stop_demo() {
  if [ -n "$demo" ]; then kill -TERM "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; fi
  demo=
  local pid
  pid=$(cat "$root/nginx/nginx.pid" 2>/dev/null) && [ "$pid" != "${standin:-}" ] &&
    kill -TERM "$pid" 2>/dev/null
  jt_cleanup
}
trap stop_demo EXIT
# One run of the demo: its output in $root/demo.N.out, its pid in $demo.
run_demo() {  # N [VARIABLE=VALUE...]
  local n=$1
  shift
  env KS_DEMO_ROOT="$root" KS_BUILD_DIR="$build" "$@" "$src/scripts/demo" >"$root/demo.$n.out" 2>&1 &
  demo=$!
  demo_wait "$root/demo.$n.out" "$demo" 30
  check "run $n: the demo runs" 1 "$(grep -c 'vexgardd is running' "$root/demo.$n.out")"
}
end_demo() {  # N
  kill -TERM "$demo" 2>/dev/null
  wait "$demo"
  check "run $1: the demo stops cleanly" 0 "$?"
  demo=
  # Quietly: no message about a process that ended, no shell line about a killed job.
  check "run $1: the stop says only that it stopped" "vexgardd stopped (exit status 0)" \
    "$(sed -n '/^Press Ctrl-C to stop\.$/,$p' "$root/demo.$1.out" | tail -n +2)"
}

run_demo 1 VEXGARD_HTTP_PORT="$port" VEXGARD_HTTPS_PORT=0
# The printed kill -9 of nginx, then another process on its PID: the printed line, run again on
# that stale file, signals nothing (it checks that the file names an nginx).
kill_line=$(sed -n 's/^  \(pid=$(cat .*nginx\.pid) && .* kill -9 $pid\)$/\1/p' "$root/demo.1.out")
check "the demo prints the kill of nginx" 1 "$([ -n "$kill_line" ] && echo 1)"
nginx_pid=$(cat "$root/nginx/nginx.pid")
eval "$kill_line"
for _ in $(seq 100); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.05; done
sleep 300 &
standin=$!
jt_peer "$standin"
echo "$standin" >"$root/nginx/nginx.pid"
eval "$kill_line" || true
check "the printed kill of nginx on a stale PID file leaves the process on it alone" running \
  "$(kill -0 "$standin" 2>/dev/null && echo running || echo signalled)"
end_demo 1
check "the demo's exit leaves the process on nginx's old PID alone" running \
  "$(kill -0 "$standin" 2>/dev/null && echo running || echo signalled)"
rm -f "$root/nginx/nginx.pid"

# The user's edits between the runs: a value of the instance file, a comment in it, and a
# user added to the registry.
conf=$root/etc/vexgardd-default.conf
sed -i 's/^worker-threads = .*/worker-threads = 12/' "$conf"
printf '# kept: my note\n' >>"$conf"
printf '\n[user:carol]\ndn = cn=carol,o=example\nuuid = 11111111-2222-4333-8444-777777777777\n' \
  >>"$root/etc/ks-registry.conf"
conf_before=$(sha256sum <"$conf")
registry_before=$(sha256sum <"$root/etc/ks-registry.conf")
check "the layout with other ports than the kept instance file's: refused" "1 1" \
  "$("$src/scripts/vexgard_layout.sh" "$root" "$(peer_free_port)" 0 "$build" >"$root/layout.out" 2>&1
     echo $?) $(grep -c "vexgardd-default.conf exists with the ports" "$root/layout.out")"
check "... and the instance file is unchanged" "$conf_before" "$(sha256sum <"$conf")"
run_demo 2
check "run 2: the edited instance file is kept" "$conf_before" "$(sha256sum <"$conf")"
check "run 2: the edited registry is kept" "$registry_before" "$(sha256sum <"$root/etc/ks-registry.conf")"
check "run 2: the daemon serves" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/")"
check "run 2: alice still logs in" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -c "$root/jar" -b "$root/jar" \
     -d 'username=alice&password=secret&login-form-type=pwd' "http://127.0.0.1:$port/qvmslogin.form")"
check "run 2: the demo says which files it kept" 1 \
  "$(grep -c 'kept.*vexgardd-default\.conf' "$root/demo.2.out")"
check "run 2: the demo prints the kept file's port" 1 \
  "$(grep -c "^  curl http://127\.0\.0\.1:$port/\$" "$root/demo.2.out")"
end_demo 2

if [ "$failures" -ne 0 ]; then
  for n in 1 2; do sed "s/^/demo $n: /" "$root/demo.$n.out" 2>/dev/null | tail -40; done
  exit 1
fi
echo "all checks passed"
