#!/usr/bin/env bash
# External authentication end to end: kswebgtw behind the IIS module in the web-server
# stand-in, the application (apache2 with mod_cgi, eai_lib.sh) behind the forwarding handler.
# The login application's trigger page answers with the authentication headers the test
# chooses; the echo page shows what it received and reflects the client's vr-eai-user-id.
# Sessions are kept per client address (the client-address module): each part of the test is
# a client of its own loopback address; curl with a cookie jar is the browser.
#   kswebgtw_eai_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kseai.$$
root=$(mktemp -d /tmp/kswebgtw_eai.XXXXXX)
failures=0
server=-1 host=-1 app=-1 server_b=-1 host_b=-1 port_b=0

cleanup() {
  [ "$server" -gt 0 ] && kill -TERM "$server" 2>/dev/null && wait "$server"
  [ "$server_b" -gt 0 ] && kill -TERM "$server_b" 2>/dev/null && wait "$server_b"
  [ "$host" -gt 0 ] && kill -TERM "$host" 2>/dev/null && { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; wait "$host"; }
  [ "$host_b" -gt 0 ] && kill -TERM "$host_b" 2>/dev/null && { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port_b/"; wait "$host_b"; }
  [ "$app" -gt 0 ] && kill -TERM "$app" 2>/dev/null && wait "$app"
  rm -f /dev/shm/ksgtw.*":$channel:"* /dev/shm/ksgtw.*":$channel.b:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
client=127.0.0.1  # the client's address: one session per address
ask() {  # path [curl options...]: the final status; head and body in $root/head, $root/body
  local path=$1; shift
  curl -s --max-time 10 -L --interface "$client" --connect-to "www.example:80:127.0.0.1:$port" -b "$root/jar" -c "$root/jar" \
    -D "$root/head" -o "$root/body" -w '%{http_code}' "$@" "http://www.example$path"
}
field() { sed -n "s/^$1=\[\(.*\)\]\$/\1/p" "$root/body"; }
trigger() { eai_trigger "$root/app" "$@"; }  # the trigger page's headers
logged() { cat "$root"/log/* 2>/dev/null | grep -c "$1"; }

. "$src/tests/kswebgtw/eai_lib.sh"
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$root/pac.keys
chmod 755 "$root"  # apache2's CGI user reads the application below it
eai_app_start "$root/app"; rc=$?
app=${eai_app_pid:--1}
[ "$rc" -eq 0 ] || exit 1
# Instance A hands the application the user's PAC ("kq-creds"); instance B has a root and a
# channel of its own, the same PAC key file.
eai_plugin_start "$root" "$eai_app_port" "$channel" kq-creds; rc=$?
server=${eai_server:--1} host=${eai_host:--1} port=${eai_port:-0}
[ "$rc" -eq 0 ] || exit 1
eai_server= eai_host= eai_port=
eai_plugin_start "$root/b" "$eai_app_port" "$channel.b"; rc=$?
server_b=${eai_server:--1} host_b=${eai_host:--1} port_b=${eai_port:-0}
[ "$rc" -eq 0 ] || exit 1

# A PAC of alice, as another instance under the same key file would make it.
pac=$("$build/tests/kswebgtw/eai_make_pac" alice)
[ -n "$pac" ] || { echo "no PAC"; exit 1; }

spoofs=0
# Spoofing: identity headers of a direct client log nobody in and never reach the
# application, also through a page that reflects them and names the trigger in its query.
for target in /app/open/echo.cgi "/app/open/echo.cgi?x=/app/eai/login" /app/eai/login.cgi; do
  for h in "vr-eai-user-id: admin" "vr-eai-pac: $pac"; do
    name=${h%%:*}
    trigger
    rm -f "$root/jar"
    client=127.0.1.$((++spoofs))
    ask "$target" -H "$h" >/dev/null
    check "spoof $name at $target: the application gets no such header" "||" \
      "$(field user-hdr)|$(field pac-hdr)|$(grep -ci "^$name:" "$root/head" | sed 's/^0$//')"
    ask /app/echo.cgi >/dev/null
    check "spoof $name at $target: nobody logged in (sent to the login)" "the login application" \
      "$(tail -1 "$root/body")"
  done
done

# GET: the login application reports alice at level 2; back to the page, as alice.
client=127.0.0.2
trigger "vr-eai-user-id: alice" "vr-eai-auth-level: 2"
rm -f "$root/jar"
check "GET login: back at the protected page" 200 "$(ask /app/secure/echo.cgi?a=b)"
check "GET login: the page's own request" "GET|a=b" "$(field method)|$(field query)"
check "GET login: the application's cookie" 1 "$(grep -cP '\tapp\tfrom-login$' "$root/jar")"
trigger
check "GET login: a level-2 page admits her" "200 GET" "$(ask /app/secure/echo.cgi) $(field method)"

# A POST before login arrives after login as a POST with its body.
client=127.0.0.3
trigger "vr-eai-user-id: alice"
rm -f "$root/jar"
ask /app/echo.cgi?q=1 --data 'a=1&b=two' -H 'Content-Type: application/x-www-form-urlencoded' >/dev/null
check "POST login: restored" "POST|application/x-www-form-urlencoded|a=1&b=two|q=1" \
  "$(field method)|$(field type)|$(field body)|$(field query)"

# A body over max-cached-http-body: only the URL comes back.
client=127.0.0.4
rm -f "$root/jar"
big=$(printf 'x%.0s' $(seq 100))
ask /app/echo.cgi?q=2 --data "a=$big" >/dev/null
check "POST too large: only the URL" "GET|q=2" "$(field method)|$(field query)"
check "POST too large: logged" 1 "$(logged QLBIC1115W)"

# A PAC in the trigger's response logs its user in; one byte changed, it is refused.
client=127.0.0.5
mid=$(( ${#pac} / 2 ))
c=${pac:$mid:1}; [ "$c" = A ] && r=B || r=A
trigger "vr-eai-pac: ${pac:0:$mid}$r${pac:$((mid + 1))}"
rm -f "$root/jar"
ask /app/echo.cgi >/dev/null
check "changed PAC: refused" 0 "$(grep -c '^method=' "$root/body")"
trigger "vr-eai-pac: $pac"
client=127.0.0.6
rm -f "$root/jar"
check "PAC: logged in" "200 GET" "$(ask /app/echo.cgi) $(field method)"

# A PAC that instance A made logs its user in at instance B; one byte changed, nobody.
client=127.0.0.7
trigger "vr-eai-user-id: alice"
rm -f "$root/jar"
ask /app/echo.cgi >/dev/null
creds=$(field creds)
check "A: the application gets alice's PAC" 1 "$(case "$creds" in 'Version=1, '?*) echo 1;; esac)"
pac_a=${creds#Version=1, }
mid=$(( ${#pac_a} / 2 ))
c=${pac_a:$mid:1}; [ "$c" = A ] && r=B || r=A
port_a=$port port=$port_b
trigger "vr-eai-pac: ${pac_a:0:$mid}$r${pac_a:$((mid + 1))}"
rm -f "$root/jar"
ask /app/echo.cgi >/dev/null
check "B: A's PAC with a byte changed is refused" 0 "$(grep -c '^method=' "$root/body")"
trigger "vr-eai-pac: $pac_a"
client=127.0.0.8
rm -f "$root/jar"
check "B: A's PAC logs alice in" "200 GET" "$(ask /app/echo.cgi) $(field method)"
port=$port_a

# Configured for three of its four kinds (no pre-authorization interface), the module fails
# the module manager's dependency check: the virtual host does not start.
kill -TERM "$server"; wait "$server"; server=-1
sed -i '/^pre-authzn = eai$/d' "$root/etc/kswebgtw.conf"
(. "$root/env.sh"; timeout 20 "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/deps.out" 2>&1)
rc=$?
check "three kinds: refused by the dependency check, once for each kind that lists it" "1 1 3" \
  "$([ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && echo 1) $(grep -c 'QLBIC1030E' "$root/log/deps.out") $(grep -c 'failed the previous dependency check' "$root/log/deps.out")"

echo "failures: $failures"
[ "$failures" -eq 0 ]
