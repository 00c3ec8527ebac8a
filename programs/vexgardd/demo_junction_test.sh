#!/usr/bin/env bash
# scripts/demo as a user runs it: it serves "/" through the default root junction, and its
# first start writes that junction's file (Lw==.xml, owner-only) into www-default/jct.
#   demo_junction_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/demo_test_lib.sh"
root=$(mktemp -d /tmp/vexgard_demo_test.XXXXXX)
failures=0
demo=-1
cleanup() {
  if [ "$demo" -gt 0 ]; then kill -TERM "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; fi
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KS_DEMO_ROOT=$root KS_BUILD_DIR=$build VEXGARD_HTTP_PORT=$port "$src/scripts/demo" >"$root/demo.out" 2>&1 &
demo=$!
demo_wait "$root/demo.out" "$demo" 15 "vexgardd is running"
check "the demo runs" 1 "$(grep -c 'vexgardd is running' "$root/demo.out")"
check "GET / is served" 200 "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/")"
file=$root/www-default/jct/Lw==.xml
check "the root junction's file" yes "$([ -f "$file" ] && echo yes || echo no)"
check "its type" 1 "$(grep -c '<JUCTYPE>local</JUCTYPE>' "$file" 2>/dev/null)"
check "xmllint accepts it" 0 "$(xmllint --noout "$file" >/dev/null 2>&1; echo $?)"
check "owner-only" 600 "$(stat -c %a "$file" 2>/dev/null)"
kill -TERM "$demo" 2>/dev/null
wait "$demo"
check "the demo stops cleanly" 0 "$?"
demo=-1
if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$root/demo.out"
  exit 1
fi
