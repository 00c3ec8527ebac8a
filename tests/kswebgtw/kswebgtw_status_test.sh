#!/usr/bin/env bash
# kswebgtw -status run by another user than the server's (nobody, through setpriv) against a
# server started here as root: it cannot see the server's record, so it must say that it cannot
# tell (exit 4), not that no server runs (exit 3). Skipped (77) unless run as root with setpriv,
# or when nobody cannot run the copy of kswebgtw made for it.
#   kswebgtw_status_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root, setpriv and the user nobody"
  exit 77
fi
channel=kswstatus.$$
root=$(mktemp -d /tmp/kswebgtw_status.XXXXXX)
failures=0
server=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
gtw=$build/programs/kswebgtw/kswebgtw
as_user() {  # user command...: the command as that user, with the copy's libraries
  local user=$1
  shift
  LD_LIBRARY_PATH=$copy/lib setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups "$@"
}
status_as() {  # user: the exit status and the first line printed
  local out rc
  if [ "$1" = root ]; then
    out=$("$gtw" -status 2>&1); rc=$?
  else
    out=$(as_user "$1" "$copy/kswebgtw" -status 2>&1); rc=$?
  fi
  echo "$rc ${out%%$'\n'*}"
}

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
chmod 755 "$root"  # nobody reads kswebgtw.conf, as any user may
# The other user runs a copy of kswebgtw and of the build's libraries that it loads: the build
# tree may lie under a folder that user cannot enter (root's home, a private temporary folder).
copy=$root/other-user
mkdir -p "$copy/lib"
cp "$gtw" "$copy/"
ldd "$gtw" | awk -v build="$build/" 'index($3, build) == 1 {print $3}' | xargs -r cp -t "$copy/lib"
chmod -R a+rX "$copy"
if as_user nobody env LD_TRACE_LOADED_OBJECTS=1 "$copy/kswebgtw" 2>&1 | grep -q 'not found' ||
   ! as_user nobody test -x "$copy/kswebgtw"; then
  echo "skipped: nobody cannot run the copy of kswebgtw in $copy"
  exit 77
fi
. "$root/env.sh"
"$gtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
server=$!
for _ in $(seq 50); do
  grep -q "serving on $channel" "$root/log/kswebgtw.out" && break
  sleep 0.1
done
grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }

check "root: running" "0 kswebgtw is running on $channel (PID $server)" "$(status_as root)"
got=$(status_as nobody)
check "nobody: cannot tell, exit 4" 4 "${got%% *}"
check "nobody: says it cannot tell" 1 "$(grep -c "cannot tell whether a server runs on $channel" <<<"$got")"
chmod 600 "$root/etc/kswebgtw.conf"
got=$(status_as nobody)
check "nobody without kswebgtw.conf: cannot tell, exit 4" 4 "${got%% *}"
chmod 644 "$root/etc/kswebgtw.conf"

kill -TERM "$server"; wait "$server"; server=-1
check "root after the stop: not running" "3 kswebgtw is not running on $channel" "$(status_as root)"
check "nobody after the stop: not running (no record at all)" "3 kswebgtw is not running on $channel" \
  "$(status_as nobody)"

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
