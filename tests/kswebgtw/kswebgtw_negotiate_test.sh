#!/usr/bin/env bash
# Negotiate and NTLM logins end to end: a temporary Kerberos realm (krb5kdc on loopback, the
# principals made with kadmin.local, one HTTP service key table per virtual host from ktadd),
# kswebgtw with the Negotiate and NTLM modules behind the web-server stand-in with the IIS
# module, nginx as the application (it shows the kq-user header and any Authorization it
# gets), curl as the browser. NTLM users are checked by the NTLM GSSAPI mechanism's user file;
# the registry is a test slapd, where alice's entry holds her principal name (userPrincipalName).
#   kswebgtw_negotiate_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
for tool in /usr/sbin/kdb5_util /usr/sbin/kadmin.local /usr/sbin/krb5kdc kinit nginx curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/install-deps)"; exit 77; }
done
tmp=$(mktemp -d /tmp/kswebgtw_negotiate.XXXXXX)
failures=0
pids=()
channel=kswneg.$$

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
free_port() { "$src/scripts/free_port"; }
field() { sed -n "s/.*$1=\[\([^]]*\)\].*/\1/p" "$tmp/body"; }
# The value of a response header in $tmp/head (the last response's), without the CR.
hdr() { tr -d '\r' <"$tmp/head" | awk -v n="$1" 'BEGIN{IGNORECASE=1} index(tolower($0), tolower(n) ": ")==1 {sub(/^[^:]*: /, ""); print}' | paste -sd'|'; }

# The realm, with the key tables of the two virtual hosts' service principals.
. "$src/tests/kswebgtw/krb5_realm.sh"
. "$src/tests/kswebgtw/test_directory.sh"
start_test_realm "$tmp" localhost otherhost || exit 1
kdestroy >/dev/null 2>&1

# The application: the user kswebgtw names, and the Authorization header if one got through.
app_port=$(free_port)
mkdir -p "$tmp/app/app"
printf 'kq_user=[<!--# echo var="http_kq_user" default="" -->]\nauth=[<!--# echo var="http_authorization" default="" -->]\n' \
  >"$tmp/app/app/index.html"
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

# kswebgtw: www.example (Negotiate for HTTP/localhost, NTLM, Basic) and other.example
# (Negotiate for HTTP/otherhost with its own key table).
root=$tmp/root
"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
conf=$root/etc/kswebgtw.conf
mkdir -p "$root/bin"
ln -s "$build/platform/secur32/libkssecur32.so" "$root/bin/libkssecur32.so"
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = other.example\nvirtual-host = sess.example/' \
  -e 's/^\[modules\]/[sess.example]\nid = sess.example\nprotocols = both\nmodules = other-modules\n\n[other.example]\nid = other.example\nprotocols = both\nmodules = other-modules\n\n[other-modules]\nauthentication = neg\nsession = scripted\npost-authzn = kq\n\n&\nneg = ksgtw-spnego-module\nnt = ksgtw-ntlm-module\nkq = ksgtw-kq-headers-module\nscripted = gtw-scripted-module/' \
  -e 's/^\[common-modules\]/&\npost-authzn = kq/' \
  -e 's/^authentication = ba$/authentication = neg, nt, ba/' \
  -e 's/^session = ba$/session = ba, scripted/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/spnego,$build/webplugin/proxy/module/modules/ntlm,$build/webplugin/proxy/module/modules/kq-headers|" "$conf"
cat >>"$conf" <<CONF

[neg]
spnego-krb-service-name = HTTP/localhost@$realm
spnego-krb-keytab-file = $tmp/localhost.keytab

[neg:other.example]
spnego-krb-service-name = HTTP/otherhost@$realm
spnego-krb-keytab-file = $tmp/otherhost.keytab

[neg:sess.example]
spnego-krb-service-name = HTTP/otherhost@$realm
spnego-krb-keytab-file = $tmp/otherhost.keytab
use-single-authentication-connection = false

[kq]
accept = all
generate = kq-user
CONF
# The registry: the test directory (slapd), alice with her principal name.
cat >"$tmp/users.ldif" <<LDIF
dn: uid=alice,o=example
changetype: modify
add: objectClass
objectClass: ksTestPrincipal
-
add: userPrincipalName
userPrincipalName: alice@TEST.EXAMPLE

LDIF
start_test_directory "$build" "$tmp" "$tmp/users.ldif" || exit 1
pids+=("$TEST_DIRECTORY_PID")
printf 'TEST:alice:ntlm-pw\n' >"$tmp/ntlm_users"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
for s in other.example:3:otherhost sess.example:4:sesshost; do
  IFS=: read -r name id host <<<"$s"
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site "$name" --id "$id" --host "$host" --forward "/app/,$app_port"
done
(
  . "$root/env.sh"
  export NTLM_USER_FILE=$tmp/ntlm_users
  "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
  echo $! >"$root/server.pid"
  for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
  "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
  echo $! >"$root/host.pid"
)
pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
  { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
to=(--resolve "localhost:$port:127.0.0.1" --resolve "otherhost:$port:127.0.0.1" --resolve "sesshost:$port:127.0.0.1")
get() {  # url [curl options...]: the status; headers in $tmp/head, body in $tmp/body, log in $tmp/log
  local url=$1; shift
  curl -s -v --max-time 10 "${to[@]}" -D "$tmp/head" -o "$tmp/body" -w '%{http_code}' "$@" "$url" 2>"$tmp/log"
}

# Without a ticket: the challenges side by side, and the connection closes.
check "no ticket: 401" 401 "$(get "http://localhost:$port/app/index.html")"
check "no ticket: Negotiate, NTLM and Basic challenges" 1 \
  "$(hdr WWW-authenticate | tr '|' '\n' | grep -c '^Negotiate$')$(hdr WWW-authenticate | grep -q NTLM || echo ' no NTLM')"
check "no ticket: Connection close" close "$(hdr Connection)"
check "no ticket: the host closes the connection" 1 "$(grep -ci 'closing connection' "$tmp/log" | sed 's/^[1-9][0-9]*$/1/')"
check "not base64: a fresh challenge" "401 Negotiate" \
  "$(get "http://localhost:$port/app/index.html" -H 'Authorization: Negotiate %%%not base64%%%') $(hdr WWW-authenticate | tr '|' '\n' | grep '^Negotiate$')"
grep -q 'QLBIC0903E' "$root/log/kswebgtw.out" "$root"/log/*.log 2>/dev/null &&
  check "not base64: message 0x35F02387" 1 1 || check "not base64: message 0x35F02387" 1 0

# kinit alice; curl --negotiate: alice, on each virtual host with its own key table.
echo "$alice_pw" | kinit "alice@$realm" >"$tmp/kinit.log" 2>&1 || { echo "kinit failed"; cat "$tmp/kinit.log"; }
check "ticket: 200 as alice" "200 alice" \
  "$(get "http://localhost:$port/app/index.html" --negotiate -u :) $(field kq_user)"
check "ticket: the application sees no Authorization" "" "$(field auth)"
check "other host, its own ticket: 200 as alice" "200 alice" \
  "$(get "http://otherhost:$port/app/index.html" --negotiate -u :) $(field kq_user)"
check "www refuses a ticket for the other host" 401 \
  "$(get "http://otherhost:$port/app/index.html" --negotiate -u : -H 'Host: localhost')"
check "other host refuses a ticket for www" 401 \
  "$(get "http://localhost:$port/app/index.html" --negotiate -u : -H 'Host: otherhost')"
kdestroy >/dev/null 2>&1

# NTLM: three legs on one kept-alive connection.
check "ntlm: 200 as alice" "200 alice" \
  "$(get "http://localhost:$port/app/index.html" --ntlm -u 'TEST\alice:ntlm-pw') $(field kq_user)"
# Her principal name is only in the directory (the registry file has none).
check "ntlm: alice found in the directory" 1 \
  "$(grep -c 'SRCH base="o=example" .*(uid=alice)' "$KS_TEST_SLAPD_LOG" | sed 's/^[1-9][0-9]*$/1/')"
check "ntlm: one connection for the three legs" 1 "$(grep -c '^\* Connected to' "$tmp/log")"
check "ntlm: the challenge kept the connection" 1 "$(grep -ci '^< Connection: keep-alive' "$tmp/log" | sed 's/^[1-9][0-9]*$/1/')"
check "ntlm: the application sees no Authorization" "" "$(field auth)"
check "ntlm: a wrong password gets a new first-leg challenge" "401 NTLM" \
  "$(get "http://localhost:$port/app/index.html" --ntlm -u 'TEST\alice:wrong') $(hdr WWW-authenticate | tr '|' '\n' | grep '^NTLM$')"

# Raw NTLM messages in Negotiate, both legs on one connection (other.example: Negotiate is its
# only login, so no other module's first-leg challenge closes the connection).
out=$(NTLM_USER_FILE=/dev/null "$build/tests/kswebgtw/negotiate_ntlm_client" "$port" otherhost \
  /app/index.html 'TEST\alice' ntlm-pw connection)
check "ntlm in negotiate: two legs on one connection, alice" "leg1 401 keep-alive|leg2 200|alice" \
  "$(echo "$out" | sed -n '1p' | tr -d '\r')|$(echo "$out" | sed -n '2p')|$(echo "$out" | sed -n 's/.*kq_user=\[\([^]]*\)\].*/\1/p')"

# The same in session mode (sess.example): the second leg on a new connection, the record
# carried by the cookie session of the scripted module.
out=$(NTLM_USER_FILE=/dev/null "$build/tests/kswebgtw/negotiate_ntlm_client" "$port" sesshost \
  /app/index.html 'TEST\alice' ntlm-pw session)
check "ntlm in negotiate, session mode: the second leg on a new connection, alice" "leg1 401|leg2 200|alice" \
  "$(echo "$out" | sed -n '1p' | tr -d '\r' | cut -d' ' -f1-2)|$(echo "$out" | sed -n '2p')|$(echo "$out" | sed -n 's/.*kq_user=\[\([^]]*\)\].*/\1/p')"
check "kswebgtw still serves" 1 "$(kill -0 "$(cat "$root/server.pid")" 2>/dev/null && echo 1)"

echo "failures: $failures"
[ "$failures" -eq 0 ]
