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
tool=$build/tests/kswebgtw/ks_sso_test_tool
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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
declare -A ports tls_ports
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

# The application: one nginx page that shows the Cookie header it receives.
app_port=$(free_port)
mkdir -p "$tmp/app/app"
echo 'cookie=[<!--# echo var="http_cookie" encoding="none" default="" -->]' >"$tmp/app/app/index.html"
chmod 755 "$tmp" "$tmp/app" "$tmp/app/app"
chmod 644 "$tmp/app/app/index.html"
cat >"$tmp/app/nginx.conf" <<NGINX
worker_processes 1;
pid $tmp/app/nginx.pid;
error_log $tmp/app/error.log error;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/app;
  proxy_temp_path $tmp/app;
  fastcgi_temp_path $tmp/app;
  uwsgi_temp_path $tmp/app;
  scgi_temp_path $tmp/app;
  server { listen 127.0.0.1:$app_port; root $tmp/app; ssi on; }
}
NGINX
nginx -c "$tmp/app/nginx.conf" -g 'daemon off;' 2>"$tmp/app/start.err" &
pids+=($!)

"$tool" zorb-keyfile "$tmp/zorb.keys" key-pw example.com || { echo "no token key file"; exit 1; }
"$tool" failover-keyfile "$tmp/fo.key" || { echo "no failover key file"; exit 1; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/tls.key" -out "$tmp/tls.crt" -days 1 \
  -subj /CN=www.example 2>/dev/null

instance() {  # name: lays out, configures and starts one instance
  local name=$1 root=$tmp/$1 channel=kswsso.$1.$$
  channels+=("$channel")
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  local conf=$root/etc/kswebgtw.conf mods=$build/webplugin/proxy/module/modules
  sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = v1.example/' \
    -e 's/^\[modules\]/[v1.example]\nid = v1.example\nprotocols = both\nmodules = v1-modules\n\n[v1-modules]\nauthentication = zorb1, ba\nsession = zorb1, ba\npost-authzn = zorb1\n\n&\nzorb = ksgtw-zorb2-module\nzorb1 = ksgtw-zorb-module\nfo = ksgtw-failovercookie-module/' \
    -e 's/^authentication = ba$/authentication = zorb, fo, ba/' \
    -e 's/^session = ba$/session = zorb, fo, ba\npost-authzn = zorb, fo/' \
    -e "s|^path = .*|&,$mods/zorb,$mods/failovercookie|" "$conf"
  local z
  for z in zorb zorb1; do
    printf '\n[%s]\nzorb-keyfile = %s\nzorb-password = key-pw\nzorb-lifetime = 600\n' \
      "$z" "$tmp/zorb.keys" >>"$conf"
  done
  printf '\n[fo]\nfailover-cookies-keyfile = %s\nfailover-cookie-lifetime = 60\n%s\n' "$tmp/fo.key" \
    'enable-failover-cookie-for-domain = no
failover-update-cookie = -1
failover-require-lifetime-timestamp-validation = no
failover-require-activity-timestamp-validation = no
use-utf8 = yes
use-same-cookie = yes
http-cookie-name = KS-ID' >>"$conf"
  sed -i -e "s|<site name=\"www.example\" id=\"1\">|&<forward prefix=\"/app/\" port=\"$app_port\"/>|" \
    -e "s|</sites>|<site name=\"v1.example\" id=\"7\" host=\"v1.example\"><forward prefix=\"/app/\" port=\"$app_port\"/><virtualDirectory path=\"/\" physicalPath=\"$root/www\"/></site>\n  &|" \
    "$root/etc/sites.xml"
  (
    . "$root/env.sh"
    "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
    echo $! >"$root/server.pid"
    for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" 0 --tls "$tmp/tls.crt" \
      "$tmp/tls.key" >"$root/port" &
    echo $! >"$root/host.pid"
  )
  pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
  grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
    { echo "kswebgtw $name did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  ports[$name]=$(awk '{print $2}' "$root/port")
  tls_ports[$name]=$(awk '{print $4}' "$root/port")
}

instance A
instance B
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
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
