#!/usr/bin/env bash
# Load on the plug-in form: wrk with 32 connections fetches a protected 1 KB page with Basic
# credentials (kswebgtw finds the session by the Authorization header) through the web-server
# stand-in and its IIS module, which asks kswebgtw over shared memory. In the same run, on the
# same pinned cores: nginx serving the page behind auth_request to a location of its own
# (answering 204 for those Authorization values, else 401: the in-process authorizer), nginx
# behind auth_request proxied over HTTP with upstream keep-alive to an authorizer process (a
# second nginx answering 204 for those Authorization values, else 401: how an
# external authorizer runs), and the stand-in alone (no module, one worker per server core:
# nothing waits in a module call). Prints requests/s, p99 and the
# CPU time per request (user + system of the server processes; ours: the stand-in with the
# module + kswebgtw; the external authorizer's: nginx + the authorizer) of each (medians of the
# rounds) and the ratios; then the CPU that kswebgtw and the stand-in use while idle. Goals: at
# least nginx with auth_request to an authorizer process (p99 no higher); at least 0.6 of the
# stand-in alone; idle under 1% of one core; the ratio to the in-process auth_request printed.
#   KS_BENCH_DIR           build directory (default build-bench; configured when missing)
#   KS_BENCH_CORES         cores of the servers (default 8-11; fewer cores: the first half)
#   KS_BENCH_CLIENT_CORES  cores of wrk (default 12-13; fewer cores: the second half)
#   KS_BENCH_WORKERS       kswebgtw's worker threads (default 32, one per connection)
#   KS_BENCH_STANDIN       the stand-in program (default the build directory's), for A/B runs
#                          against a copy of another tree's
#   KS_BENCH_STANDIN_THREADS  the stand-ins' worker threads (--threads; default: its own, four
#                          per core, with the module; one per server core alone)
#   KS_BENCH_SECONDS       seconds of one measurement (default 5)
#   KS_BENCH_ROUNDS        rounds, each measuring the servers in turn (default 3)
#   KS_BENCH_SESSIONS      sessions (default 1): that many users (u1, u2, ...), each logged in
#                          once; wrk sends their Authorization headers in turn, request by
#                          request (a session serves its requests one at a time)
#   KS_BENCH_NGINX_PLAIN   1: also nginx serving the page without auth_request (same nginx,
#                          a second server), the floor of the web server's own work
#   KS_BENCH_IDLE_SECONDS  seconds of the idle measurement (default 10, or KS_BENCH_SECONDS;
#                          0: none)
#   KS_BENCH_ONLY          only these of plugin nginx authz alone plain (space separated),
#                          for profiling one of them
#   KS_BENCH_SWITCHES      1: also the context switches (voluntary and involuntary) and CPU
#                          migrations per request of each server's processes, every thread
#                          (perf stat)
#   KS_BENCH_MPA           1: through a multiplexing proxy agent: u1 is the agent (Basic) and
#                          names the user kqu, member of 20 groups, in "kq-user"; users and
#                          groups in slapd (the directory is the registry: the groups go by
#                          their UUIDs); the identity-header module generates every identity
#                          header ("generate" all, "kq-groups" among them); the peers stay keyed
#                          on Authorization. Goal then: at least 0.9 of nginx with auth_request
#                          to an authorizer process
# bench-modes: basic dsess
#   KS_BENCH_MODE          "dsess": also a second plug-in instance whose sessions live in the
#                          session management server (ksksvd, scripts/ksksvd_start.sh,
#                          the distributed-session module), u1 logged in there once; wrk sends
#                          its session cookie, the session found in that instance's own cache;
#                          the authorizer process then also knows the cookie ("nginx + auth_request
#                          to authorizer, cookie"). One session only. Goals: at least 0.9 of the
#                          Basic sessions, at least 1.0 of nginx with auth_request to an
#                          authorizer keyed on the cookie
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
# Machines with fewer than 14 cores: the first half for the servers, the rest for wrk.
n=$(nproc)
if [ "$n" -ge 14 ]; then default_cores=8-11 default_client=12-13
elif [ "$n" -ge 2 ]; then default_cores=0-$((n / 2 - 1)) default_client=$((n / 2))-$((n - 1))
else default_cores=0 default_client=0
fi
cores=${KS_BENCH_CORES:-$default_cores}
client_cores=${KS_BENCH_CLIENT_CORES:-$default_client}
seconds=${KS_BENCH_SECONDS:-5}
rounds=${KS_BENCH_ROUNDS:-3}
ncores=$(taskset -c "$cores" nproc)

. "$src/bench/bench_build.sh"
bench_build "$build" kswebgtw iis-standin ksgtw-iis7 ksgtw-ba-module ksgtw-unauth-module \
  ksgtw-kq-headers-module ksgtw-dsess-module ks_slapd_run ksksvd
mode=${KS_BENCH_MODE:-basic}
case $mode in basic | dsess) ;; *) echo "plugin_load: KS_BENCH_MODE is basic or dsess" >&2; exit 1 ;; esac
[ "$mode" = basic ] || [ "${KS_BENCH_SESSIONS:-1}" = 1 ] ||
  { echo "plugin_load: the dsess mode measures one session" >&2; exit 1; }

root=$(mktemp -d /tmp/plugin_load.XXXXXX)
channel=bench.$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # The stand-ins' listeners wake at the next connection.
  for p in "${ports[@]:-}"; do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/" || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f /dev/shm/ksgtw.*":$channel:"* /dev/shm/ksgtw.*":$channel.dsess:"*
  rm -rf "$root"
}
ports=()
trap cleanup EXIT

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
# Enough worker buffers for every connection; the messages of each request stay out of the log.
sed -i "s/^workers = .*/workers = ${KS_BENCH_WORKERS:-32}/" "$root/etc/kswebgtw.conf"
head -c 1024 /dev/zero | tr '\0' 'x' >"$root/www/page.html"
free_port() { "$src/scripts/free_port"; }

# One registry user per session, password "secret" as the demo's.
sessions=${KS_BENCH_SESSIONS:-1}
hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
for i in $(seq "$sessions"); do
  printf '\n[user:u%d]\ndn = cn=u%d,o=example\nuuid = 11111111-2222-4333-8444-%012d\npassword = %s\n' \
    "$i" "$i" "$i" "$hash"
done >>"$root/etc/registry.conf"
authorization() { printf 'Basic %s' "$(printf 'u%d:secret' "$1" | base64 -w0)"; }
mpa_opts=()
if [ "${KS_BENCH_MPA:-0}" = 1 ]; then
  # www.example behind an agent: u1 may act as one; kqu is the user it names.
  sed -i -e 's/^\[www.example\]/&\nmpa-enabled = yes\nmpa-protected-object = \/KSWebGTW\/agents/' \
    -e 's/^authentication = ba$/authentication = ba, kq/' -e 's/^session = ba$/session = ba, kq\npost-authzn = kq/' \
    -e 's/^\[modules\]/&\nkq = ksgtw-kq-headers-module/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/kq-headers|" "$root/etc/kswebgtw.conf"
  printf '\n[kq]\naccept = kq-user\nuse-utf8 = yes\ngenerate = all\n' >>"$root/etc/kswebgtw.conf"
  # The directory: the users u1... (password "secret"; u1 is the agent), kqu and the 20
  # groups listing kqu.
  {
    for i in $(seq "$sessions"); do
      printf 'dn: uid=u%d,o=example\nobjectClass: inetOrgPerson\nuid: u%d\ncn: u%d\nsn: u%d\nuserPassword: secret\n\n' "$i" "$i" "$i" "$i"
    done
    printf 'dn: uid=kqu,o=example\nobjectClass: inetOrgPerson\nuid: kqu\ncn: kqu\nsn: kqu\n\n'
    for g in $(seq 20); do
      printf 'dn: cn=group%02d,o=example\nobjectClass: groupOfNames\ncn: group%02d\nmember: uid=kqu,o=example\n\n' "$g" "$g"
    done
  } >"$root/users.ldif"
  . "$src/tests/kswebgtw/test_directory.sh"
  start_test_directory "$build" "$root" "$root/users.ldif" >/dev/null || exit 1
  pids+=("$TEST_DIRECTORY_PID")
  export KS_KOBR_IS_REGISTRY=yes
  grep -q '^\[action-groups\]' "$root/etc/policy.conf" ||
    printf '\n[action-groups]\nKSWebGTW = p\n' >>"$root/etc/policy.conf"
  printf '\n[acl:agents]\nuser:u1 = Tr[KSWebGTW]p\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/agents]\nacl = agents\n' \
    >>"$root/etc/policy.conf"
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/etc/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$root/etc/pac.keys
  mpa_opts=(-H "kq-user: kqu")
fi
# The session cache holds every user with room to spare (its buckets fill unevenly).
sed -i "s/^max-entries = .*/max-entries = $((sessions * 4 + 1000))/" "$root/etc/kswebgtw.conf"
taskset -c "$cores" "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
pids+=($!)
gtw_pid=$!
for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
standin=${KS_BENCH_STANDIN:-$build/programs/iis-standin/iis-standin}
standin_opts=()
[ -n "${KS_BENCH_STANDIN_THREADS:-}" ] && standin_opts=(--threads "$KS_BENCH_STANDIN_THREADS")
# The stand-in alone runs one worker per server core: its default of four per core is there for
# workers that wait in module calls, and without a module none waits, so the extra workers only
# queue behind each other on the cores (a wake-up and switch per request, p99 of milliseconds).
alone_opts=(--threads "${KS_BENCH_STANDIN_THREADS:-$ncores}")
start_standin() {  # sites file [stand-in options]; the port in $port
  local sites=$1
  shift
  local opts=("$@")
  [ $# -gt 0 ] || opts=("${standin_opts[@]}")
  taskset -c "$cores" "$standin" "$sites" "${opts[@]}" >"$sites.port" 2>"$sites.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$sites.port" ] && break; sleep 0.1; done
  port=$(awk '{print $2}' "$sites.port")
  ports+=("$port")
}
start_standin "$root/etc/sites.xml"
plugin=$port
plugin_pid=${pids[-1]}
cp "$root/etc/sites.xml" "$root/etc/alone.xml"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/alone.xml" drop-modules
start_standin "$root/etc/alone.xml" "${alone_opts[@]}"
alone=$port
alone_pid=${pids[-1]}

# The distributed-session instance: its own plug-in root and stand-in, sessions in the peer.
dsess_cookie=
if [ "$mode" = dsess ]; then
  . "$src/scripts/ksksvd_start.sh"
  ksksvd_start "$root" "$build" || exit 1
  pids+=("$KSKSVD_PID")
  droot=$root/dsess
  "$src/scripts/demo-plugin-layout.sh" "$droot" "$build" "$channel.dsess"
  cp "$root/etc/registry.conf" "$droot/etc/"
  cp "$root/www/page.html" "$droot/www/"
  sed -i -e "s/^workers = .*/workers = ${KS_BENCH_WORKERS:-32}/" "$droot/etc/kswebgtw.conf"
  . "$src/scripts/dsess_plugin_conf.sh"
  dsess_plugin_conf "$droot/etc/kswebgtw.conf" "$build" bench-a "$root/seal.key" "$KSKSVD_PORT"
  [ -n "${KS_KSAUTHZN_PAC_KEY_FILE:-}" ] || {
    printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/etc/pac.keys"
    export KS_KSAUTHZN_PAC_KEY_FILE=$root/etc/pac.keys
  }
  (
    . "$droot/env.sh"
    taskset -c "$cores" "$build/programs/kswebgtw/kswebgtw" -foreground >"$droot/log/kswebgtw.out" 2>&1 &
    echo $! >"$droot/server.pid"
  )
  pids+=("$(cat "$droot/server.pid")")
  dsess_gtw_pid=${pids[-1]}
  for _ in $(seq 100); do grep -q "serving on $channel.dsess" "$droot/log/kswebgtw.out" && break; sleep 0.1; done
  grep -q "serving on $channel.dsess" "$droot/log/kswebgtw.out" ||
    { echo "dsess: kswebgtw did not start"; tail -5 "$droot/log/kswebgtw.out"; exit 1; }
  (. "$droot/env.sh"; start_standin "$droot/etc/sites.xml"; echo "$port ${pids[-1]}" >"$droot/standin")
  read -r dsess_port dsess_pid <"$droot/standin"
  pids+=("$dsess_pid")
  ports+=("$dsess_port")
  got=$(curl -s -o /dev/null -D "$root/dsess.head" -w '%{http_code}' -u u1:secret "http://127.0.0.1:$dsess_port/page.html")
  dsess_cookie=$(sed -n 's/^Set-Cookie: KS-DSESS=\([^;]*\).*/\1/Ip' "$root/dsess.head" | tr -d '\r' | head -1)
  [ "$got" = 200 ] && [ -n "$dsess_cookie" ] ||
    { echo "dsess: $got for the login"; tail -5 "$droot/log/kswebgtw.out"; exit 1; }
fi

# Every user logs in once before the load; the authorizers of nginx know the same values.
header=$(authorization 1)
cookie_opts=(-H "Authorization: $header" "${mpa_opts[@]}")
lua="local headers = {"
: >"$root/authorized.map"
for i in $(seq "$sessions"); do
  h=$(authorization "$i")
  got=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $h" "${mpa_opts[@]}" "http://127.0.0.1:$plugin/page.html")
  [ "$got" = 200 ] || { echo "u$i: $got for the login"; exit 1; }
  lua+="\"$h\", "
  printf '"%s" 1;\n' "$h" >>"$root/authorized.map"
done
if [ "$sessions" -gt 1 ]; then
  cat >"$root/headers.lua" <<LUA
$lua}
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, {["Authorization"] = headers[n % #headers + 1]})
end
LUA
  cookie_opts=(-s "$root/headers.lua")
fi
chmod 644 "$root/authorized.map"

ngx=$(free_port)
ngx_plain=$(free_port)
ngx_ext=$(free_port)
authz=$(free_port)
# The dsess mode: a second front and authorizer pair, keyed on the session cookie.
front_cookie= authz_cookie=
if [ "$mode" = dsess ]; then
  ngx_extc=$(free_port)
  authzc=$(free_port)
  printf '"KS-DSESS=%s" 1;\n' "$dsess_cookie" >"$root/cookies.map"
  chmod 644 "$root/cookies.map"
  front_cookie="upstream authorizer_cookie {
    server 127.0.0.1:$authzc;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$ngx_extc;
    root $root/www;
    location / { auth_request /authorize; }
    location = /authorize {
      internal;
      proxy_pass http://authorizer_cookie;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_pass_request_body off;
      proxy_set_header Content-Length \"\";
    }
  }"
  authz_cookie="map \$http_cookie \$cookie_known { default 0; include $root/cookies.map; }
  server {
    listen 127.0.0.1:$authzc;
    location / {
      if (\$cookie_known) { return 204; }
      return 401;
    }
  }"
fi
mkdir -p "$root/nginx" "$root/authz"
# nginx's workers run as another user: they read the pages only.
chmod 755 "$root" "$root/www"
chmod 644 "$root/www/page.html"
cat >"$root/nginx/nginx.conf" <<NGINX
worker_processes $ncores;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  map_hash_bucket_size 128;
  map_hash_max_size 65536;
  map \$http_authorization \$authorized { default 0; include $root/authorized.map; }
  client_body_temp_path $root/nginx;
  proxy_temp_path $root/nginx;
  fastcgi_temp_path $root/nginx;
  uwsgi_temp_path $root/nginx;
  scgi_temp_path $root/nginx;
  server {
    listen 127.0.0.1:$ngx;
    root $root/www;
    location / { auth_request /authorize; }
    location = /authorize {
      internal;
      if (\$authorized) { return 204; }
      return 401;
    }
  }
  server {
    listen 127.0.0.1:$ngx_plain;
    root $root/www;
  }
  upstream authorizer {
    server 127.0.0.1:$authz;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$ngx_ext;
    root $root/www;
    location / { auth_request /authorize; }
    location = /authorize {
      internal;
      proxy_pass http://authorizer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }
  }
  $front_cookie
}
NGINX
# The external authorizer: a second nginx, its own process, on the servers' cores.
cat >"$root/authz/nginx.conf" <<NGINX
worker_processes ${KS_BENCH_AUTHZ_WORKERS:-$ncores};
pid $root/authz/nginx.pid;
error_log $root/authz/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  map_hash_bucket_size 128;
  map_hash_max_size 65536;
  map \$http_authorization \$authorized { default 0; include $root/authorized.map; }
  client_body_temp_path $root/authz;
  proxy_temp_path $root/authz;
  fastcgi_temp_path $root/authz;
  uwsgi_temp_path $root/authz;
  scgi_temp_path $root/authz;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$authz;
    location / {
      if (\$authorized) { return 204; }
      return 401;
    }
  }
  $authz_cookie
}
NGINX
taskset -c "$cores" nginx -c "$root/authz/nginx.conf" -g 'daemon off;' 2>"$root/authz/start.err" &
pids+=($!)
authz_pid=$!
taskset -c "$cores" nginx -c "$root/nginx/nginx.conf" -g 'daemon off;' 2>"$root/nginx/start.err" &
pids+=($!)
nginx_pid=$!
for p in "$ngx" "$authz" ${authzc:-}; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
done

url() { echo "http://127.0.0.1:$1/page.html"; }
# Each must serve the page for the credentials and refuse it without.
for p in "$plugin" "$ngx" "$ngx_ext"; do
  got=$(curl -s -o "$root/got" -w '%{http_code}' -H "Authorization: $header" "${mpa_opts[@]}" "$(url "$p")")
  [ "$got" = 200 ] && cmp -s "$root/got" "$root/www/page.html" || { echo "port $p: $got for the credentials"; [ -n "${KS_BENCH_DEBUG:-}" ] && head -c 600 "$root/got"; exit 1; }
  got=$(curl -s -o /dev/null -w '%{http_code}' "$(url "$p")")
  [ "$got" = 401 ] || { echo "port $p: $got without the credentials"; exit 1; }
done
basic_opts=("${cookie_opts[@]}")
dsess_opts=(-H "Cookie: KS-DSESS=$dsess_cookie")
if [ "$mode" = dsess ]; then
  for p in "$dsess_port" "$ngx_extc"; do
    got=$(curl -s -o "$root/got" -w '%{http_code}' "${dsess_opts[@]}" "$(url "$p")")
    [ "$got" = 200 ] && cmp -s "$root/got" "$root/www/page.html" || { echo "port $p: $got for the cookie"; exit 1; }
    got=$(curl -s -o /dev/null -w '%{http_code}' "$(url "$p")")
    [ "$got" = 401 ] || { echo "port $p: $got without the cookie"; exit 1; }
  done
fi

# CPU time (user + system, clock ticks) of the processes and their children processes.
ticks() {
  local p all=()
  for p in "$@"; do all+=("$p"); all+=($(pgrep -P "$p" || true)); done
  for p in "${all[@]}"; do cat "/proc/$p/stat" 2>/dev/null; done |
    sed 's/.*) //' | awk '{t += $12 + $13} END {print t + 0}'
}
# Context switches (voluntary + involuntary) of the processes and their children, every thread
# (those started meanwhile too: a thread per connection), counted by perf over seconds.
count_switches() {  # file seconds pids...
  local f=$1 d=$2 p all=()
  shift 2
  for p in "$@"; do all+=("$p"); all+=($(pgrep -P "$p" || true)); done
  perf stat -x, -e context-switches,cpu-migrations -p "$(IFS=,; echo "${all[*]}")" -o "$f" -- sleep "$d" >/dev/null 2>&1
}
hz=$(getconf CLK_TCK)
measure() {  # port pids... -> "requests/s p99-ms cpu-ms-per-request..." (one per pid)
  local port=$1 p before=() sw=() out i
  shift
  for p in "$@"; do before+=("$(ticks "$p")"); done
  if [ "${KS_BENCH_SWITCHES:-0}" = 1 ]; then
    i=0
    for p in "$@"; do count_switches "$root/perf.$i" $((seconds + 1)) "$p" & sw+=($!); i=$((i + 1)); done
    sleep 0.2
  fi
  out=$(taskset -c "$client_cores" wrk -t2 -c32 -d"${seconds}s" --latency "${cookie_opts[@]}" "$(url "$port")")
  local cpu="" i=0
  for p in "$@"; do cpu+=" $(( $(ticks "$p") - before[i] ))"; i=$((i + 1)); done
  if [ "${KS_BENCH_SWITCHES:-0}" = 1 ]; then
    local d="" m="" n
    i=0
    for p in "$@"; do
      wait "${sw[i]}" || true
      d+=" $(awk -F, '/context-switches/ {print $1 + 0}' "$root/perf.$i")"
      m+=" $(awk -F, '/cpu-migrations/ {print $1 + 0}' "$root/perf.$i")"
      i=$((i + 1))
    done
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    awk -v d="$d" -v m="$m" -v n="${n:-0}" 'BEGIN {k = split(d, c, " "); split(m, g, " ")
      for (j = 1; j <= k; ++j) printf "%s%.2f", (j > 1 ? " + " : ""), n ? c[j] / n : 0
      printf " (migrations"; for (j = 1; j <= k; ++j) printf "%s%.2f", (j > 1 ? " + " : " "), n ? g[j] / n : 0
      printf ")\n"}' >>"$root/switches.$port"
  fi
  awk -v cpu="$cpu" -v hz="$hz" '/^Requests\/sec:/ {r=$2}
       /requests in/ {n=$1}
       $1=="99%" {v=$2; if (v ~ /us$/) v=v/1000; else if (v ~ /ms$/) v=v+0; else if (v ~ /s$/) v=v*1000; p=v}
       / Non-2xx/ {bad=$NF}
       END {if (bad) r=0; printf "%.0f %.3f", r, p
            k = split(cpu, c, " "); for (j = 1; j <= k; ++j) printf " %.4f", n ? c[j] * 1000 / hz / n : 0
            printf "\n"}' <<<"$out"
}
# Directory searches so far (the MPA mode's slapd log), to show what the load asks of it.
searches() { [ -n "${KS_TEST_SLAPD_LOG:-}" ] && grep -c ' SRCH ' "$KS_TEST_SLAPD_LOG" || echo 0; }
searches_before=$(searches); [ -n "${KS_BENCH_DEBUG:-}" ] && echo "searches before the load: $searches_before"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
names="plugin nginx authz alone"
[ "$mode" = dsess ] && names="plugin dsess authz authzc"
[ "${KS_BENCH_NGINX_PLAIN:-0}" = 1 ] && names+=" plain"
[ -n "${KS_BENCH_ONLY:-}" ] && names=$KS_BENCH_ONLY
declare -A rps p99 cpu
for name in $names; do rps[$name]=""; p99[$name]=""; cpu[$name]=""; done
cpu[gtw]=""
cpu[authz_side]=""
cpu[dgtw]=""
cpu[authzc_side]=""
for _ in $(seq "$rounds"); do
  for name in $names; do
    case $name in dsess | authzc) cookie_opts=("${dsess_opts[@]}") ;; *) cookie_opts=("${basic_opts[@]}") ;; esac
    case $name in
      plugin) read -r r l c g < <(measure "$plugin" "$plugin_pid" "$gtw_pid"); cpu[gtw]+="$g"$'\n' ;;
      dsess) read -r r l c g < <(measure "$dsess_port" "$dsess_pid" "$dsess_gtw_pid"); cpu[dgtw]+="$g"$'\n' ;;
      authzc) read -r r l c g < <(measure "$ngx_extc" "$nginx_pid" "$authz_pid"); cpu[authzc_side]+="$g"$'\n' ;;
      nginx) read -r r l c < <(measure "$ngx" "$nginx_pid") ;;
      authz) read -r r l c g < <(measure "$ngx_ext" "$nginx_pid" "$authz_pid"); cpu[authz_side]+="$g"$'\n' ;;
      alone) read -r r l c < <(measure "$alone" "$alone_pid") ;;
      plain) read -r r l c < <(measure "$ngx_plain" "$nginx_pid") ;;
    esac
    rps[$name]+="$r"$'\n'; p99[$name]+="$l"$'\n'; cpu[$name]+="$c"$'\n'
  done
done
[ "${KS_BENCH_MPA:-0}" = 1 ] && echo "through a multiplexing proxy agent: kq-user kqu (20 slapd groups), every identity header generated;" \
  "directory searches during the load: $(( $(searches) - searches_before ))"
[ "$mode" = dsess ] && echo "distributed session: u1's session cookie at a second instance keeping its sessions in ksksvd (found in its own cache)"
echo "plug-in form load: wrk 32 connections, 1 KB page with Basic credentials ($sessions session(s)), servers on cores $cores," \
  "wrk on $client_cores, ${seconds}s x $rounds rounds (medians); load: $(uptime | sed 's/.*load average: //')"
pgo=$(sed -n 's/^KS_PGO:STRING=//p' "$build/CMakeCache.txt")
lto=$(sed -n 's/^KS_LTO:BOOL=ON$/, link-time optimised/p' "$build/CMakeCache.txt")
echo "build: $build (Release${pgo:+, profile-guided: KS_PGO=$pgo}$lto; scripts/pgo-build builds the deployed kind)"
printf '  %-34s %12s %10s %16s\n' "" "requests/s" "p99 ms" "CPU ms/request"
for name in $names; do
  case $name in
    plugin) label="stand-in + IIS module + kswebgtw" ;;
    dsess) label="the same, distributed session" ;;
    authzc) label="nginx + auth_request, cookie" ;;
    nginx) label="nginx + auth_request in-process" ;;
    authz) label="nginx + auth_request to authorizer" ;;
    alone) label="stand-in alone" ;;
    plain) label="nginx, no auth_request" ;;
  esac
  c=$(printf '%s' "${cpu[$name]}" | median)
  [ "$name" = plugin ] && c="$c + $(printf '%s' "${cpu[gtw]}" | median)"
  [ "$name" = authz ] && c="$c + $(printf '%s' "${cpu[authz_side]}" | median)"
  [ "$name" = dsess ] && c="$c + $(printf '%s' "${cpu[dgtw]}" | median)"
  [ "$name" = authzc ] && c="$c + $(printf '%s' "${cpu[authzc_side]}" | median)"
  printf '  %-34s %12s %10s %16s\n' "$label" "$(printf '%s' "${rps[$name]}" | median)" \
    "$(printf '%s' "${p99[$name]}" | median)" "$c"
done
m() { printf '%s' "${rps[$1]:-}" | median; }
case " $names " in *" dsess "*)
  awk -v d="$(m dsess)" -v b="$(m plugin)" -v c="$(m authzc)" '
    function ratio(label, x, goal) { if (x > 0) printf "  ratio distributed/%-30s %.2f%s\n", label, d / x, goal }
    BEGIN {
      ratio("Basic sessions", b, " (goal >= 0.90)")
      ratio("nginx+auth_request to authorizer, cookie", c, " (goal >= 1.00)")
    }' ;;
esac
case " $names " in *" plugin "*)
  awk -v mpa="$([ "${KS_BENCH_MPA:-0}" = 1 ] && echo 1)" -v o="$(m plugin)" -v e="$(m authz)" -v n="$(m nginx)" -v a="$(m alone)" \
      -v ol="$(printf '%s' "${p99[plugin]}" | median)" -v el="$(printf '%s' "${p99[authz]:-}" | median)" '
    function ratio(label, d, goal) { if (d > 0) printf "  ratio ours/%-30s %.2f%s\n", label, o / d, goal }
    BEGIN {
      ratio("nginx+auth_request to authorizer", e, mpa ? " (goal through the agent >= 0.90)" : " (goal >= 1.00)")
      if (e > 0) printf "  p99 ours/nginx+auth_request to authorizer %.2f (goal <= 1.00)\n", (el > 0 ? ol / el : 0)
      ratio("nginx+auth_request in-process", n, " (aim >= 0.50)")
      ratio("stand-in alone", a, " (goal >= 0.60)")
    }' ;;
esac

if [ "${KS_BENCH_SWITCHES:-0}" = 1 ]; then
  echo "  context switches and CPU migrations per request (median by the first process; ours: stand-in + kswebgtw):"
  for name in $names; do
    case $name in
      plugin) p=$plugin ;; nginx) p=$ngx ;; authz) p=$ngx_ext ;; alone) p=$alone ;; plain) p=$ngx_plain ;;
    esac
    if [ -f "$root/switches.$p" ]; then
      printf '    %-8s %s\n' "$name" "$(sort -n "$root/switches.$p" | awk '{a[NR]=$0} END {print a[int((NR+1)/2)]}')"
    fi
  done
fi

# Idle: no requests; kswebgtw and the stand-in with its module together.
idle=${KS_BENCH_IDLE_SECONDS:-${KS_BENCH_SECONDS:-10}}
if [ "$idle" -gt 0 ]; then
  sleep 1
  before=$(ticks "$plugin_pid" "$gtw_pid")
  sleep "$idle"
  after=$(ticks "$plugin_pid" "$gtw_pid")
  awk -v t=$((after - before)) -v hz="$hz" -v s="$idle" \
    'BEGIN {printf "  idle %ds: kswebgtw + stand-in with the module use %.2f%% of one core (goal < 1%%)\n", s, t * 100 / hz / s}'
fi
