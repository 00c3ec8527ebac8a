#!/usr/bin/env bash
# kswebgtw behind the IIS module in the web-server stand-in, on the demonstration's plug-in
# root, with curl as the client: Basic logins and their sessions, a second protected site with
# cookie sessions, denials, an unprotected site, a restart
# of the server under a running plug-in, the watching parent restarting a killed server, a
# clean stop and starts that fail.
#   kswebgtw_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kswtest.$$
root=$(mktemp -d /tmp/kswebgtw_test.XXXXXX)
failures=0
server=-1 host=-1 watcher=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -KILL "$server" 2>/dev/null
  [ "$watcher" -gt 0 ] && kill -TERM "$watcher" 2>/dev/null && wait "$watcher"
  if [ "$host" -gt 0 ]; then kill -TERM "$host" 2>/dev/null; ask / >/dev/null; wait "$host"; fi
  [ -n "${app:-}" ] && kill -TERM "$app" 2>/dev/null && wait "$app"
  rm -f /dev/shm/ksgtw.*":$channel:"*
  [ -n "${demo:-}" ] && kill -TERM "$demo" 2>/dev/null && wait "$demo"
  [ -n "${demo:-}" ] && rm -f /dev/shm/ksgtw.*":demo.$demo:"*
  rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # path [curl options...]: the status; head and body in $root/head, $root/body
  local path=$1; shift
  curl -s --max-time 10 -D "$root/head" -o "$root/body" -w '%{http_code}' "$@" "http://127.0.0.1:$port$path"
}
objects() { ls /dev/shm | grep -c ":$channel:"; }
semaphores() { ls /dev/shm | grep -c ":SEM:$channel:"; }
start_server() {  # returns once this start has reported that it serves
  local before
  before=$(grep -c "serving on $channel" "$root/log/kswebgtw.out" 2>/dev/null)
  "$build/programs/kswebgtw/kswebgtw" -foreground >>"$root/log/kswebgtw.out" 2>&1 &
  server=$!
  for _ in $(seq 50); do
    [ "$(grep -c "serving on $channel" "$root/log/kswebgtw.out")" -gt "${before:-0}" ] && return 0
    sleep 0.1
  done
  return 1
}
stop_server() {  # the exit status in $stopped
  kill -TERM "$server"; wait "$server"; stopped=$?; server=-1
}

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
# The Basic module also strips the browser's Authorization header from what the application
# gets and names the session in "VRWebGTW-BA-Session-ID": the stand-in's child request for a
# directory's index.html finds the session by it.
sed -i -e 's/^session = ba/&\npost-authzn = ba/' -e 's/^basic-auth-realm = Demo/&\nstrip-hdr = always/' \
  "$root/etc/kswebgtw.conf"
# The application behind www.example's /app/: nginx, whose page shows the Authorization and
# "VRWebGTW-BA-Session-ID" headers it got (through server-side includes, so the answer comes
# chunked); the stand-in forwards /app/ to it.
app_port=$("$src/scripts/free_port")
mkdir -p "$root/app/app"
printf 'auth=[<!--# echo var="http_authorization" default="" -->] id=[<!--# echo var="http_vrwebgtw_ba_session_id" default="" -->]\n' \
  >"$root/app/app/index.html"
chmod 755 "$root" "$root/app" "$root/app/app"
chmod 644 "$root/app/app/index.html"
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
    listen 127.0.0.1:$app_port;
    root $root/app;
    ssi on;
  }
}
NGINX
nginx -c "$root/app/nginx.conf" -g 'daemon off;' 2>"$root/app/start.err" &
app=$!
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
# The registry file is read again at every look-up (the cache checks below change it).
export KS_KSIRA_CHECK_SECONDS=0
# The plug-in gives up on a server that does not answer after 2 seconds (one that ended is
# seen sooner).
sed -i 's/^\[proxy-if\]/&\nwait-timeout = 2/' "$root/etc/kswebgtw.conf"
# A second protected site, forms.example: forms logins with the cookie sessions of the
# scripted module.
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = forms.example/' \
  -e 's/^\[modules\]/[forms.example]\nid = forms.example\nprotocols = both\nmodules = cookie-modules\n\n[cookie-modules]\nauthentication = forms\npre-authzn = forms\nsession = scripted\n\n&\nscripted = gtw-scripted-module\nforms = ksgtw-forms-module/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/forms|" "$root/etc/kswebgtw.conf"
# A third, ip.example: logins by the client address ("http-request" names 127.0.0.2 alice),
# one session per address, and an ACL that admits alice alone.
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = ip.example/' \
  -e 's/^\[modules\]/[ip.example]\nid = ip.example\nprotocols = both\nmodules = ip-modules\n\n[ip-modules]\nauthentication = ip\nsession = ip\n\n&\nip = ksgtw-ipaddr-module/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/ipaddr|" "$root/etc/kswebgtw.conf"
printf '\n[http-request]\ntable-file = %s\n' "$root/etc/address.table" >>"$root/etc/kswebgtw.conf"
echo "address alice 127.0.0.2" >"$root/etc/address.table"
printf '\n[acl:alice-only]\nuser:alice = Tr\nany-other = T\nunauthenticated = T\n\n[object:/KSWebGTW/ip.example]\nacl = alice-only\n' \
  >>"$root/etc/policy.conf"
for site in forms.example:3 ip.example:4; do
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site "${site%:*}" --id "${site#*:}" --host "${site%:*}"
done
start_server || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
host=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")

check "no credentials: challenge" 401 "$(ask /)"
check "the challenge names the realm" 1 "$(grep -c '^WWW-Authenticate: basic realm=Demo.$' "$root/head")"
check "alice reads the site" 200 "$(ask / -u alice:secret)"
check "the directory's index.html, through a child request" \
  "$(cat "$src/data/demo/plugin/www/index.html")" "$(cat "$root/body")"
check "no Set-Cookie" 0 "$(grep -ci '^Set-Cookie' "$root/head")"
# With alice locked in the registry a new login of hers is refused, while the header that
# logged her in finds its session in the cache.
sed -i 's/^\[user:alice\]/&\nlocked = yes/' "$root/etc/registry.conf"
ok=0 code=
for _ in $(seq 50); do code=$(ask / -u Alice:secret); grep -q QLBIC0446E "$root/body" && { ok=1; break; }; sleep 0.1; done
check "alice locked: a new login is refused" 1 "$ok"
check "  with the error page, sent with status 403" "403 1" "$code $(grep -c '<title>Request failed</title>' "$root/body")"
check "the same header again: 200 from the cache" 200 "$(ask / -u alice:secret)"
sed -i '/^locked = yes$/d' "$root/etc/registry.conf"
ok=0
for _ in $(seq 50); do ask / -u Alice:secret >/dev/null; grep -q Welcome "$root/body" && { ok=1; break; }; sleep 0.1; done
check "alice unlocked: logins again" 1 "$ok"
check "a wrong password: challenge again, with the failure's text" "401 1 1" \
  "$(ask / -u alice:wrong) $(grep -c '^WWW-Authenticate: basic realm=Demo.$' "$root/head") $(grep -c KQAAU0200W "$root/body")"
check "an empty password: the challenge without a text" "401 0" \
  "$(ask / -u alice:) $(grep -c KQAAU0 "$root/body")"
check "alice on /private/" 403 "$(ask /private/ -u alice:secret)"
check "  the denial's error page, with its code" "1 1" \
  "$(grep -c '<title>Request failed</title>' "$root/body") $(grep -c 'Error 0x35F02120' "$root/body")"
check "bob on /private/" 200 "$(ask /private/ -u bob:secret)"
check "a path climbing into /private/" 403 "$(ask /x/%2e%2e/private/ --path-as-is -u alice:secret)"
check "unprotected site: its own page" "200 1" \
  "$(ask / -H 'Host: open.example') $(grep -c 'The unprotected site' "$root/body")"
# It serves its own directory: the protected site's pages are not there.
check "unprotected site: no protected page" "404 0" \
  "$(ask /private/ -H 'Host: open.example') $(grep -c "Bob's page" "$root/body")"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
check "application: 200 through the forwarding handler" 200 "$(ask /app/index.html -u alice:secret)"
check "application: no Authorization, the session named" 1 \
  "$(grep -cE '^auth=\[\] id=\[[A-Za-z0-9+/=_-]{24}\]$' "$root/body")"

ask / -H 'Host: forms.example' >/dev/null
check "cookie site: the login page" 1 "$(grep -c 'name="username"' "$root/body")"
check "cookie site: a GET of the login URI" 404 "$(ask /qvmslogin.form -H 'Host: forms.example')"
ask /qvmslogin.form -H 'Host: forms.example' -d 'username=alice&password=wrong' >/dev/null
check "cookie site: a wrong password: the page with the failure" 1 "$(grep -c '0x132120C8' "$root/body")"
ask /qvmslogin.form -H 'Host: forms.example' -d 'username=alice&password=secret' >/dev/null
cookie=$(sed -n 's/^Set-Cookie: \(GTWTESTSESSION=[^;]*\).*/\1/p' "$root/head" | tr -d '\r')
check "cookie site: a session cookie" 1 "$([ -n "$cookie" ] && echo 1)"
check "cookie site: the cookie alone" 200 "$(ask / -H 'Host: forms.example' -b "$cookie")"
check "address site: 127.0.0.2 is alice" 200 "$(ask / -H 'Host: ip.example' --interface 127.0.0.2)"
check "address site: 127.0.0.3 is refused" 1 \
  "$([ "$(ask / -H 'Host: ip.example' --interface 127.0.0.3)" != 200 ] && echo 1)"
sed -i 's/^\[user:alice\]/&\nlocked = yes/' "$root/etc/registry.conf"
ok=0
# (a header no earlier request sent: a new login)
for _ in $(seq 50); do ask / -u ALICE:secret >/dev/null; grep -q QLBIC0446E "$root/body" && { ok=1; break; }; sleep 0.1; done
check "address site: with alice locked the repeat comes from the cache" "1 200" \
  "$ok $(ask / -H 'Host: ip.example' --interface 127.0.0.2)"
sed -i '/^locked = yes$/d' "$root/etc/registry.conf"

gtw=$build/programs/kswebgtw/kswebgtw
"$gtw" -version >"$root/version.out" 2>&1
check "-version" "0 kswebgtw 7.0.0.1 (130130a)" "$? $(cat "$root/version.out")"
"$gtw" -status >"$root/status.out"
check "-status while it runs: 0 and its PID" "0 1" "$? $(grep -c "running on $channel (PID $server)" "$root/status.out")"
"$gtw" -foreground >"$root/second.out" 2>&1
check "a second server for the channel does not start (exit 2)" "2 1" "$? $(grep -c "PID $server already serves" "$root/second.out")"
check "the second server left the first one's objects" 200 "$(ask / -u alice:secret)"

# -upgrade: a current file stays as it is; an older one without the template beside it fails
# and is left as it was; with the template it is merged, records the current release and keeps
# the file as it was in kswebgtw.conf.bck.
conf=$root/etc/kswebgtw.conf
cp "$conf" "$root/conf.before"
"$gtw" -upgrade >"$root/upgrade.out" 2>&1
check "-upgrade of a current file: 0" "0 1 1" \
  "$? $(grep -c 'is current' "$root/upgrade.out") $(cmp -s "$conf" "$root/conf.before" && echo 1)"
sed -i 's/^version = 7.0.0.2/version = 7.0.0.1/' "$conf"
cp "$conf" "$root/conf.old"
"$gtw" -upgrade >"$root/upgrade.out" 2>&1
check "-upgrade of release 7.0.0.1 without the template: fails, file untouched" "1 1" \
  "$? $(cmp -s "$conf" "$root/conf.old" && grep -c "the upgrade of $conf failed" "$root/upgrade.out")"
cp "$src/data/kswebgtw/kswebgtw.conf.template" "$conf.template"
"$gtw" -upgrade >"$root/upgrade.out" 2>&1
check "-upgrade of release 7.0.0.1: merged, 7.0.0.2 recorded, the old file kept" "0 1 1" \
  "$? $(grep -c '^version = 7.0.0.2$' "$conf") $(cmp -s "$conf.bck" "$root/conf.old" && echo 1)"
cp "$root/conf.before" "$conf"
rm -f "$conf.template" "$conf.bck"

# A killed server leaves its objects; the next start takes them over and a stop then leaves
# only the registry again.
kill -KILL "$server"; wait "$server" 2>/dev/null; server=-1
"$gtw" -status >"$root/status.out"
check "-status after kill -9: 1" "1 1" "$? $(grep -c 'ended without stopping' "$root/status.out")"
check "kill -9 leaves the semaphores" 1 "$([ "$(semaphores)" -gt 0 ] && echo 1)"
sems=$(semaphores)
start_server || echo "FAIL start after kill -9"
check "the next start reclaims them" "1 $sems" \
  "$(grep -c 'objects are reclaimed' "$root/log/kswebgtw.out") $(semaphores)"
ok=0
for _ in $(seq 50); do ask / -H 'Host: forms.example' -b "$cookie" >/dev/null; grep -q 'name="username"' "$root/body" && { ok=1; break; }; sleep 0.1; done
check "after kill -9 and a start: the old session is gone, logins work" "1 200" "$ok $(ask / -u alice:secret)"

# A stop removes the workers' objects at once (the registry stays for the plug-in); the
# plug-in answers 503 until the server runs again, and an unprotected site serves throughout.
stop_server
check "SIGTERM: exit 0" 0 "$stopped"
check "only the semaphore-set registry left" 2 "$(objects)"
check "server stopped: 503" 503 "$(ask / -u alice:secret)"
"$gtw" -status >/dev/null
check "-status after SIGTERM: 3" 3 $?
check "unprotected site while stopped" 200 "$(ask / -H 'Host: open.example')"
start_server || echo "FAIL restart"
ok=0
for _ in $(seq 50); do [ "$(ask / -u alice:secret)" = 200 ] && { ok=1; break; }; sleep 0.1; done
check "after the restart: 200" 1 "$ok"
stop_server
check "SIGTERM again: exit 0" 0 "$stopped"

# Without -foreground kswebgtw watches a child server and restarts it when it dies.
"$build/programs/kswebgtw/kswebgtw" &
watcher=$!
child=""
for _ in $(seq 50); do child=$(pgrep -P "$watcher"); [ -n "$child" ] && ask / -u alice:secret >/dev/null && [ "$(ask / -u alice:secret)" = 200 ] && break; sleep 0.1; done
check "under the watcher: 200" 200 "$(ask / -u alice:secret)"
kill -KILL "$child"
ok=0
for _ in $(seq 100); do [ "$(ask / -u alice:secret)" = 200 ] && { ok=1; break; }; sleep 0.1; done
check "child killed: served again after the restart" 1 "$ok"
check "a new child" 1 "$([ -n "$(pgrep -P "$watcher")" ] && [ "$(pgrep -P "$watcher")" != "$child" ] && echo 1)"
# A child killed mid-exchange, before it could take the question (it was stopped): the
# plug-in sees the end at once and sends the question to the restarted child (200), or answers
# 503 when none serves within a second; either well inside its wait bound (2 s).
child=$(pgrep -P "$watcher")
kill -STOP "$child"
( start=$(date +%s%N); code=$(ask / -u alice:secret); echo "$code $(( ($(date +%s%N) - start) / 1000000 ))" >"$root/inflight" ) &
asker=$!
sleep 0.5
kill -KILL "$child"
wait "$asker"
read -r code ms <"$root/inflight"
check "child killed mid-exchange: 200 or 503" 1 "$([ "$code" = 200 ] || [ "$code" = 503 ] && echo 1)"
check "  within a second of the kill" 1 "$([ "$ms" -lt 1500 ] && echo 1)"
ok=0
for _ in $(seq 100); do [ "$(ask / -u alice:secret)" = 200 ] && { ok=1; break; }; sleep 0.1; done
check "  served again after the restart" 1 "$ok"
child=$(pgrep -P "$watcher")
kill -TERM "$watcher"; wait "$watcher"
check "watcher SIGTERM: exit 0" 0 $?
watcher=-1
check "watcher SIGTERM: the child has ended" 1 "$(kill -0 "$child" 2>/dev/null || echo 1)"
check "the child's note in the log" 1 "$([ "$(grep -c "serving on $channel" "$root/log/msg__kswebgtw.log")" -ge 2 ] && echo 1)"

# A host whose module library cannot be loaded ends the start with 3 (a later start may get
# past it), a declaration of kswebgtw.conf that is refused with 1.
cp "$root/etc/kswebgtw.conf" "$root/etc/kswebgtw.conf.good"
sed -i 's/^\[modules\]/[modules]\nbroken = no-such-module/; s/^authentication = ba/authentication = broken/' \
  "$root/etc/kswebgtw.conf"
"$build/programs/kswebgtw/kswebgtw" -foreground >"$root/bad.out" 2>&1
check "a host whose module library is not there ends the start: exit 3" 3 $?
# Two hosts of one ID with overlapping protocols: an ambiguous declaration stops the start.
cp "$root/etc/kswebgtw.conf.good" "$root/etc/kswebgtw.conf"
sed -i 's/^virtual-host = www.example/&\nvirtual-host = www2/; s/^\[modules\]/[www2]\nid = www.example\nprotocols = http\n\n&/' \
  "$root/etc/kswebgtw.conf"
"$build/programs/kswebgtw/kswebgtw" -foreground >"$root/bad.out" 2>&1
check "an ambiguous declaration ends the start: exit 1" 1 $?
check "QLBIC0300E" 1 "$(grep -c QLBIC0300E "$root/bad.out")"
"$build/programs/kswebgtw/kswebgtw" -bogus >"$root/usage.out" 2>&1
check "an unknown option: usage, exit 64" "64 1" "$? $(grep -c 'kswebgtw \[-foreground\]' "$root/usage.out")"

# The demonstration: Ctrl-C stops both processes and leaves no object of its channel.
# (A background job starts with SIGINT ignored; the demo gets it back as at a terminal.)
KS_BUILD_DIR=$build KS_DEMO_ROOT=$root/demo env --default-signal=INT \
  "$src/scripts/demo-plugin" >"$root/demo.out" 2>&1 &
demo=$!
for _ in $(seq 100); do grep -q "Press Ctrl-C" "$root/demo.out" && break; sleep 0.1; done
demo_port=$(awk '{print $2}' "$root/demo/log/standin.port")
check "demo: alice reads the site" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' -u alice:secret "http://127.0.0.1:$demo_port/")"
pids=$(sed -n 's/^kswebgtw (PID \([0-9]*\)) and the web-server stand-in (PID \([0-9]*\)).*/\1 \2/p' "$root/demo.out")
kill -INT "$demo"; wait "$demo"
left=0
for p in $pids; do kill -0 "$p" 2>/dev/null && left=$((left + 1)); done
check "demo: Ctrl-C stops both" "2 0" "$(echo "$pids" | wc -w) $left"
check "demo: no object of its channel left" 0 "$(ls /dev/shm | grep -c ":demo\.$demo:")"

[ "$failures" = 0 ] || { echo "--- kswebgtw output"; tail -20 "$root/log/kswebgtw.out"; tail -5 "$root/bad.out"; }
exit "$failures"
