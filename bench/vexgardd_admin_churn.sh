#!/usr/bin/env bash
# Junction churn under load, side by side with nginx in one run. A back-end nginx (two workers)
# serves a 1 KB file; in front of it:
#   ours:  vexgardd with the TCP junction /bench, while ksadmin creates and deletes a second
#          junction /churn every 100 ms (alternately, through the administration service);
#   nginx: nginx as a reverse proxy (upstream keep-alive) to the same back end, while
#          `nginx -s reload` runs every 100 ms.
# wrk (-t2 -c50, keep-alive) measures each front quiet and under its churn; the rounds
# alternate (ours, nginx, ...) and the figures are the medians. Prints each front's rate under
# churn over its quiet rate, and the ratio of ours to nginx's (goal: at least 0.9).
#   KS_BENCH_DIR       build directory (default: build)
#   KS_BENCH_ROUNDS    rounds per front (default 3)
#   KS_BENCH_DURATION  wrk duration per measurement (default 10s, or KS_BENCH_SECONDS seconds)
#   KS_BENCH_KEEP      set: keep the scratch directory
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-$src/build}
case $build in /*) ;; *) build=$src/$build ;; esac
rounds=${KS_BENCH_ROUNDS:-3}
duration=${KS_BENCH_DURATION:-${KS_BENCH_SECONDS:-10}s}
. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" ksadmin || exit 1
. "$src/scripts/junction_peers.sh"
. "$src/scripts/layout_secrets.sh"
bench_work vexgardd_churn
root=$work

back=$(peer_free_port) port=$(peer_free_port) front=$(peer_free_port)
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$root/page.html"
peer_nginx_conf "$root/back" "$back" workers=2 log=off file="$root/page.html" html=on
peer_nginx_start "$root/back"
pids+=("$PEER_PID")
peer_wait_port "$PEER_PID" "$back" || { cat "$root/back/start.err"; exit 1; }

# Ours: the layout, the junction /app, sec_master with the password "secret".
"$src/scripts/vexgard_layout.sh" "$root/v" "$port" 0 "$build" >/dev/null
conf=$root/v/etc/vexgardd-default.conf
jct_file "$root/v/www-default/jct" /bench tcp "server=127.0.0.1:$back"
hash=$(registry_password_hash <(echo secret))
registry_password "$root/v/etc/ks-registry.conf" sec_master "$hash"
sed -i 's/^requests = yes/requests = no/' "$conf"
(umask 077 && printf 'secret\n' >"$root/pw")
KS_INSTALL_ROOT=$root/v "$root/v/bin/vexgardd" -config "$conf" -foreground >"$root/vexgardd.out" 2>&1 &
pids+=("$!")
peer_wait_port "$!" "$port" || { tail -30 "$root/vexgardd.out"; exit 1; }
ka() {
  KS_INSTALL_ROOT=$root/v "$build/programs/ksadmin/ksadmin" -u sec_master -P "$root/pw" \
    server task default-vexgardd-host "$1" >/dev/null 2>&1
}
ka "show /bench" || { echo "ksadmin does not reach vexgardd"; exit 1; }

# nginx in front: a reverse proxy with upstream keep-alive.
mkdir -p "$root/front/tmp"
cat >"$root/front/nginx.conf" <<CONF
worker_processes 2;
pid $root/front/nginx.pid;
error_log $root/front/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $root/front/tmp; proxy_temp_path $root/front/tmp;
  fastcgi_temp_path $root/front/tmp; uwsgi_temp_path $root/front/tmp; scgi_temp_path $root/front/tmp;
  upstream back { server 127.0.0.1:$back; keepalive 64; }
  server {
    listen 127.0.0.1:$front;
    location /app/ { proxy_pass http://back/; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
nginx -p "$root/front" -c "$root/front/nginx.conf" -g 'daemon off;' 2>>"$root/front/start.err" &
pids+=("$!")
peer_wait_port "$!" "$front" || { cat "$root/front/start.err"; exit 1; }

for url in "http://127.0.0.1:$port/bench/files/page.html" "http://127.0.0.1:$front/app/files/page.html"; do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 200 ] || { echo "no page at $url"; exit 1; }
done

rate() {  # url: requests per second
  wrk -t2 -c50 -d"$duration" "$1" 2>/dev/null | awk '/^Requests\/sec/ { print $2 }'
}
# Churn in the background until $root/stop appears.
churn_ours() {
  local i=0
  while [ ! -e "$root/stop" ]; do
    if [ $((i % 2)) = 0 ]; then ka "create -t tcp -h 127.0.0.1 -p $back /churn"; else ka "delete /churn"; fi
    i=$((i + 1))
    sleep 0.1
  done
  echo "$i" >"$root/churns"
}
churn_nginx() {
  local i=0
  while [ ! -e "$root/stop" ]; do
    nginx -p "$root/front" -c "$root/front/nginx.conf" -s reload 2>/dev/null
    i=$((i + 1))
    sleep 0.1
  done
  echo "$i" >"$root/churns"
}
under_churn() {  # url churn-function: requests per second while it runs
  rm -f "$root/stop"
  "$2" &
  local c=$!
  local r
  r=$(rate "$1")
  touch "$root/stop"
  wait "$c"
  echo "$r"
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ours_q=() ours_c=() nginx_q=() nginx_c=()
for r in $(seq "$rounds"); do
  ours_q+=("$(rate "http://127.0.0.1:$port/bench/files/page.html")")
  ours_c+=("$(under_churn "http://127.0.0.1:$port/bench/files/page.html" churn_ours)")
  echo "round $r ours: quiet ${ours_q[-1]}, churn ${ours_c[-1]} ($(cat "$root/churns") changes)"
  nginx_q+=("$(rate "http://127.0.0.1:$front/app/files/page.html")")
  nginx_c+=("$(under_churn "http://127.0.0.1:$front/app/files/page.html" churn_nginx)")
  echo "round $r nginx: quiet ${nginx_q[-1]}, churn ${nginx_c[-1]} ($(cat "$root/churns") reloads)"
done
oq=$(printf '%s\n' "${ours_q[@]}" | median) oc=$(printf '%s\n' "${ours_c[@]}" | median)
nq=$(printf '%s\n' "${nginx_q[@]}" | median) nc=$(printf '%s\n' "${nginx_c[@]}" | median)
python3 - "$oq" "$oc" "$nq" "$nc" <<'PY'
import sys
oq, oc, nq, nc = map(float, sys.argv[1:])
o, n = oc / oq, nc / nq
print(f"ours:  quiet {oq:.0f} req/s, under junction churn {oc:.0f} req/s, ratio {o:.3f}")
print(f"nginx: quiet {nq:.0f} req/s, under reload churn {nc:.0f} req/s, ratio {n:.3f}")
print(f"ours/nginx churn ratio: {o / n:.3f} (goal: at least 0.9)")
PY
