#!/usr/bin/env bash
# Single sign-on across two kswebgtw instances, A and B, each behind its own web-server stand-in
# with the IIS module (HTTP and HTTPS), sharing the token key file and the failover key file.
# www.example signs users on by the "ZorbToken2" cookie (ksgtw-zorb2-module), the failover
# cookie "KS-ID" (ksgtw-failovercookie-module) or Basic, in that order; v1.example by the
# "ZorbToken" cookie (ksgtw-zorb-module) or Basic. The application behind the forwarding handler
# (nginx) echoes the Cookie header it receives; curl keeps the browser's cookies in a jar.
#   kswebgtw_sso_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_sso.XXXXXX)
failures=0
pids=()
channels=()

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # instance path [curl options...]: the status; the body in $tmp/body, the heads in $tmp/heads
  local port=${ports[$1]} path=$2; shift 2
  curl -s --max-time 10 -o "$tmp/body" -D "$tmp/heads" -w '%{http_code}' \
    -H "Host: ${vhost:-www.example}" "$@" "http://127.0.0.1:$port$path"
}
asks() {  # the same over HTTPS
  local port=${tls_ports[$1]} path=$2; shift 2
  curl -sk --max-time 10 -o "$tmp/body" -D "$tmp/heads" -w '%{http_code}' \
    -H "Host: ${vhost:-www.example}" "$@" "https://127.0.0.1:$port$path"
}
# The value of a cookie the application received, "" when it received none.
sent() { sed -n "s/.*cookie=\[.*\b$1=\([^;]*\).*\].*/\1/p" "$tmp/body"; }
reached() { grep -c '^cookie=\[' "$tmp/body"; }
set_cookie() { grep -i "^set-cookie: $1=" "$tmp/heads" | tr -d '\r'; }
user_of() { "$tool" open "$tmp/zorb.keys" key-pw "$1" | cut -d' ' -f1; }

. "$src/tests/kswebgtw/sso_test_lib.sh"
sso_app
sso_keys

sso_instance A
sso_instance B
log_a=$tmp/A/log/kswebgtw.out log_b=$tmp/B/log/kswebgtw.out

# Without "pre-410-compatible-tokens" the token mode defaults to CBC, said once per process.
check "A: one warning for the defaulted token mode" 1 \
  "$(grep -c 'QLBIC0223W.*pre-410-compatible-tokens.*defaulting to .false' "$log_a")"

# A Basic login at A: the application gets a token for alice, the browser the failover cookie.
jar=$tmp/a.jar

check "A: Basic login reaches the application" 200 \
  "$(ask A /app/index.html -u alice:secret -c "$jar" -b "$jar")"
token=$(sent ZorbToken2)
check "A: the token names alice" "cn=alice,o=example" "$(user_of "$token")"
check "A: the token is not sent to the browser" "" "$(set_cookie ZorbToken2)"
check "A: the failover cookie goes to the browser, HttpOnly" 1 \
  "$(set_cookie KS-ID | grep -c 'HttpOnly')"
check "A: over HTTP it is not Secure" 0 "$(set_cookie KS-ID | grep -c 'Secure')"
check "A: within its lifetime the session's token is the same" "200 $token" \
  "$(ask A /app/index.html -u alice:secret -b "$jar") $(sent ZorbToken2)"

# A's token signs alice on at B, whose application gets a token of its own for her.
check "B: A's token signs alice on" 200 "$(ask B /app/index.html -b "ZorbToken2=$token")"
check "B: the application's token names alice" "cn=alice,o=example" "$(user_of "$(sent ZorbToken2)")"
# One character changed: logged once, by cookie name and length, then Basic asks.
mid=$(( ${#token} / 2 ))
c=${token:$mid:1}; [ "$c" = A ] && r=B || r=A
bad="${token:0:$mid}$r${token:$((mid + 1))}"
before=$(grep -c QLBIC0412E "$log_b")
check "B: a changed token falls through to Basic" 401 "$(ask B /app/index.html -b "ZorbToken2=$bad")"
check "B: logged once" 1 $(( $(grep -c QLBIC0412E "$log_b") - before ))
check "B: the log names the cookie, not the token" "1 0" \
  "$(grep QLBIC0412E "$log_b" | tail -1 | grep -c 'ZorbToken2') $(grep -cF "$bad" "$log_b")"
# The version 1 library answers "ZorbToken" only.
vhost=v1.example
check "v1: the version 2 cookie name is not its own" 401 "$(ask B /app/index.html -b "ZorbToken2=$token")"
check "v1: ZorbToken signs alice on" 200 "$(ask B /app/index.html -b "ZorbToken=$token")"
check "v1: the application gets a ZorbToken" "cn=alice,o=example" "$(user_of "$(sent ZorbToken)")"
vhost=

# Failover: A's jar, without the Basic header, at B.
check "B: the failover cookie rebuilds alice's session" 200 "$(ask B /app/index.html -b "$jar")"
fo_token=$(sent ZorbToken2)
check "B: the failover session is alice's" "cn=alice,o=example" "$(user_of "$fo_token")"
check "B: the next request finds that session (its token again)" "200 $fo_token" \
  "$(ask B /app/index.html -b "$jar") $(sent ZorbToken2)"
fo=$(sed -n 's/.*\tKS-ID\t//p' "$jar")
mid=$(( ${#fo} / 2 ))
c=${fo:$mid:1}; [ "$c" = A ] && r=B || r=A
check "B: a failover cookie with one byte changed is refused" 401 \
  "$(ask B /app/index.html -b "KS-ID=${fo:0:$mid}$r${fo:$((mid + 1))}")"

# HTTPS: the failover cookie is Secure although one name serves both protocols.
check "A: HTTPS login" 200 "$(asks A /app/index.html -u alice:secret)"
check "A: over HTTPS the failover cookie is Secure" 1 "$(set_cookie KS-ID | grep -c '; Secure')"

echo "failures: $failures"
[ "$failures" -eq 0 ]
