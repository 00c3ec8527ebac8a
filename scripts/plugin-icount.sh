#!/usr/bin/env bash
# Instructions per request of the plug-in form's steady path, counted (valgrind's callgrind),
# not timed: kswebgtw and the web-server stand-in with its IIS module each run under
# callgrind, one browser (curl) logs in and then fetches a protected 1 KB page with its Basic
# credentials (the session found by them) over one kept-alive connection, N times after a warm-up. The counts do not move with
# the machine's load, so two trees compare exactly even on a busy machine (what a count does
# not show: cache misses, lock hand-overs between cores, context switches).
#   scripts/plugin-icount.sh [N] [OUT]  N requests (default 1000); OUT: keep the callgrind files
#                                     as OUT.gtw.* and OUT.standin.* (default: a temporary
#                                     directory, removed)
#   KS_BENCH_DIR   build directory (default build-bench; configured when missing)
#   KS_ICOUNT_STANDIN  the stand-in program (default the build directory's), for A/B counts
#                  against a copy of another tree's
#   KS_ICOUNT_MPA  1: alice is a multiplexing proxy agent naming kqu (20 groups, in the
#                  registry file) in "kq-user"; the identity-header module generates every
#                  identity header, as bench/plugin_load.sh's KS_BENCH_MPA runs it
#   KS_ICOUNT_DSESS  1: the sessions live in the session management server (ksksvd,
#                  the distributed-session module), as bench/plugin_load.sh's dsess mode sets
#                  them up: alice logs in once by Basic, then the requests carry only her
#                  session cookie, the session found in kswebgtw's own cache
# Prints the instructions per request of both processes and of their request handling
# (kswebgtw: the request manager's handling of the question; the stand-in: the IIS module's
# OnBeginRequest, and that without its semaphore waits). callgrind_annotate --inclusive=yes --tree=calling on the kept files gives
# the breakdown (bench/README.md). A tool, not a benchmark: scripts/bench does not run it.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
n=${1:-1000}
command -v valgrind >/dev/null || { echo "valgrind is needed"; exit 1; }
[ -f "$build/build.ninja" ] ||
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON >/dev/null
cmake --build "$build" -j "${KS_JOBS:-4}" --target kswebgtw iis-standin ksgtw-iis7 \
  ksgtw-ba-module ksgtw-unauth-module ksgtw-kq-headers-module ksgtw-dsess-module ksksvd >/dev/null

root=$(mktemp -d /tmp/plugin_icount.XXXXXX)
out=${2:-$root/cg}
channel=icount.$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  [ -n "${port:-}" ] && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f /dev/shm/ksgtw.*":$channel:"*
  rm -rf "$root"
}
trap cleanup EXIT

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
sed -i "s/^workers = .*/workers = 4/" "$root/etc/kswebgtw.conf"
head -c 1024 /dev/zero | tr '\0' 'x' >"$root/www/page.html"
rm -f "$out".gtw.* "$out".standin.*
mpa=()
if [ "${KS_ICOUNT_MPA:-0}" = 1 ]; then
  sed -i -e 's/^\[www.example\]/&\nmpa-enabled = yes\nmpa-protected-object = \/KSWebGTW\/agents/' \
    -e 's/^authentication = ba$/authentication = ba, kq/' -e 's/^session = ba$/session = ba, kq\npost-authzn = kq/' \
    -e 's/^\[modules\]/&\nkq = ksgtw-kq-headers-module/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/kq-headers|" "$root/etc/kswebgtw.conf"
  printf '\n[kq]\naccept = kq-user\nuse-utf8 = yes\ngenerate = all\n' >>"$root/etc/kswebgtw.conf"
  {
    printf '\n[user:kqu]\ndn = cn=kqu,o=example\nuuid = 11111111-2222-4333-8444-999999999999\n'
    for g in $(seq 20); do printf 'group = group%02d\n' "$g"; done
    for g in $(seq 20); do printf '[group:group%02d]\ndn = cn=group%02d,o=example\n' "$g" "$g"; done
  } >>"$root/etc/registry.conf"
  grep -q '^\[action-groups\]' "$root/etc/policy.conf" ||
    printf '\n[action-groups]\nKSWebGTW = p\n' >>"$root/etc/policy.conf"
  printf '\n[acl:agents]\nuser:alice = Tr[KSWebGTW]p\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/agents]\nacl = agents\n' \
    >>"$root/etc/policy.conf"
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/etc/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$root/etc/pac.keys
  mpa=(-H "kq-user: kqu")
fi
# The requests' credentials: Basic, or (dsess) the session cookie once logged in.
creds=(-u alice:secret)
dsess=${KS_ICOUNT_DSESS:-0}
if [ "$dsess" = 1 ]; then
  . "$src/scripts/ksksvd_start.sh"
  ksksvd_start "$root" "$build" || exit 1
  pids+=("$KSKSVD_PID")
  . "$src/scripts/dsess_plugin_conf.sh"
  dsess_plugin_conf "$root/etc/kswebgtw.conf" "$build" icount-a "$root/seal.key" "$KSKSVD_PORT"
  [ -n "${KS_KSAUTHZN_PAC_KEY_FILE:-}" ] || {
    printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/etc/pac.keys"
    export KS_KSAUTHZN_PAC_KEY_FILE=$root/etc/pac.keys
  }
fi

valgrind --tool=callgrind --callgrind-out-file="$out.gtw.%p" \
  "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
pids+=($!)
gtw=$!
for _ in $(seq 600); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
valgrind --tool=callgrind --callgrind-out-file="$out.standin.%p" \
  "${KS_ICOUNT_STANDIN:-$build/programs/iis-standin/iis-standin}" "$root/etc/sites.xml" >"$root/port" 2>"$root/standin.err" &
pids+=($!)
standin=$!
for _ in $(seq 600); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")
# The session is found by the Authorization header (Basic), as the demo site keeps it, or
# (dsess) by the cookie set at the login.
login=$(curl -s -o /dev/null -D "$root/login.head" -w '%{http_code}' -u alice:secret "${mpa[@]}" \
  "http://127.0.0.1:$port/page.html")
[ "$login" = 200 ] || { echo "login: $login"; exit 1; }
if [ "$dsess" = 1 ]; then
  cookie=$(sed -n 's/^Set-Cookie: KS-DSESS=\([^;]*\).*/\1/Ip' "$root/login.head" | tr -d '\r' | head -1)
  [ -n "$cookie" ] || { echo "dsess: no session cookie at the login"; exit 1; }
  creds=(-H "Cookie: KS-DSESS=$cookie")
fi
# A refused identity is an error page with status 200: the page itself must come back.
curl -s -o "$root/got" "${creds[@]}" "${mpa[@]}" "http://127.0.0.1:$port/page.html"
cmp -s "$root/got" "$root/www/page.html" || { echo "not the page:"; head -c 400 "$root/got"; exit 1; }
urls() { for _ in $(seq "$1"); do echo "url = \"http://127.0.0.1:$port/page.html\""; echo 'output = "/dev/null"'; done; }
urls 200 >"$root/warm"
urls "$n" >"$root/urls"
curl -s "${creds[@]}" "${mpa[@]}" -K "$root/warm"
callgrind_control -z "$gtw" >/dev/null 2>&1
callgrind_control -z "$standin" >/dev/null 2>&1
codes=$(curl -s -w '%{http_code}\n' "${creds[@]}" "${mpa[@]}" -K "$root/urls" | sort | uniq -c | tr -s ' ')
[ "$codes" = " $n 200" ] || { echo "answers: $codes"; exit 1; }
callgrind_control -d "$gtw" >/dev/null 2>&1
callgrind_control -d "$standin" >/dev/null 2>&1
per() {  # file function -> instructions per request (inclusive)
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
    awk -v f="$2" -v n="$n" '!done && (index($0, f) || (f == "TOTALS" && /PROGRAM TOTALS/)) {
      gsub(",", "", $1); printf "%.0f", $1 / n; done = 1 }'
}
g=$(ls "$out".gtw.*.1) s=$(ls "$out".standin.*.1)
echo "instructions per request ($n requests, one session, one connection):"
echo "  kswebgtw                $(per "$g" TOTALS)  (request handling $(per "$g" 'GTWProxyIFRequestManager::handleRequest('))"
# The module's count holds its waits for a worker and an answer, whose watch loops count
# with the time they last: shown apart, so the rest compares exactly.
module=$(per "$s" 'GTWIIS7HttpModule::OnBeginRequest(') waits=$(per "$s" 'GTWWinSemSetManager::wait(')
echo "  stand-in + IIS module   $(per "$s" TOTALS)  (the module $module: $((module - waits)) without its waits)"
