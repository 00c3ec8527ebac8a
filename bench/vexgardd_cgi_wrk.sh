#!/usr/bin/env bash
# Throughput of a small CGI program run by vexgardd's local junction, side by side with
# apache2's mod_cgi running the same script in one run. Each server runs in turn on the same
# two pinned cores; wrk (-t2 -c20, keep-alive) runs on two other cores; the rounds alternate
# and the figures are the medians. Prints requests per second, p99 latency and the ratios
# ours/apache2 (goal: rps ratio at least 1).
#   KS_BENCH_DIR       build directory (default: build-bench, configured Release when new)
#   KS_BENCH_ROUNDS    rounds per server (default 3)
#   KS_BENCH_DURATION  wrk duration per round (default 10s, or KS_BENCH_SECONDS seconds)
#   KS_BENCH_SKIP_BUILD  set: use the build directory as it is
#   KS_BENCH_THREADS   vexgardd worker threads (default 64)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
rounds=${KS_BENCH_ROUNDS:-3}
duration=${KS_BENCH_DURATION:-${KS_BENCH_SECONDS:-10}s}
n=$(nproc)
[ "$n" -ge 4 ] || { echo "vexgardd_cgi_wrk: needs at least 4 cores" >&2; exit 1; }
cores=$((n - 4)),$((n - 3))
wrk_cores=$((n - 2)),$((n - 1))
. "$src/bench/bench_build.sh"
[ -n "${KS_BENCH_SKIP_BUILD:-}" ] || bench_build "$build" "${bench_layout_targets[@]}"
free_port() { "$src/scripts/free_port"; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
dir=$(mktemp -d /tmp/vexgardd-cgi.XXXXXX)
chmod 755 "$dir"
daemon= apache=
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  [ -n "$apache" ] && kill -TERM "$apache" 2>/dev/null && wait "$apache" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

script='#!/bin/sh
printf "Content-Type: text/plain\r\n\r\nhello from %s\n" "$REQUEST_METHOD"
'
# Ours: the demo layout, /cgi/ executable for everyone, "sh" scripts run by /bin/sh.
port=$(free_port)
"$src/scripts/vexgard_layout.sh" "$dir/vx" "$port" 0 "$build" >/dev/null
conf=$dir/vx/etc/vexgardd-default.conf
mkdir -p "$dir/vx/www-default/docs/cgi"
printf '%s' "$script" >"$dir/vx/www-default/docs/cgi/hello.sh"
sed -i -e "s/^worker-threads = .*/worker-threads = ${KS_BENCH_THREADS:-64}/" -e 's/^\[cgi-types\]$/[cgi-types]\nsh = cmd/' "$conf"
cat >>"$dir/vx/etc/ks-policy.conf" <<'POL'

[acl:bench-cgi]
any-other = Trx
unauthenticated = Trx

[object:/Vexgard/default-vexgardd/cgi]
acl = bench-cgi
POL

# apache2: prefork with mod_cgi, the same script.
aport=$(free_port)
mods=/usr/lib/apache2/modules
mkdir -p "$dir/ap/cgi" "$dir/ap/docs" "$dir/ap/logs"
printf '%s' "$script" >"$dir/ap/cgi/hello.sh"
chmod 755 "$dir/ap" "$dir/ap/cgi" "$dir/ap/cgi/hello.sh"
user_lines=""
[ "$(id -u)" = 0 ] && user_lines="User www-data
Group www-data"
cat >"$dir/ap/httpd.conf" <<CONF
ServerRoot $dir/ap
ServerName 127.0.0.1
Listen 127.0.0.1:$aport
PidFile $dir/ap/httpd.pid
ErrorLog $dir/ap/logs/error.log
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule cgi_module $mods/mod_cgi.so
$user_lines
StartServers 20
MinSpareServers 20
MaxRequestWorkers 64
KeepAlive On
MaxKeepAliveRequests 0
DocumentRoot $dir/ap/docs
ScriptAlias /cgi/ $dir/ap/cgi/
<Directory $dir/ap/cgi>
  Require all granted
</Directory>
CONF

load() {
  taskset -c "$wrk_cores" wrk -t2 -c20 -d"$duration" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 } /^ +99%/ { p99 = ms($2) } /Non-2xx/ { bad = $NF }
    END { printf "%s %s %s\n", rps, p99, bad ? bad : 0 }'
}
check_body() {
  local got
  got=$(curl -s "$1")
  [ "$got" = "hello from GET" ] || { echo "vexgardd_cgi_wrk: $1 answers '$got'" >&2; exit 1; }
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$dir/ours"; : >"$dir/theirs"
echo "vexgardd_cgi_wrk: servers on cores $cores, wrk on $wrk_cores, $rounds rounds of -t2 -c20 -d$duration"
for r in $(seq "$rounds"); do
  KS_INSTALL_ROOT=$dir/vx taskset -c "$cores" "$dir/vx/bin/vexgardd" -config "$conf" -foreground >"$dir/vx.out" 2>&1 &
  daemon=$!
  wait_port "$daemon" "$port" || { cat "$dir/vx.out" >&2; exit 1; }
  check_body "http://127.0.0.1:$port/cgi/hello.sh"
  read -r rps p99 bad < <(load "http://127.0.0.1:$port/cgi/hello.sh")
  kill -TERM "$daemon"; wait "$daemon" || true; daemon=
  echo "  round $r vexgardd: $rps requests/s, p99 $p99 ms, non-2xx $bad"
  echo "$rps $p99" >>"$dir/ours"
  # Its own session: apache2 signals its process group when it stops.
  setsid taskset -c "$cores" apache2 -f "$dir/ap/httpd.conf" -DFOREGROUND 2>"$dir/ap.out" &
  apache=$!
  wait_port "$apache" "$aport" || { cat "$dir/ap.out" "$dir/ap/logs/error.log" >&2; exit 1; }
  check_body "http://127.0.0.1:$aport/cgi/hello.sh"
  read -r rps p99 bad < <(load "http://127.0.0.1:$aport/cgi/hello.sh")
  kill -TERM "$apache"; wait "$apache" || true; apache=
  echo "  round $r apache2:  $rps requests/s, p99 $p99 ms, non-2xx $bad"
  echo "$rps $p99" >>"$dir/theirs"
done
ours_rps=$(cut -d' ' -f1 "$dir/ours" | median); ours_p99=$(cut -d' ' -f2 "$dir/ours" | median)
ap_rps=$(cut -d' ' -f1 "$dir/theirs" | median); ap_p99=$(cut -d' ' -f2 "$dir/theirs" | median)
echo "requests per second (median): vexgardd $ours_rps, apache2 $ap_rps"
echo "p99 latency (median): vexgardd $ours_p99 ms, apache2 $ap_p99 ms"
awk -v a="$ours_rps" -v b="$ap_rps" -v c="$ours_p99" -v d="$ap_p99" 'BEGIN {
  printf "ratio ours/apache2 requests per second: %.2f (goal: at least 1)\n", (b > 0 ? a / b : 0)
  printf "ratio ours/apache2 p99 latency: %.2f\n", (d > 0 ? c / d : 0) }'
