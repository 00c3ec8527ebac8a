#!/usr/bin/env bash
# Password and token-card logins of the plug-in against a test directory (slapd with the
# password-policy overlay, through tests/fixtures' ks_slapd_run), kswebgtw behind the IIS module
# in the web-server stand-in, curl, oathtool and headless Chromium as the clients:
#   www.example    Basic, the resource credential from the directory towards the application
#   token.example  token-card logins (HOTP and TOTP cards in the directory), cookie sessions
#   forms.example  forms logins in a browser, the application seeing the posted credentials
#   supply.example Basic, the application getting the user's name with a configured password
# The application behind the forwarding handler (nginx) echoes the Authorization it receives.
#   kswebgtw_logins_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
root=$(mktemp -d /tmp/kswebgtw_logins.XXXXXX)
channel=kswlogins.$$
failures=0
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -f /dev/shm/ksgtw.*":$channel:"* /dev/shm/ksgtw.*":$channel.nopw:"*
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # host path [curl options...]: the status; head and body in $root/head, $root/body
  local host=$1 path=$2; shift 2
  curl -s --max-time 10 -D "$root/head" -o "$root/body" -w '%{http_code}' -H "Host: $host" "$@" \
    "http://127.0.0.1:$port$path"
}
free_port() { "$src/scripts/free_port"; }
binds() { grep -c "BIND dn=\"uid=$1,o=example\" method=" "$KS_TEST_SLAPD_LOG"; }
field() { sed -n "s/.*$1=\[\([^]]*\)\].*/\1/p" "$root/body"; }

. "$src/tests/kswebgtw/test_directory.sh"

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_KSIRA_CHECK_SECONDS=0 KS_KOBR_IS_REGISTRY=yes
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$root/rescred.key"
export KS_KSIRA_RESCRED_KEY_FILE=$root/rescred.key

# The directory: bob besides the fixture's users (alice, old with an expired password, held
# locked, all "secret"); alice's credential for the resource "backend"; the token cards, alice
# an HOTP card, bob a TOTP one (their seeds sealed as the registry keeps them).
alice_seed=3132333435363738393031323334353637383930
bob_seed=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$root/users.ldif" <<LDIF
dn: uid=bob,o=example
objectClass: inetOrgPerson
uid: bob
cn: Bob B
sn: B
userPassword: secret

dn: cn=r:backend,uid=alice,o=example
objectClass: applicationProcess
cn: r:backend
description: alice-app $(seal "$root/rescred.key" "$(hex 'vyq pw&1')")

dn: cn=token-card,uid=alice,o=example
objectClass: applicationProcess
cn: token-card
description: hotp sha1 6 0 $(seal "$root/rescred.key" "$alice_seed")

dn: cn=token-card,uid=bob,o=example
objectClass: applicationProcess
cn: token-card
description: totp sha1 6 30 $(seal "$root/rescred.key" "$bob_seed")

LDIF
start_test_directory "$build" "$root" "$root/users.ldif" || exit 1
pids+=("$TEST_DIRECTORY_PID")

# The application: one nginx page that shows the Authorization header it receives.
app_port=$(free_port)
mkdir -p "$root/app/app" "$root/app/private"
printf 'authorization=[<!--# echo var="http_authorization" encoding="none" default="" -->]\n' \
  >"$root/app/app/index.html"
cp "$root/app/app/index.html" "$root/app/private/index.html"
chmod 755 "$root" "$root/app" "$root/app/app" "$root/app/private"
chmod 644 "$root/app/app/index.html" "$root/app/private/index.html"
cat >"$root/app/nginx.conf" <<NGINX
worker_processes 1;
pid $root/app/nginx.pid;
error_log $root/app/error.log error;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $root/app;
  proxy_temp_path $root/app;
  fastcgi_temp_path $root/app;
  uwsgi_temp_path $root/app;
  scgi_temp_path $root/app;
  server {
    listen 127.0.0.1:$app_port; root $root/app; ssi on;
    location /private/ { access_log $root/app/private.log; }
  }
}
NGINX
nginx -c "$root/app/nginx.conf" -g 'daemon off;' 2>"$root/app/start.err" &
pids+=($!)

conf=$root/etc/kswebgtw.conf
# www.example: Basic (the demo's), the application gets alice's credential for "backend" in
# place of the browser's header; the session goes by its identifier to the web server's child
# requests (a directory's default document), which see that credential and not the browser's.
sed -i -e 's/^\[common-modules\]/[www-modules]\nauthentication = ba\nsession = ba\npost-authzn = ba\n\n&/' \
  -e 's/^\[www.example\]/&\nmodules = www-modules/' "$conf"
printf '\n[ba]\nstrip-hdr = always\nadd-hdr = vyq\nvyq-resource-name = backend\n' >>"$conf"
# token.example and forms.example: the token-card and forms modules with the cookie sessions
# of the scripted module.
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = token.example\nvirtual-host = forms.example/' \
  -e 's/^\[modules\]/[token.example]\nid = token.example\nprotocols = both\nmodules = token-modules\n\n[token-modules]\nauthentication = token\npre-authzn = token\nsession = scripted\n\n[forms.example]\nid = forms.example\nprotocols = both\nmodules = forms-modules\n\n[forms-modules]\nauthentication = forms\npre-authzn = forms\npost-authzn = forms\nsession = scripted\n\n&\nscripted = gtw-scripted-module\ntoken = ksgtw-token-module\nforms = ksgtw-forms-module/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/token,$build/webplugin/proxy/module/modules/forms|" \
  "$conf"
printf '\n[token-card]\nstate-file = %s\nhotp-window = 2\nhotp-resync-window = 20\n' \
  "$root/token.state" >>"$conf"
for site in www.example open.example; do
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward "$site" /app/ "$app_port"
done
for site in token.example:3 forms.example:4; do
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site "${site%:*}" --id "${site#*:}" --host "${site%:*}" \
    --forward "/app/,$app_port"
done
# supply.example: Basic, the application gets the user's name with the configured password
# ("add-hdr" "supply"); /private/ (bob's alone) goes to the application too.
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = supply.example/' \
  -e 's/^\[modules\]/[supply.example]\nid = supply.example\nprotocols = both\nmodules = supply-modules\n\n[supply-modules]\nauthentication = ba\nsession = ba\npost-authzn = basupply\n\n&\nbasupply = ksgtw-ba-module/' \
  "$conf"
printf '\n[basupply]\nstrip-hdr = always\nadd-hdr = supply\nsupply-password = app-pw\n' >>"$conf"
printf '\n[object:/KSWebGTW/supply.example/private]\nacl = private\n' >>"$root/etc/policy.conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site supply.example --id 5 --host supply.example \
  --forward "/app/,$app_port" --forward "/private/,$app_port"
# The browser's login page fills in alice's password and submits itself.
sed -i 's|</form>|&<script>document.forms[0].username.value="alice";document.forms[0].password.value="secret";document.forms[0].submit();</script>|' \
  "$root/nls/html/C/utf-8/login.html"

"$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
  { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done

# Basic against the directory: one bind per login, none for the cached session's repeat.
check "basic: no credentials, the challenge" 401 "$(ask www.example /)"
check "basic: alice reads the site" 200 "$(ask www.example / -u alice:secret)"
n=$(binds alice)
check "basic: alice's login bound once as alice" 1 "$n"
check "basic: the same header again" 200 "$(ask www.example / -u alice:secret)"
check "basic: the repeat made no new bind" "$n" "$(binds alice)"
check "basic: a wrong password, the challenge with the failure's text" "401 1" \
  "$(ask www.example / -u alice:wrong) $(grep -c KQAAU0200W "$root/body")"
n=$(binds alice)
check "basic: an empty password is challenged" 401 "$(ask www.example / -u alice:)"
check "basic: the empty password never reached the directory" "$n" "$(binds alice)"
check "basic: an expired password still authenticates" 200 "$(ask www.example / -u old:secret)"
check "basic: a locked account is refused" 0 "$(ask www.example / -u held:secret >/dev/null; grep -c Welcome "$root/body")"

# The application gets alice's credential for "backend" from the directory, not her own;
# the credential is fetched once per session.
searches() { grep -c 'SRCH .*r:backend' "$KS_TEST_SLAPD_LOG"; }
check "vyq: the application sees alice's resource credential" \
  "200 Basic $(printf 'alice-app:vyq pw&1' | base64)" \
  "$(ask www.example /app/index.html -u alice:secret) $(field authorization)"
n=$(searches)
check "vyq: again, the same credential" "200 Basic $(printf 'alice-app:vyq pw&1' | base64)" \
  "$(ask www.example /app/index.html -u alice:secret) $(field authorization)"
check "vyq: fetched once for the session" "$n" "$(searches)"

# "supply": the application sees the user's name with the configured password, never the
# browser's; a denied request reaches no application, so no header is supplied for it.
check "supply: bob's request carries the configured password" \
  "200 Basic $(printf 'bob:app-pw' | base64)" \
  "$(ask supply.example /private/index.html -u bob:secret) $(field authorization)"
check "supply: alice's too, on the application's pages" \
  "200 Basic $(printf 'alice:app-pw' | base64)" \
  "$(ask supply.example /app/index.html -u alice:secret) $(field authorization)"
for _ in $(seq 50); do [ -s "$root/app/private.log" ] && break; sleep 0.1; done
n=$(wc -l <"$root/app/private.log")
check "supply: alice is denied /private/" 403 "$(ask supply.example /private/index.html -u alice:secret)"
check "supply: again, from her cached session" 403 "$(ask supply.example /private/index.html -u alice:secret)"
check "supply: bob once more" 200 "$(ask supply.example /private/index.html -u bob:secret)"
for _ in $(seq 50); do [ "$(wc -l <"$root/app/private.log")" -gt "$n" ] && break; sleep 0.1; done
check "supply: the denied requests reached no application (only bob's did)" "$((n + 1))" \
  "$(wc -l <"$root/app/private.log")"
check "supply: the password is in no log" 0 "$(grep -rl 'app-pw' "$root/log" | wc -l)"

# Token cards: oathtool's passcodes log in; one beyond the look-ahead window asks for the
# next passcode (0x132120D1), which completes the login.
token_login() {  # user passcode: the status of the post, the jar in $root/jar.$1
  ask token.example /tokenlogin.form -c "$root/jar.$1" -b "$root/jar.$1" \
    --data-urlencode "tokenuser=$1" --data-urlencode "passcode=$2"
}
check "token: the login page" "200 1" \
  "$(ask token.example / -c "$root/jar.alice") $(grep -c 'name="passcode"' "$root/body")"
token_login alice "$(oathtool --hotp -c 0 "$alice_seed")" >/dev/null
check "token: alice's HOTP passcode logs her in" 200 "$(ask token.example / -b "$root/jar.alice")"
check "token: her session's page" 1 "$(grep -c Welcome "$root/body")"
token_login bob "$(oathtool --totp "$bob_seed")" >/dev/null
check "token: bob's TOTP passcode logs him in" "200 1" \
  "$(ask token.example / -b "$root/jar.bob") $(grep -c Welcome "$root/body")"
rm -f "$root/jar.alice"
ask token.example / -c "$root/jar.alice" >/dev/null
token_login alice "$(oathtool --hotp -c 8 "$alice_seed")" >/dev/null
check "token: beyond the window, the next-token page" "1 1" \
  "$(grep -c 'name="nexttoken"' "$root/body") $(grep -c '132120D1\|132120d1' "$root/body")"
ask token.example /nexttoken.form -c "$root/jar.alice" -b "$root/jar.alice" \
  --data-urlencode nexttokenname=alice \
  --data-urlencode "nexttoken=$(oathtool --hotp -c 9 "$alice_seed")" >/dev/null
check "token: the next passcode completes the login" "200 1" \
  "$(ask token.example / -b "$root/jar.alice") $(grep -c Welcome "$root/body")"
ask token.example / -c "$root/jar.carol" >/dev/null
ask token.example /tokenlogin.form -c "$root/jar.carol" -b "$root/jar.carol" \
  --data-urlencode tokenuser=bob --data-urlencode passcode=000000 >/dev/null
check "token: a wrong passcode logs nobody in" 0 \
  "$(ask token.example / -b "$root/jar.carol" >/dev/null; grep -c Welcome "$root/body")"

# Forms in a browser: the login page posts to the login URI, the original page comes back
# and the application sees the posted credentials as Basic.
chromium --headless --no-sandbox --disable-gpu --user-data-dir="$root/chromium" \
  --host-resolver-rules="MAP forms.example 127.0.0.1" \
  --dump-dom "http://forms.example:$port/app/index.html" >"$root/body" 2>"$root/chromium.err"
check "browser: the original page after the login, with alice's Basic credentials" \
  "Basic $(printf 'alice:secret' | base64)" "$(field authorization)"

# "supply" without "supply-password": the instance does not start (0x35F020DC), the log
# naming the missing key.
nopw=$root/nopw
"$src/scripts/demo-plugin-layout.sh" "$nopw" "$build" "$channel.nopw"
sed -i -e 's/^session = ba$/&\npost-authzn = basupply/' -e 's/^\[modules\]/&\nbasupply = ksgtw-ba-module/' \
  "$nopw/etc/kswebgtw.conf"
printf '\n[basupply]\nadd-hdr = supply\n' >>"$nopw/etc/kswebgtw.conf"
(
  . "$nopw/env.sh"
  timeout 30 "$build/programs/kswebgtw/kswebgtw" -foreground >"$nopw/log/kswebgtw.out" 2>&1
  echo $? >"$nopw/rc"
)
check "supply without supply-password: no start, 0x35F020DC" "1 1" \
  "$([ "$(cat "$nopw/rc")" != 0 ] && [ "$(cat "$nopw/rc")" != 124 ] && echo 1) $(grep -ci 'failed: 0x35f020dc' "$nopw/log/kswebgtw.out")"
check "supply without supply-password: the log names the key" 1 \
  "$(grep -c 'QLBIC0222E .*requires specification of the supply-password' "$nopw/log/kswebgtw.out")"

if [ "$failures" -ne 0 ]; then
  echo "--- kswebgtw"; tail -40 "$root/log/kswebgtw.out"
  echo "--- the directory's binds"; grep -E 'BIND|RESULT tag=97' "$KS_TEST_SLAPD_LOG" | tail -40
fi
echo "failures: $failures"
[ "$failures" -eq 0 ]
