#!/usr/bin/env bash
# Failover cookies between two instances on one key file: the "KS-ID" cookie that A issues at
# alice's forms login logs her in on B, which has never seen her; a changed cookie does not.
# With failover-auth "https", a login over HTTP gets no failover cookie.
#   failover_cookie_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"

declare -A ROOT PORT
keydir=$(mktemp -d /tmp/vexgard_failover_key.XXXXXX)
key=$keydir/fo.key
"$build/tests/kswebgtw/ks_sso_test_tool" failover-keyfile "$key" || { echo "FAIL no key file"; exit 1; }
setup() {  # name failover-auth
  jt_init "vexgard_fo_$1"
  ROOT[$1]=$root PORT[$1]=$port
  jt_conf failover failover-auth "$2"
  jt_conf failover failover-cookies-keyfile "$key"
  jt_conf failover failover-cookie-lifetime 600
}
pids=()
start() {  # name
  root=${ROOT[$1]} port=${PORT[$1]} conf=${ROOT[$1]}/etc/vexgardd-default.conf
  jt_start
  pids+=("$daemon")
  daemon=
}
finish() {
  local p n
  for p in "${pids[@]}"; do peer_stop "$p"; done
  rm -rf "$keydir"
  for n in "${!ROOT[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "${ROOT[$n]}"; done
}
trap finish EXIT
setup a both
setup b both
setup c https
for n in a b c; do start "$n"; done

at() {  # name path [curl options...]: the status; body in $work/body, heads in $work/heads
  local p=$1 path=$2
  shift 2
  curl -s -o "$work/body" -D "$work/heads" -w '%{http_code}' --max-time 30 "$@" \
    "http://127.0.0.1:${PORT[$p]}$path"
}
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$work/body" | head -1; }
work=$keydir

code=$(at a /qvmslogin.form -c "$work/a.jar" -d "username=alice&password=secret&login-form-type=pwd")
check "alice logs in at A" 200 "$code"
fo=$(sed -n 's/.*\tKS-ID\t//p' "$work/a.jar" | tail -1)
check "A issues a failover cookie" 1 "$([ -n "$fo" ] && echo 1)"
check "B without a cookie: the login page" "200 Login" "$(at b /private/) $(title)"
check "A's failover cookie logs alice in on B" "200 Private" \
  "$(at b /private/ -b "KS-ID=$fo" -c "$work/b.jar") $(title)"
check "B keeps her session" "200 Private" "$(at b /private/ -b "$work/b.jar") $(title)"
# One character of the cookie changed: B does not take it.
bad=$(python3 -c 'import sys; s=sys.argv[1]; i=len(s)//2; print(s[:i] + ("A" if s[i] != "A" else "B") + s[i+1:])' "$fo")
check "a changed failover cookie logs nobody in" "200 Login" "$(at b /private/ -b "KS-ID=$bad") $(title)"

# failover-auth "https": a login over HTTP issues none.
code=$(at c /qvmslogin.form -c "$work/c.jar" -d "username=alice&password=secret&login-form-type=pwd")
check "alice logs in at C over HTTP" 200 "$code"
check "C, failover-auth https: no failover cookie over HTTP" 0 "$(grep -ci '^set-cookie: KS-ID=' "$work/heads")"

jt_finish
