#!/usr/bin/env bash
# HTML rewriting through the daemon, side by side with nginx in one run: the 1 MB page of
# bench/vxdaemon_html_filter_bench (2,000 absolute links over 200 servers srvN.example:8080)
# served by a back-end nginx, fetched with wrk
# - through vexgardd: 200 TCP junctions /j0 ... /j199 to that back end, junction /jN naming the
#   server srvN.example:8080 as its virtual host, so the URL map holds the 200 server prefixes;
#   the page comes through /j0 and the advanced filter rewrites every link to /jN/...;
# - through nginx proxying the same back end with 200 sub_filter rules that replace the same
#   prefixes by the same /jN.
# Both answers are checked equal first. The front (ours or nginx, two workers) and the back end
# share the server cores; wrk (-t2, KS_BENCH_CONNS connections, keep-alive) runs on two others.
# Rounds alternate (ours, nginx, ...); prints MB/s of page text per round, the medians and the
# ratio ours/nginx (goal: at least 1.0), with the machine load before and after.
#   KS_BENCH_DIR          build directory (default: build-bench, configured Release when new)
#   KS_BENCH_ROUNDS       rounds per server (default 3)
#   KS_BENCH_CORES        server cores (default: the 4th and 3rd last)
#   KS_BENCH_WRK_CORES    wrk cores (default: the last two)
#   KS_BENCH_DURATION     wrk duration per round (default 10s, or KS_BENCH_SECONDS seconds)
#   KS_BENCH_CONNS        wrk connections (default 8)
#   KS_BENCH_ONLY         "ours" or "nginx": run one side only (profiling)
#   KS_BENCH_KEEP         set: keep the scratch directory
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
rounds=${KS_BENCH_ROUNDS:-3}
n=$(nproc)
if [ "$n" -lt 4 ]; then
  echo "vexgardd_rewrite_wrk: needs at least 4 cores (2 for the servers, 2 for wrk)" >&2
  exit 1
fi
cores=${KS_BENCH_CORES:-$((n - 4)),$((n - 3))}
wrk_cores=${KS_BENCH_WRK_CORES:-$((n - 2)),$((n - 1))}
duration=${KS_BENCH_DURATION:-${KS_BENCH_SECONDS:-10}s}
conns=${KS_BENCH_CONNS:-8}
only=${KS_BENCH_ONLY:-}
servers=200

# A build directory made before keeps its build type (printed with the figures).
. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" vxdaemon_html_filter_bench
build_type=$(bench_build_type "$build")

. "$src/scripts/junction_peers.sh"
dir=$(mktemp -d /tmp/vexgardd-rewrite.XXXXXX)
daemon=
front=
backend=
cleanup() {
  peer_stop "$daemon"
  peer_stop "$front"
  peer_stop "$backend"
  [ -n "${KS_BENCH_KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT

# The page, as the in-process benchmark makes it.
mkdir -p "$dir/backend"
page=$dir/page.html
"$build/bench/vxdaemon_html_filter_bench" --write-page "$page"
mb=$(stat -c %s "$page" | awk '{ printf "%.6f", $1 / 1048576 }')

# The back end: two workers on the server cores, the page as text/html.
bport=$(peer_free_port)
peer_nginx_conf "$dir/backend" "$bport" "file=$page" workers=2 log=off html=on
taskset -c "$cores" nginx -p "$dir/backend" -c "$dir/backend/nginx.conf" -g 'daemon off;' \
  2>"$dir/backend.out" &
backend=$!
peer_wait_port "$backend" "$bport" || { cat "$dir/backend.out" >&2; exit 1; }

# Ours: HTTP only, the 200 junctions, back-end connections kept as the embedded default keeps
# them.
port=$(peer_free_port)
"$src/scripts/vexgard_layout.sh" "$dir/vx" "$port" 0 "$build" >/dev/null
conf=$dir/vx/etc/vexgardd-default.conf
grep -q '^max-cached-persistent-connections = [1-9]' "$conf"
grep -q '^disable-advanced-filtering = no' "$conf"
for i in $(seq 0 $((servers - 1))); do
  jct_file "$dir/vx/www-default/jct" "/j$i" tcp "server=127.0.0.1:$bport,vhost=srv$i.example:8080"
done

# nginx: the plain reverse proxy to the same back end with the 200 rules.
nport=$(peer_free_port)
mkdir -p "$dir/ng"
chmod 755 "$dir" "$dir/ng"
{
  cat <<CONF
daemon off;
worker_processes 2;
error_log $dir/ng/error.log;
pid $dir/ng/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/ng; proxy_temp_path $dir/ng; fastcgi_temp_path $dir/ng;
  uwsgi_temp_path $dir/ng; scgi_temp_path $dir/ng;
  upstream backend { server 127.0.0.1:$bport; keepalive 64; }
  server {
    listen 127.0.0.1:$nport;
    location /j0/ {
      proxy_pass http://backend/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Accept-Encoding "";
      sub_filter_once off;
CONF
  for i in $(seq 0 $((servers - 1))); do
    echo "      sub_filter 'http://srv$i.example:8080' '/j$i';"
  done
  echo "    }"
  echo "  }"
  echo "}"
} >"$dir/ng/nginx.conf"

url_path=/j0/files/page.html
start_ours() {
  KS_INSTALL_ROOT=$dir/vx taskset -c "$cores" "$dir/vx/bin/vexgardd" -config "$conf" -foreground \
    >"$dir/vx.out" 2>&1 &
  daemon=$!
  peer_wait_port "$daemon" "$port" || { cat "$dir/vx.out" >&2; exit 1; }
}
stop_ours() { peer_stop "$daemon"; daemon=; }
start_nginx() {
  taskset -c "$cores" nginx -p "$dir/ng" -c "$dir/ng/nginx.conf" 2>"$dir/ng.out" &
  front=$!
  peer_wait_port "$front" "$nport" || { cat "$dir/ng.out" >&2; exit 1; }
}
stop_nginx() { peer_stop "$front"; front=; }

# Both answers first: the same rewritten page, every link rewritten.
start_ours
code=$(curl -s -o "$dir/ours.html" -w '%{http_code}' "http://127.0.0.1:$port$url_path")
stop_ours
start_nginx
curl -s -o "$dir/nginx.html" "http://127.0.0.1:$nport$url_path"
stop_nginx
if [ "$code" != 200 ] || ! cmp -s "$dir/ours.html" "$dir/nginx.html"; then
  echo "vexgardd_rewrite_wrk: the answers differ (ours $code, $(stat -c %s "$dir/ours.html") bytes;" \
    "nginx $(stat -c %s "$dir/nginx.html") bytes)" >&2
  cmp "$dir/ours.html" "$dir/nginx.html" >&2 || true
  exit 1
fi
if grep -q 'http://srv' "$dir/ours.html" || [ "$(grep -c 'href="/j[0-9]*/docs/' "$dir/ours.html")" -ne 2000 ]; then
  echo "vexgardd_rewrite_wrk: not every link is rewritten" >&2
  exit 1
fi

# One wrk run: prints "<MB/s> <requests/s> <non-2xx>".
load() {
  local out
  out=$(taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d"$duration" "$1")
  echo "$out" >>"$dir/wrk.out"
  echo "$out" | awk -v mb="$mb" '
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    END { printf "%.1f %s %s\n", rps * mb, rps, bad ? ", non-2xx " bad : "" }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "vexgardd_rewrite_wrk: $build_type build, $(stat -c %s "$page")-byte page, 2000 links over $servers servers;" \
  "servers on cores $cores, wrk on $wrk_cores, $rounds rounds of -t2 -c$conns -d$duration;" \
  "load: $(uptime | sed 's/.*load average: //')"
: >"$dir/ours"
: >"$dir/theirs"
for r in $(seq "$rounds"); do
  if [ "$only" != nginx ]; then
    start_ours
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$port$url_path" >/dev/null
    read -r rate rps bad < <(load "http://127.0.0.1:$port$url_path")
    stop_ours
    echo "  round $r vexgardd (advanced filter): $rate MB/s ($rps requests/s)$bad"
    echo "$rate" >>"$dir/ours"
  fi
  if [ "$only" != ours ]; then
    start_nginx
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "http://127.0.0.1:$nport$url_path" >/dev/null
    read -r rate rps bad < <(load "http://127.0.0.1:$nport$url_path")
    stop_nginx
    echo "  round $r nginx (sub_filter, $servers rules): $rate MB/s ($rps requests/s)$bad"
    echo "$rate" >>"$dir/theirs"
  fi
done
ours=$(median <"$dir/ours")
theirs=$(median <"$dir/theirs")
echo "MB/s (median): vexgardd ${ours:-0}, nginx ${theirs:-0}"
awk -v a="${ours:-0}" -v b="${theirs:-0}" \
  'BEGIN { printf "ratio ours/nginx: %.2f (goal: at least 1.0)\n", (b > 0 ? a / b : 0) }'
echo "load after: $(uptime | sed 's/.*load average: //')"
