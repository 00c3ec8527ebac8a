#!/usr/bin/env bash
# Single sign-on between the plug-in and the reverse proxy on the same key files: kswebgtw A
# (behind its web-server stand-in, its token cookie named like vexgardd's, "ZORB-TOKEN", and its
# failover cookie "KS-ID") and vexgardd with its ZORB cookie and failover cookie on. The tokens
# and failover cookies each side issues sign alice on at the other.
#   kswebgtw_sso_interop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_sso_interop.XXXXXX)
pids=()
channels=()
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys and peers' files of the test's own) are written as root for a daemon that
# stays root: the layout's account is named root.
export KS_UNIX_USER=root
. "$src/tests/kswebgtw/sso_test_lib.sh"

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  jt_cleanup
  rm -rf "$tmp"
}
trap cleanup EXIT

ask() {  # path [curl options...] at A: the status; the body in $tmp/body, the heads in $tmp/heads
  local path=$1; shift
  curl -s --max-time 10 -o "$tmp/body" -D "$tmp/heads" -w '%{http_code}' -H "Host: www.example" \
    "$@" "http://127.0.0.1:${ports[A]}$path"
}
sent() { sed -n "s/.*cookie=\[.*\b$1=\([^;]*\).*\].*/\1/p" "$tmp/body"; }
user_of() { "$tool" open "$tmp/zorb.keys" key-pw "$1" | cut -d' ' -f1; }
in_jar() { sed -n "s/.*\t$1\t//p" "$2" | tail -1; }
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }

sso_app
sso_keys
sso_instance A ZORB-TOKEN

jt_init kswebgtw_sso_interop
jt_conf zorb zorb-auth both
jt_conf zorb keyfile "$tmp/zorb.keys"
# vexgardd takes the key file's password in the obfuscated form only, under its root's
# obfuscation key (the one its settings file names).
jt_conf zorb keyfile-password "$("$tool" obfuscate "$root/etc/obfuscation.key" key-pw)"
jt_conf zorb cookie-name ZORB-TOKEN
jt_conf failover failover-auth both
jt_conf failover failover-cookies-keyfile "$tmp/fo.key"
jt_conf failover failover-cookie-lifetime 60
jt_start

# A forms login at vexgardd: its ZORB cookie and its failover cookie sign alice on at A.
jar=$tmp/vx.jar
jt_login alice secret "$jar" >/dev/null
vx_token=$(in_jar ZORB-TOKEN "$jar")
vx_fo=$(in_jar KS-ID "$jar")
check "vexgardd issues a ZORB cookie at the login" 1 "$([ -n "$vx_token" ] && echo 1)"
check "vexgardd issues a failover cookie at the login" 1 "$([ -n "$vx_fo" ] && echo 1)"
check "A: vexgardd's ZORB cookie signs alice on" 200 "$(ask /app/index.html -b "ZORB-TOKEN=$vx_token")"
a_token=$(sent ZORB-TOKEN)
check "A: the application's token names alice" "cn=alice,o=example" "$(user_of "$a_token")"
check "A: vexgardd's failover cookie creates alice's session" 200 \
  "$(ask /app/index.html -b "KS-ID=$vx_fo")"
check "A: the failover session is alice's" "cn=alice,o=example" "$(user_of "$(sent ZORB-TOKEN)")"

# What A issues signs her on at vexgardd: the token A gave the application, and the failover
# cookie of a Basic login at A.
check "vexgardd: its own ZORB cookie" "200 Private" "$(jt_get /private/ -b "ZORB-TOKEN=$vx_token") $(title)"
check "vexgardd: the token A put into the application's request" "200 Private" \
  "$(jt_get /private/ -b "ZORB-TOKEN=$a_token") $(title)"
ask /app/index.html -u alice:secret >/dev/null
a_fo=$(grep -i '^set-cookie: KS-ID=' "$tmp/heads" | tr -d '\r' | sed 's/^[^=]*=\([^;]*\).*/\1/')
check "vexgardd: the failover cookie A issued" "200 Private" \
  "$(jt_get /private/ -b "KS-ID=$a_fo") $(title)"
check "vexgardd: without either, the login page" "Login" "$(jt_get /private/ >/dev/null; title)"

jt_finish
