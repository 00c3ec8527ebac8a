#!/usr/bin/env bash
# Forms single sign-on end to end: kswebgtw behind the IIS module in the web-server stand-in,
# alice signed on with Basic, the application's login pages behind the forwarding handler and
# her global sign-on credential in the test directory (slapd, through tests/fixtures'
# ks_slapd_run); headless Chromium and curl as the clients.
#   kswebgtw_fsso_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=ksfsso.$$
root=$(mktemp -d /tmp/kswebgtw_fsso.XXXXXX)
failures=0
server=-1 host=-1 app=-1 directory=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -TERM "$server" 2>/dev/null && wait "$server"
  [ "$host" -gt 0 ] && kill -TERM "$host" 2>/dev/null && { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; wait "$host"; }
  [ "$app" -gt 0 ] && kill -TERM "$app" 2>/dev/null && wait "$app"
  [ "$directory" -gt 0 ] && kill -TERM "$directory" 2>/dev/null && wait "$directory"
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # path [curl options...]: the status; head and body in $root/head, $root/body
  local path=$1; shift
  curl -s --max-time 10 -D "$root/head" -o "$root/body" -w '%{http_code}' -u alice:secret "$@" "http://127.0.0.1:$port$path"
}

. "$src/tests/kswebgtw/test_directory.sh"
"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
# The registry is the test directory (alice, "secret"); her credential for the back end is an
# entry below hers, its password sealed with the registry's key.
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$root/etc/rescred.key"
export KS_KSIRA_RESCRED_KEY_FILE=$root/etc/rescred.key KS_KOBR_IS_REGISTRY=yes KS_KSIRA_CHECK_SECONDS=0
cat >"$root/users.ldif" <<LDIF
dn: cn=r:backend,uid=alice,o=example
objectClass: applicationProcess
cn: r:backend
description: alice-app $(seal "$root/etc/rescred.key" "$(hex 'vyq pw&1')")

LDIF
start_test_directory "$build" "$root" "$root/users.ldif" || exit 1
directory=$TEST_DIRECTORY_PID
# The module on www.example: post-authorization and response interfaces, every .html page
# under /app/ a login page, the rules from the global sign-on store and a literal.
sed -i -e 's/^session = ba/&\npost-authzn = fsso\nresponse = fsso/' \
  -e 's/^\[modules\]/&\nfsso = ksgtw-fsso-module/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/fsso|" "$root/etc/kswebgtw.conf"
cat >>"$root/etc/kswebgtw.conf" <<'CONF'

[fsso]
login-page-stanza = app-login

[app-login]
login-page = /app/*.html*
login-form-action = *login.cgi*
vyq-resource = backend
argument-stanza = app-args

[app-args]
user = VYQ:username
pass = VYQ:password
lang = STRING:en
CONF
sed -i 's/^\[proxy-if\]/&\nwait-timeout = 2/' "$root/etc/kswebgtw.conf"
python3 "$src/tests/kswebgtw/fsso/app.py" "$root/app.port" &
app=$!
for _ in $(seq 50); do [ -s "$root/app.port" ] && break; sleep 0.1; done
app_port=$(cat "$root/app.port")
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"

"$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
server=$!
for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
host=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")

# In a browser: the login page is never shown, login.cgi gets the submitted form.
chromium --headless --no-sandbox --disable-gpu --user-data-dir="$root/chromium" \
  --dump-dom "http://alice:secret@127.0.0.1:$port/app/login.html" >"$root/dom" 2>"$root/chromium.err"
check "browser: lands on login.cgi with a POST" 1 "$(grep -c 'method=POST' "$root/dom")"
check "browser: the form's fields" \
  "body=csrf=tok-42&amp;go=Login&amp;user=alice-app&amp;pass=vyq+pw%261&amp;lang=en" \
  "$(grep '^body=' "$root/dom")"
check "browser: the login page's path as Referer" "referer=/app/login.html" "$(grep '^referer=' "$root/dom")"
check "browser: the form content type" "content-type=application/x-www-form-urlencoded" \
  "$(grep '^content-type=' "$root/dom")"

# With curl, redirect by redirect.
check "POST form: the redirect" 302 "$(ask /app/login.html)"
location=$(tr -d '\r' <"$root/head" | sed -n 's/^Location: //p')
check "POST form: to the action with the marker" 1 \
  "$(echo "$location" | grep -cE '^http://[^/]+/app/login\.cgi\?KSGTW-FSSO=[0-9a-f-]{36}$')"
check "POST form: the submission" 200 "$(ask "/${location#http://*/}")"
check "POST form: the echo" "method=POST query= body=csrf=tok-42&go=Login&user=alice-app&pass=vyq+pw%261&lang=en" \
  "$(head -3 "$root/body" | tr '\n' ' ' | sed 's/ $//')"
ask "/${location#http://*/}" >/dev/null
check "the marker once more: refused with 0x35F02035" 1 "$(grep -c 0x35F02035 "$root/body")"

ask /app/getlogin.html >/dev/null
location=$(tr -d '\r' <"$root/head" | sed -n 's/^Location: //p')
ask "/${location#http://*/}" >/dev/null
check "GET form: submitted as a query" "method=GET query=csrf=tok-42&go=Login&user=alice-app&pass=vyq+pw%261&lang=en" \
  "$(head -2 "$root/body" | tr '\n' ' ' | sed 's/ $//')"

ask /app/qlogin.html >/dev/null
location=$(tr -d '\r' <"$root/head" | sed -n 's/^Location: //p')
check "action with a query: the marker after '&'" 1 "$(echo "$location" | grep -c '/app/login\.cgi?from=sso&KSGTW-FSSO=')"
ask "/${location#http://*/}" >/dev/null
check "action with a query: completes, the action's query kept" "method=POST query=from=sso" \
  "$(head -2 "$root/body" | tr '\n' ' ' | sed 's/ $//')"

check "Text/HTML; charset=UTF-8: scanned" 302 "$(ask /app/ctype.html)"
ask "/$(tr -d '\r' <"$root/head" | sed -n 's/^Location: http:\/\/[^/]*\///p')" >/dev/null

check "a non-HTML page: unchanged" "200 1" "$(ask /app/json.html) $(grep -c 'name="csrf"' "$root/body")"
check "a 404: unchanged" "404 1" "$(ask /app/gone.html) $(grep -c 'not here' "$root/body")"
check "no matching form, chunked: unchanged, de-chunked" "200 1 0" \
  "$(ask /app/noform.html) $(grep -c 'other.cgi' "$root/body") $(grep -ci '^Transfer-Encoding' "$root/head")"
check "the login page's cookie reaches the browser" 1 "$(grep -c 'appsession=page-cookie-value' "$root/head")"
check "after the failures a request passes unchanged" "200 method=GET" "$(ask /app/login.cgi) $(head -1 "$root/body")"

check "no log line holds the page's text or a secret" 0 \
  "$(grep -c 'tok-42\|page-cookie-value\|vyq pw\|vyq+pw' "$root/log/kswebgtw.out" "$root"/log/* 2>/dev/null | awk -F: '{s+=$NF} END {print s+0}')"
check "the failures are logged" 1 "$(grep -c QLBIC1024W "$root/log/kswebgtw.out" | awk '{print ($1 > 0)}')"

[ "$failures" -eq 0 ]
