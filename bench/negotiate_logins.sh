#!/usr/bin/env bash
# Negotiate logins: a temporary Kerberos realm, then KS_BENCH_LOGINS (default 20,000) logins of
# alice, each with a fresh Kerberos token made beforehand through GSSAPI (one set per server:
# a replay cache refuses a token's second use), sent over kept-alive connections to a page
# (1) through the web-server stand-in with the IIS module, kswebgtw and its Negotiate module,
# (2) in the same run, to apache2 with mod_auth_gssapi on the same key table. Prints logins
# per second of each and the ratio ours/apache2 (goal: at least 1.0).
#   KS_BENCH_DIR          build directory (default build-bench; configured when missing)
#   KS_BENCH_LOGINS       logins per server (default 20000; with KS_BENCH_SECONDS, 300 for
#                         each of its seconds)
#   KS_BENCH_CONNECTIONS  client connections (default 8)
#   KS_BENCH_CPU=1        also print the servers' CPU time per login (all their processes)
#   KS_BENCH_PERF=DIR     perf record -g kswebgtw and the stand-in host during the run into
#                         DIR/kswebgtw.data and DIR/host.data
#   KS_BENCH_WRAP=CMD     start kswebgtw under CMD; with callgrind the counts are zeroed
#                         before the logins and dumped after them (e.g. "valgrind
#                         --tool=callgrind --callgrind-out-file=/tmp/x/cg.%p"); with
#                         KS_BENCH_CONNECTIONS=1: valgrind keeps its lock while a thread
#                         waits for the replay cache's file lock that another thread holds
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
logins=${KS_BENCH_LOGINS:-20000}
[ -n "${KS_BENCH_LOGINS:-}" ] || [ -z "${KS_BENCH_SECONDS:-}" ] || logins=$((300 * KS_BENCH_SECONDS))
connections=${KS_BENCH_CONNECTIONS:-8}
for tool in /usr/sbin/kdb5_util /usr/sbin/krb5kdc kinit apache2; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/install-deps)"; exit 0; }
done
[ -e /usr/lib/apache2/modules/mod_auth_gssapi.so ] ||
  { echo "skipped: libapache2-mod-auth-gssapi is not installed (scripts/install-deps)"; exit 0; }
. "$src/bench/bench_build.sh"
bench_build "$build" kswebgtw iis-standin ksgtw-iis7 ksgtw-ba-module ksgtw-unauth-module \
  ksgtw-spnego-module gtw-scripted-module negotiate_client

tmp=$(mktemp -d /tmp/negotiate_bench.XXXXXX)
pids=()
perfs=()
channel=ksnegbench.$$
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { "$src/scripts/free_port"; }

. "$src/tests/kswebgtw/krb5_realm.sh"
start_test_realm "$tmp" localhost
# Both servers keep their replay caches here; apache2's children read as www-data.
mkdir -p "$tmp/rcache" && chmod 1777 "$tmp/rcache"
export KRB5RCACHEDIR=$tmp/rcache
chmod 755 "$tmp"
chmod 644 "$tmp/localhost.keytab" "$KRB5_CONFIG"

# kswebgtw: www.example logs in by Negotiate; sessions by cookie (the scripted module).
root=$tmp/root
"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
conf=$root/etc/kswebgtw.conf
sed -i -e 's/^\[modules\]/&\nneg = ksgtw-spnego-module\nscripted = gtw-scripted-module/' \
  -e 's/^authentication = ba$/authentication = neg, ba/' \
  -e 's/^session = ba$/session = ba, scripted/' \
  -e 's/^workers = 4$/workers = 16/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/spnego,$build/tests/modules|" "$conf"
printf '\n[neg]\nspnego-krb-service-name = HTTP/localhost@%s\nspnego-krb-keytab-file = %s\n' \
  "$realm" "$tmp/localhost.keytab" >>"$conf"
(
  . "$root/env.sh"
  ${KS_BENCH_WRAP:-} "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
  echo $! >"$root/server.pid"
  for _ in $(seq 300); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
  "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
  echo $! >"$root/host.pid"
)
pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
ours=$(awk '{print $2}' "$root/port")

# apache2 with mod_auth_gssapi on the same key table, the same page.
ap=$tmp/apache
mkdir -p "$ap/www"
cp "$root/www/index.html" "$ap/www/"
chmod -R a+rX "$ap"
apache_port=$(free_port)
mods=/usr/lib/apache2/modules
cat >"$ap/httpd.conf" <<APACHE
ServerRoot $ap
ServerName localhost
Listen 127.0.0.1:$apache_port
PidFile $ap/httpd.pid
ErrorLog $ap/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule auth_gssapi_module $mods/mod_auth_gssapi.so
KeepAlive On
MaxKeepAliveRequests 0
DocumentRoot $ap/www
<Location />
  AuthType GSSAPI
  AuthName "bench"
  GssapiCredStore keytab:$tmp/localhost.keytab
  GssapiAllowedMech krb5
  Require valid-user
</Location>
APACHE
apache2 -f "$ap/httpd.conf" -DFOREGROUND 2>"$ap/start.err" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$apache_port/" && break; sleep 0.1; done

# Both answer alice's ticket with the page, and refuse a request without one.
for p in "$ours" "$apache_port"; do
  got=$(curl -s -o /dev/null -w '%{http_code}' --resolve "localhost:$p:127.0.0.1" --negotiate -u : "http://localhost:$p/index.html" || true)
  none=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$p/index.html" || true)
  [ "$got $none" = "200 401" ] || {
    echo "port $p answers $got with a ticket, $none without"
    cat "$ap/start.err" "$ap/error.log" "$root/log/kswebgtw.out" 2>/dev/null | tail -20
    exit 1
  }
done
if [ -n "${KS_BENCH_PERF:-}" ]; then
  mkdir -p "$KS_BENCH_PERF"
  for who in kswebgtw:server host:host; do
    perf record -q -g --call-graph dwarf,16384 -F 499 -p "$(cat "$root/${who#*:}.pid")" \
      -o "$KS_BENCH_PERF/${who%%:*}.data" 2>/dev/null &
    perfs+=($!)
  done
fi
[ "${KS_BENCH_CPU:-}" = 1 ] &&
  export KS_BENCH_CPU_PIDS="$(cat "$root/server.pid"),$(cat "$root/host.pid");$(cat "$ap/httpd.pid")"
callgrind=
case ${KS_BENCH_WRAP:-} in *callgrind*) callgrind=$(cat "$root/server.pid") ;; esac
[ -z "$callgrind" ] || callgrind_control -z "$callgrind" >/dev/null
"$build/bench/negotiate_client" HTTP@localhost "$logins" "$connections" \
  "kswebgtw:$ours:/index.html" "apache2:$apache_port:/index.html"
[ -z "$callgrind" ] || callgrind_control -d "$callgrind" >/dev/null
for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p" || true; done
