#!/usr/bin/env bash
# The unprotected-resource cache end to end: kswebgtw builds it from the policy, the plug-in in
# the IIS stand-in fetches it and lets /pub/ (whose POP says UNPROTECTED = *) pass without asking
# the server; after the attribute is removed from the policy, kswebgtw rebuilds the cache, the
# next answer of kswebgtw carries the new version and the plug-in asks again; with the attribute
# back and no answer to carry the version, the plug-in finds it at its next poll. What reaches kswebgtw is read from its request trace.
#   kswebgtw_urc_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kswurc.$$
root=$(mktemp -d /tmp/kswebgtw_urc.XXXXXX)
failures=0
server=-1 host=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -KILL "$server" 2>/dev/null && wait "$server" 2>/dev/null
  if [ "$host" -gt 0 ]; then kill -TERM "$host" 2>/dev/null; wait "$host" 2>/dev/null; fi
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # path: the status
  curl -s --max-time 10 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1"
}
asked() {  # path: how many web-request questions for it reached kswebgtw
  grep -c "Handling request: GET http://127.0.0.1:$port$1\$" "$root/log/server.trace" 2>/dev/null
}
builds() { grep -c "Updating URC Master Cache" "$root/log/server.trace" 2>/dev/null; }
policy() {  # the demonstration's policy with /pub under the given POP text
  { cat "$root/etc/policy.base"; printf '%s' "$1"; } >"$root/etc/policy.new"
  mv "$root/etc/policy.new" "$root/etc/policy.conf"
}

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
sed -i 's/^\[unprotected-resource-cache\]$/&\nmax-poll-interval = 5/; s/^enabled = no$/enabled = yes/' \
  "$root/etc/kswebgtw.conf"
mkdir -p "$root/www/pub"
echo public >"$root/www/pub/x"
cp "$root/etc/policy.conf" "$root/etc/policy.base"
policy $'\n[pop:open]\nattr.UNPROTECTED = *\n\n[object:/KSWebGTW/www.example/pub]\npop = open\n'

# The request and cache traces of kswebgtw go through its serviceability debug route.
KS_KSAUTHZN_POLICY_POLL_MS=50 KS_TRACE_LEVELS="kswebgtw.request=2,kswebgtw.urc=1" \
  SVC_PIC_DBG="pic:*.2:TEXTFILE:$root/log/server.trace" \
  "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
host=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")

check "the first cache is built at start" 1 "$(builds)"
check "/pub/x without credentials: served" 200 "$(ask /pub/x)"
check "/pub/x: no question reached kswebgtw" 0 "$(asked /pub/x)"
check "/ without credentials: challenged" 401 "$(ask /)"
check "/: the question reached kswebgtw" 1 "$(asked /)"

policy $'\n[pop:plain]\nqop = none\n\n[object:/KSWebGTW/www.example/pub]\npop = plain\n'
for _ in $(seq 100); do [ "$(builds)" -ge 2 ] && break; sleep 0.1; done
check "the changed policy rebuilt the cache" 2 "$(builds)"
# An answer of kswebgtw carries the new version: the plug-in fetches the cache at once.
check "/ again: challenged" 401 "$(ask /)"
check "/pub/x after the change: challenged" 401 "$(ask /pub/x)"
check "/pub/x: the question reached kswebgtw" 1 "$(asked /pub/x)"
# Without a question to carry the version, the plug-in finds it at its next poll.
policy $'\n[pop:open]\nattr.UNPROTECTED = *\n\n[object:/KSWebGTW/www.example/pub]\npop = open\n'
for _ in $(seq 100); do [ "$(builds)" -ge 3 ] && break; sleep 0.1; done
check "the restored attribute rebuilt the cache" 3 "$(builds)"
# The plug-in compares its copy with the server's at most every max-poll-interval seconds.
sleep 6
check "/pub/x after the plug-in polled: served" 200 "$(ask /pub/x)"
check "/pub/x: no further question reached kswebgtw" 1 "$(asked /pub/x)"

kill -TERM "$server"; wait "$server"; check "clean stop" 0 $?; server=-1
[ "$failures" -eq 0 ] || { tail -n 20 "$root/log/kswebgtw.out" "$root/log/server.trace"; exit 1; }
