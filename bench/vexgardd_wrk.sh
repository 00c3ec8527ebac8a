#!/usr/bin/env bash
# Throughput of vexgardd serving the 1 KB page, side by side with nginx in one run.
# Each server runs in turn on the same two pinned cores, with its request log on, and serves
# the same file; wrk (-t2 -c50 -d10s, keep-alive) runs on two other cores. The rounds
# alternate (ours, nginx, ours, ...) so that a change of machine load hits both; the figures
# are the medians of the rounds. Prints requests per second, p99 latency and the ratios
# ours/nginx (goal: rps ratio at least 1, p99 ratio at most 1).
# With KS_BENCH_MODE=session every request carries a session cookie: ours is asked for
# /private/page-1k.html with alice's cookie from a forms login made at the start of each round
# (a session look-up and an access decision per request), nginx for the same file behind a
# `map` of the Cookie header to an allowed flag (any other cookie gets 403).
# With KS_BENCH_MODE=missing every request names a file that is not there: ours answers 404
# with the page of its error template (38cf0428.html, macros filled) through the response pipe,
# nginx with the same template file as its `error_page`, both keep-alive.
# With KS_BENCH_MODE=junction the 1 KB file comes from a back-end nginx (two workers, on the
# servers' cores, started once) behind the TCP junction /app: ours gets alice's session cookie
# (look-up, decision, identity header "kq-user" per request, pooled back-end connections);
# beside it nginx as a plain reverse proxy to the same back end (upstream keep-alive, the
# identity header set), and nginx proxying after `auth_request` to an authorizer process (a
# second nginx through an upstream with keep-alive: 204 for that cookie, else 401). Prints both
# ratios (goal: at least 1 times each one's requests/s, p99 no higher than either).
# With KS_BENCH_MODE=dynurl the junction mode's request, with ours run twice in each round: on an
# empty dynamic-URL map and on a map of 10,000 entries that no request matches (literal
# beginnings under /app/ and elsewhere, wildcards after them), beside the plain nginx reverse
# proxy to the same back end. Prints the ratios of the mapped run to nginx (goal: at least 1)
# and to the empty map (goal: at least 0.9).
# With KS_BENCH_MODE=dsess the junction mode's request through instance B of a distributed pair
# (sessions in the session management server ksksvd): the
# cookie of a login at instance A (started once, off the measured cores), the session current
# in B's cache after its first request; ours run twice in each round, distributed and on the
# local cache (its own login), beside the plain nginx reverse proxy to the same back end.
# Prints the ratios of the distributed run to nginx (goal: at least 1) and to the local cache
# (goal: at least 0.9).
# With KS_BENCH_MODE=vyq the back-end nginx asks for Basic authorization (auth_basic) and ours
# is run twice in each round with alice's cookie: through the "supply" junction /sup (the user
# and [junction] basicauth-dummy-passwd, no store) and through the "use VYQ" junction /app
# (alice's stored credential for the resource "app" from the global sign-on store over the
# registry file, the credential cache on), beside nginx proxying to the same back end with a
# fixed Authorization header. Prints the ratios of the "use VYQ" run to nginx (goal: at least 1)
# and to the "supply" run (goal: at least 0.9).
# With KS_BENCH_MODE=gzip the junction mode's request for a 100 KB HTML page with
# "Accept-Encoding: gzip": ours compresses it ([compress-mime-types] text/html = 0:1), nginx as
# the plain reverse proxy with `gzip on` at the same level 1 (both deflate with zlib). Prints
# both gzip members' sizes.
# With KS_BENCH_MODE=failover the junction mode's request, with ours run twice in each round:
# with failover cookies on ([failover] failover-auth http, failover-update-cookie 0: every
# request carries alice's "KS-ID" beside her session cookie and gets it refreshed) and off,
# beside the plain nginx reverse proxy to the same back end. Prints the ratios of the run with
# failover cookies to nginx (goal: at least 1) and to the run without them (goal: at least 0.9).
# With KS_BENCH_MODE=cache the 1 KB page through a junction without identity headers, at 64
# connections: ours answers from the document cache ([content-cache] text/html), nginx from
# `proxy_cache`; both are checked to answer a second request from their cache.
# With KS_BENCH_MODE=https the file mode's page over HTTPS (TLS 1.3, keep-alive): ours on its
# HTTPS listener with the layout's certificate, nginx `listen ... ssl` with the same certificate
# and key (RSA 2048). KS_BENCH_MODE=https-handshake is the same with one request per connection
# ("Connection: close": a new handshake per request). KS_BENCH_MODE=https-junction is the
# junction mode over TLS on both sides: the client's HTTPS to the front, and the front's TLS to
# the back end (its nginx listening with a certificate of the layout's CA): ours through the SSL
# junction /app, nginx through `proxy_pass https://` (upstream keep-alive, session reuse).
# Run them at 50 and at 1,000 connections (KS_BENCH_CONNS).
# bench-modes: file session missing junction dynurl dsess vyq gzip cache failover https https-handshake https-junction
#   KS_BENCH_DIR          build directory (default: build-bench, configured Release when new)
#   KS_BENCH_ROUNDS       rounds per server (default 3)
#   KS_BENCH_CORES        server cores (default: the 4th and 3rd last)
#   KS_BENCH_WRK_CORES    wrk cores (default: the last two)
#   KS_BENCH_DURATION     wrk duration per round (default 10s, or KS_BENCH_SECONDS seconds)
#   KS_BENCH_PEER_REQUESTS  requests nginx serves on one connection (default: the shipped
#                         connection-request-limit that ours keeps; nginx's own default is 1000)
#   KS_BENCH_THREADS      vexgardd worker threads (default 300, the embedded default)
#   KS_BENCH_ONLY         "ours" or "nginx": run one side only (profiling)
#   KS_BENCH_KEEP         set: keep the scratch directory (logs, wrk output) for a look
#   KS_BENCH_MODE         "file" (default: the open page), "session" (alice's page by cookie),
#                         "missing" (a missing file: the 404 error page) or "junction" (the
#                         page of a back-end nginx through the junction /app, alice's cookie)
#                         or "dynurl" (the junction's page, ours with and without a
#                         10,000-entry dynamic-URL map), "dsess" (the junction's page
#                         through a distributed pair's instance B, and on the local cache),
#                         "vyq" (the back end's page through a "use VYQ" and a "supply"
#                         junction), "gzip" (a 100 KB page compressed by both), "cache"
#                         (cache hits at 64 connections) or "failover" (the junction's page
#                         with failover cookies refreshed on every request, and without),
#                         "https", "https-handshake" or "https-junction" (over TLS)
#   KS_BENCH_SWITCHES     set (with KS_BENCH_CPU): also switches and migrations per request
#                         the user / system share of the CPU and the server cores' idle share, on stderr
#   KS_BENCH_SYSCALLS     set (with KS_BENCH_CPU): also system calls per request by name (the
#                         two dozen a server makes on its road) and the wake-ups the server's
#                         threads make (perf stat of those tracepoints and sched_wakeup), on
#                         stderr
#   KS_BENCH_CONNS        wrk's connections (default 50, 64 in cache mode; at least 2)
#   KS_BENCH_VEXGARDD     the daemon to run instead of the build directory's (A/B pairs)
#   KS_BENCH_CPU          set: also CPU per request of each server (perf stat task-clock over
#                         5 s of each round / request log lines written in them)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
rounds=${KS_BENCH_ROUNDS:-3}
n=$(nproc)
if [ "$n" -lt 4 ]; then
  echo "vexgardd_wrk: needs at least 4 cores (2 for the server, 2 for wrk)" >&2
  exit 1
fi
cores=${KS_BENCH_CORES:-$((n - 4)),$((n - 3))}
wrk_cores=${KS_BENCH_WRK_CORES:-$((n - 2)),$((n - 1))}
duration=${KS_BENCH_DURATION:-${KS_BENCH_SECONDS:-10}s}
only=${KS_BENCH_ONLY:-}
cpu=${KS_BENCH_CPU:-}
mode=${KS_BENCH_MODE:-file}
case $mode in
  file | https | https-handshake) page=/page-1k.html ;;
  session) page=/private/page-1k.html ;;
  missing) page=/no-such-page.html ;;
  junction | dynurl | dsess | vyq | cache | failover | https-junction) page=/app/files/page-1k.html ;;
  gzip) page=/app/files/page-100k.html ;;
  *) echo "vexgardd_wrk: KS_BENCH_MODE is file, session, missing, junction, dynurl, dsess, vyq, gzip, cache, failover, https, https-handshake or https-junction" >&2; exit 1 ;;
esac
# The junction, dynurl, dsess, vyq, gzip, cache and failover modes share the back end and the
# fronts.
jct_mode=
case $mode in junction | dynurl | dsess | vyq | gzip | cache | failover | https-junction) jct_mode=1 ;; esac
# The HTTPS modes: the measured requests go to each server's TLS listener.
tls=
case $mode in https*) tls=1 ;; esac
# Connections of wrk.
conns=50
[ "$mode" != cache ] || conns=64
conns=${KS_BENCH_CONNS:-$conns}
# The page the back end serves.
page_file=$src/data/vexgardd/docs/page-1k.html
# wrk's extra arguments for the side being measured (the session cookie).
wrk_args=()
if [ -n "$cpu" ] && ! command -v perf >/dev/null; then
  echo "vexgardd_wrk: KS_BENCH_CPU needs perf (linux-perf)" >&2
  exit 1
fi

. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" ksksvd

free_port() {
  "$src/scripts/free_port"
}
wait_port() {
  local pid=$1 port=$2
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

dir=$(mktemp -d /tmp/vexgardd-wrk.XXXXXX)
daemon=
nginx=
backend=
authz=
dpeer=
daemon_a=
. "$src/scripts/junction_peers.sh"
cleanup() {
  [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  peer_stop "$daemon_a"
  peer_stop "$dpeer"
  [ -n "$nginx" ] && kill -TERM "$nginx" 2>/dev/null && wait "$nginx" 2>/dev/null
  peer_stop "$authz"
  peer_stop "$backend"
  # KS_BENCH_KEEP keeps the directory only: a server left running would hold the port, the
  # cores and any descriptor it inherited (a benchmark lock among them).
  [ -n "${KS_BENCH_KEEP:-}" ] && echo "vexgardd_wrk: kept $dir" >&2 || rm -rf "$dir"
}
trap cleanup EXIT

# Ours: the embedded default laid out under $dir/vx, HTTP only (and HTTPS in the HTTPS modes),
# keep-alive on.
port=$(free_port)
port_ours=$port
hport=0
[ -z "$tls" ] || hport=$(free_port)
KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$dir/vx" "$port" "$hport" "$build" >/dev/null
certs=$dir/vx/www-default/certs
# The HTTPS modes: alice logs in by the login form over HTTPS too (the layout takes Basic there).
if [ -n "$tls" ]; then
  sed -i 's/^forms-auth = http$/forms-auth = both/' "$dir/vx/etc/vexgardd-default.conf"
  grep -q '^forms-auth = both$' "$dir/vx/etc/vexgardd-default.conf"
fi
# Another daemon binary for an A/B pair (e.g. a copy of the tree before, run through a wrapper
# that sets LD_LIBRARY_PATH to a copy of its libraries).
[ -z "${KS_BENCH_VEXGARDD:-}" ] || ln -sf "$KS_BENCH_VEXGARDD" "$dir/vx/bin/vexgardd"
conf=$dir/vx/etc/vexgardd-default.conf
# The embedded default keeps up to 4,096 idle connections, more than wrk's 1,000. The layout's 16
# worker threads would all be busy under this load, and a list whose threads are all busy
# closes each connection after its response: take the embedded default's count.
grep -q '^max-idle-persistent-connections = [1-9]' "$conf"
sed -i -e "s/^worker-threads = .*/worker-threads = ${KS_BENCH_THREADS:-300}/" "$conf"
grep -q '^requests = yes' "$conf"
limit=$(sed -n 's/^connection-request-limit = //p' "$conf")
peer_limit=${KS_BENCH_PEER_REQUESTS:-$limit}
vx_log=$dir/vx/www-default/log/request.log

# Junction mode: the back end and its junction /app (the layout's policy gives it to alice).
bport=
# Vyq mode: the back end's users are alice's stored credential and the "supply" junction's
# user with the dummy password; alice's credential for "app" is in the registry file, sealed
# under a key of this run; the directory store on (its bind settings are not used by a
# registry file), the credential cache on.
backend_opts=()
ng_auth=
if [ "$mode" = vyq ]; then
  mkdir -p "$dir/backend"
  printf 'alice-app:%s\nalice:%s\n' "$(openssl passwd -apr1 'vyq-pw')" "$(openssl passwd -apr1 bench-dummy)" \
    >"$dir/backend/htpasswd"
  chmod 644 "$dir/backend/htpasswd"
  backend_opts=("basic=$dir/backend/htpasswd")
  od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$dir/rescred.key"
  export KS_KSIRA_RESCRED_KEY_FILE=$dir/rescred.key
  sealed=$(python3 - "$dir/rescred.key" vyq-pw <<'PY'
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(open(sys.argv[1]).read().strip())
iv = os.urandom(12)
print("enc:" + base64.b64encode(iv + AESGCM(key).encrypt(iv, sys.argv[2].encode(), None)).decode())
PY
)
  printf '\n[rescred:alice]\nr:app = alice-app %s\n' "$sealed" >>"$dir/vx/etc/ks-registry.conf"
  printf '[ldap]\nenabled = yes\n' >"$dir/vx/etc/ldap.conf"
  printf '\n[ldap]\nldap-server-config = %s\nbind-dn = cn=unused\nbind-pwd = unused\n' \
    "$dir/vx/etc/ldap.conf" >>"$conf"
  sed -i -e 's/^vyq-cache-enabled = .*/vyq-cache-enabled = yes/' \
    -e 's/^#\?basicauth-dummy-passwd = .*/basicauth-dummy-passwd = bench-dummy/' "$conf"
  grep -q '^vyq-cache-enabled = yes' "$conf"
  grep -q '^basicauth-dummy-passwd = bench-dummy' "$conf"
  ng_auth="proxy_set_header Authorization \"Basic $(printf 'alice-app:vyq-pw' | base64)\";"
fi
if [ -n "$jct_mode" ]; then
  bport=$(free_port)
  if [ "$mode" = gzip ]; then
    # About 100 KB of a page's text, HTML as nginx types it.
    page_file=$dir/page-100k.html
    python3 - "$page_file" <<'PY'
import sys
rows = "".join(f"<tr><td>{i}</td><td>item {i * 7919 % 10007}</td><td>a row of the page's table</td></tr>\n"
               for i in range(1500))
open(sys.argv[1], "w").write("<html><head><title>100 KB</title></head><body><table>\n" + rows + "</table></body></html>\n")
PY
  fi
  if [ "$mode" = https-junction ]; then
    # The back end's certificate from the layout's CA, which ours' key database trusts.
    peer_cert "$dir/pki" backend localhost "DNS:localhost,IP:127.0.0.1" serverAuth "$certs"
    backend_opts+=("ssl=$dir/pki/backend.pem:$dir/pki/backend-key.pem")
  fi
  peer_nginx_conf "$dir/backend" "$bport" "file=$page_file" workers=2 log=off \
    "${backend_opts[@]}"
  # text/html, and a last change two days ago: hours of freshness for a cache.
  sed -i 's/^  server {/  types { text\/html html; }\n  server {/' "$dir/backend/nginx.conf"
  touch -d '2 days ago' "$dir/backend/www/files/"*
  taskset -c "$cores" nginx -p "$dir/backend" -c "$dir/backend/nginx.conf" -g 'daemon off;' \
    2>"$dir/backend.out" &
  backend=$!
  wait_port "$backend" "$bport" || { cat "$dir/backend.out" >&2; exit 1; }
  if [ "$mode" = vyq ]; then
    jct_file "$dir/vx/www-default/jct" /app tcp "server=127.0.0.1:$bport" "basicauth=use VYQ" VYQTARGET=app
    jct_file "$dir/vx/www-default/jct" /sup tcp "server=127.0.0.1:$bport" basicauth=supply
  elif [ "$mode" = cache ]; then
    # A page made for no one in particular: no identity headers, so the cache may share it.
    jct_file "$dir/vx/www-default/jct" /app tcp "server=127.0.0.1:$bport"
    python3 - "$conf" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read().replace("[content-cache]\n", "[content-cache]\ntext/html = memory:10240\n", 1)
open(p, "w").write(s)
PY
    grep -q '^text/html = memory:10240' "$conf"
  elif [ "$mode" = https-junction ]; then
    jct_file "$dir/vx/www-default/jct" /app ssl "server=localhost:$bport" clientid=insert_pass_user
  else
    jct_file "$dir/vx/www-default/jct" /app tcp "server=127.0.0.1:$bport" clientid=insert_pass_user
  fi
  if [ "$mode" = gzip ]; then
    sed -i 's/^\* = -1:0$/text\/html = 0:1/' "$conf"
    grep -q '^text/html = 0:1$' "$conf"
  fi
  # The embedded default's back-end connection pool, as a new installation has it (nginx's
  # upstream keeps 64 idle connections).
  grep -q '^max-cached-persistent-connections = [1-9]' "$conf"
fi

# nginx: two workers, the same file, a request log with the same line as ours, and the
# same number of requests per connection as ours.
nport=$(free_port)
# The HTTPS modes: nginx's TLS listener beside its plain one (the checks use the plain one).
nsport=
ng_tls=
if [ -n "$tls" ]; then
  nsport=$(free_port)
  ng_tls="listen 127.0.0.1:$nsport ssl; ssl_certificate $certs/cert.pem; ssl_certificate_key $certs/key.pem; ssl_protocols TLSv1.3;"
fi
mkdir -p "$dir/ng/logs"
# nginx's workers run as an unprivileged user when it starts as root.
chmod 755 "$dir" "$dir/ng"
mkdir -p "$dir/ng/private"
cp "$src/data/vexgardd/docs/page-1k.html" "$dir/ng/"
cp "$src/data/vexgardd/docs/page-1k.html" "$dir/ng/private/"
# Missing mode: nginx's error page is our 404 template as it is.
mkdir -p "$dir/ng/errors"
cp "$src/data/vexgardd/errors/C/38cf0428.html" "$dir/ng/errors/"
# Session mode: a cookie of the same length as ours; nginx lets only its exact Cookie header in.
ng_cookie="KS-SESSION-ID=1_2_1_$(openssl rand -hex 24)"
cat > "$dir/ng/nginx.conf" <<CONF
daemon off;
worker_processes 2;
error_log $dir/ng/logs/error.log;
pid $dir/ng/nginx.pid;
events { worker_connections 4096; }
http {
  log_format common '\$remote_addr - \$remote_user \$time_local "\$request" \$status \$body_bytes_sent';
  access_log $dir/ng/logs/access.log common;
  keepalive_requests $peer_limit;
  client_body_temp_path $dir/ng; proxy_temp_path $dir/ng; fastcgi_temp_path $dir/ng;
  uwsgi_temp_path $dir/ng; scgi_temp_path $dir/ng;
  map_hash_bucket_size 128;
  map \$http_cookie \$ks_allowed { default 0; "$ng_cookie" 1; }
  server {
    listen 127.0.0.1:$nport; root $dir/ng;
    $ng_tls
    location /private/ { if (\$ks_allowed = 0) { return 403; } }
    error_page 404 /errors/38cf0428.html;
    location = /errors/38cf0428.html { internal; }
  }
}
CONF
if [ -n "$jct_mode" ]; then
  # The two nginx fronts of the same back end, one server each in one configuration: plain
  # reverse proxy on $nport, auth_request to the authorizer on $zport; the identity header set.
  zport=$(free_port)
  aport=$(free_port)
  # The plain front's extra lines in the gzip and cache modes.
  extra=
  [ "$mode" != gzip ] || extra="gzip on; gzip_comp_level 1; gzip_min_length 0; gzip_proxied any;"
  [ "$mode" != cache ] || extra="proxy_cache pc; proxy_cache_valid 200 1h; add_header X-Cache \$upstream_cache_status;"
  # The HTTPS junction mode: the measured front listens with TLS too, and speaks TLS to the
  # back end.
  ng_up=http://backend/
  [ "$mode" != https-junction ] || ng_up="https://backend/; proxy_ssl_session_reuse on"
  front() {  # port, extra location lines, extra listen lines
    cat <<SERVER
  server {
    listen 127.0.0.1:$1;
    ${3:-}
    location /app/ {
      $2
      proxy_pass $ng_up;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header kq-user alice;
      $ng_auth
    }
    location = /authorize {
      internal;
      proxy_pass http://authorizer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
    }
  }
SERVER
  }
  cat > "$dir/ng/nginx.conf" <<CONF
daemon off;
worker_processes 2;
error_log $dir/ng/logs/error.log;
pid $dir/ng/nginx.pid;
events { worker_connections 4096; }
http {
  log_format common '\$remote_addr - \$remote_user \$time_local "\$request" \$status \$body_bytes_sent';
  access_log $dir/ng/logs/access.log common;
  keepalive_requests $peer_limit;
  client_body_temp_path $dir/ng; proxy_temp_path $dir/ng; fastcgi_temp_path $dir/ng;
  uwsgi_temp_path $dir/ng; scgi_temp_path $dir/ng;
  upstream backend { server 127.0.0.1:$bport; keepalive 64; }
  upstream authorizer { server 127.0.0.1:$aport; keepalive 64; }
  proxy_cache_path $dir/ng/cache keys_zone=pc:10m;
$(front "$nport" "$extra" "$ng_tls")
$(front "$zport" "auth_request /authorize;")
}
CONF
  # The authorizer: its own nginx process (two workers), 204 for alice's cookie, else 401.
  mkdir -p "$dir/authz"
  cat > "$dir/authz/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $dir/authz/nginx.pid;
error_log $dir/authz/error.log error;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  map_hash_bucket_size 128;
  map \$http_cookie \$authorized { default 0; "$ng_cookie" 1; }
  client_body_temp_path $dir/authz; proxy_temp_path $dir/authz; fastcgi_temp_path $dir/authz;
  uwsgi_temp_path $dir/authz; scgi_temp_path $dir/authz;
  server {
    listen 127.0.0.1:$aport;
    location / {
      if (\$authorized) { return 204; }
      return 401;
    }
  }
}
CONF
fi
ng_log=$dir/ng/logs/access.log
ng_label=nginx
[ -z "$jct_mode" ] || ng_label="nginx reverse proxy"

# Dynurl mode: 10,000 entries, none matching a request of the run: half with literal
# beginnings under the junction's /app/ (the index must look past the shared prefix), half
# under other paths, each with a wildcard after its literal part. The first entry maps
# /app/item0/ to an object without an ACL, which lets a visitor in: the probe that the map is
# in force (without it a visitor of /app gets the login page).
dyn_file=$dir/vx/www-default/lib/dynurl.conf
dyn_map=
if [ "$mode" = dynurl ]; then
  awk 'BEGIN { for (i = 0; i < 10000; i++)
    if (i % 2 == 0) printf "/Vexgard/default-vexgardd/dyn/%d /app/item%d/*\n", i, i
    else printf "/Vexgard/default-vexgardd/dyn/%d /shop%d/run?id=*&step=*\n", i, i }' \
    >"$dir/dynurl.full"
  grep -q '^dynurl-map = lib/dynurl.conf$' "$conf"
fi
# Dynurl mode: a visitor's request of the probe path; the map's in force with "full".
check_dynurl() {
  local code
  code=$(curl -s -o "$dir/probe" -w '%{http_code}' "http://127.0.0.1:$port/app/item0/x")
  if [ "$dyn_map" = full ]; then
    if grep -q '<title>Login</title>' "$dir/probe"; then
      echo "vexgardd_wrk: the dynamic-URL map is not in force (the probe got the login page)" >&2
      exit 1
    fi
  elif ! grep -q '<title>Login</title>' "$dir/probe"; then
    echo "vexgardd_wrk: the probe answers $code without the login page on the empty map" >&2
    exit 1
  fi
}

# Dsess mode: the session management server, instance A (distributed, started once: the
# logins), and B's configuration with distributed sessions beside the local one ($conf).
ours_conf=$conf
dsess_run=
dsess_cookie=
if [ "$mode" = dsess ]; then
  . "$src/bench/dsess_conf.sh"
  start_ksksvd "$dir"
  dpeer=$KSKSVD_PID
  dsess_b_conf=$dir/vx/etc/vexgardd-dsess.conf
  cp "$conf" "$dsess_b_conf"
  write_dsess_conf "$dsess_b_conf" replica-b
  aport=$(free_port)
  KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$dir/vxa" "$aport" 0 "$build" >/dev/null
  write_dsess_conf "$dir/vxa/etc/vexgardd-default.conf" replica-a
  KS_INSTALL_ROOT=$dir/vxa "$dir/vxa/bin/vexgardd" -config "$dir/vxa/etc/vexgardd-default.conf" \
    -foreground >"$dir/vxa.out" 2>&1 &
  daemon_a=$!
  wait_port "$daemon_a" "$aport" || { cat "$dir/vxa.out" >&2; exit 1; }
  curl -s -o /dev/null -c "$dir/jar.a" -d 'username=alice&password=secret&login-form-type=pwd' \
    "http://127.0.0.1:$aport/qvmslogin.form"
  dsess_cookie=$(awk -F'\t' '$6 == "KS-SESSION-ID" { print $7 }' "$dir/jar.a" | tail -1)
  [ -n "$dsess_cookie" ] || { echo "vexgardd_wrk: no login at instance A" >&2; exit 1; }
fi

# Failover mode: the same instance with failover cookies, refreshed on every request (the
# activity stamp is what a refresh renews), under a random key of this run.
failover_run=
if [ "$mode" = failover ]; then
  . "$src/bench/failover_conf.sh"
  failover_conf=$dir/vx/etc/vexgardd-failover.conf
  write_failover_conf "$conf" "$failover_conf" "$dir/fo.key"
fi

start_ours() {
  ours_conf=$conf
  [ "$dsess_run" != dist ] || ours_conf=$dsess_b_conf
  [ "$failover_run" != on ] || ours_conf=$failover_conf
  if [ "$mode" = dynurl ]; then
    rm -f "$dyn_file"
    [ "$dyn_map" != full ] || cp "$dir/dynurl.full" "$dyn_file"
  fi
  KS_INSTALL_ROOT=$dir/vx taskset -c "$cores" "$dir/vx/bin/vexgardd" -config "$ours_conf" -foreground \
    >"$dir/vx.out" 2>&1 &
  daemon=$!
  wait_port "$daemon" "$port" || { cat "$dir/vx.out" >&2; exit 1; }
  wrk_args=()
  if [ "$dsess_run" = dist ]; then
    # A's session through B: the first request fetches it from the server, the rest find it
    # in B's cache.
    wrk_args=(-H "Cookie: KS-SESSION-ID=$dsess_cookie")
    check_junction "$port" "KS-SESSION-ID=$dsess_cookie" "A's cookie" 200
  elif [ "$mode" = session ] || [ -n "$jct_mode" ]; then
    # Sessions live in the daemon's memory: a forms login as alice in every round.
    rm -f "$dir/jar"
    # In the HTTPS modes over HTTPS: a session logged in over HTTP is not one of the TLS side.
    local login=http://127.0.0.1:$port
    [ -z "$tls" ] || login=https://localhost:$hport
    curl -s -o /dev/null -c "$dir/jar" --cacert "$certs/ca.pem" \
      -d 'username=alice&password=secret&login-form-type=pwd' "$login/qvmslogin.form"
    local value fo
    # The session cookie of the HTTPS side has its own name.
    local name=KS-SESSION-ID
    [ -z "$tls" ] || name=KS-SSL-SESSION-ID
    value=$(awk -F'\t' -v n="$name" '$6 == n { print $7 }' "$dir/jar" 2>/dev/null | tail -1)
    wrk_args=(-H "Cookie: $name=$value")
    if [ "$failover_run" = on ]; then
      # Alice's failover cookie goes with every request, and comes back refreshed.
      fo=$(awk -F'\t' '$6 == "KS-ID" { print $7 }' "$dir/jar" | tail -1)
      [ -n "$fo" ] || { echo "vexgardd_wrk: no failover cookie at the login" >&2; exit 1; }
      value="$value; KS-ID=$fo"
      wrk_args=(-H "Cookie: KS-SESSION-ID=$value")
      curl -s -o /dev/null -D "$dir/fo.heads" -H "Cookie: KS-SESSION-ID=$value" "http://127.0.0.1:$port$page"
      grep -qi '^set-cookie: KS-ID=' "$dir/fo.heads" ||
        { echo "vexgardd_wrk: the failover cookie is not refreshed on a request" >&2; exit 1; }
    fi
    if [ -n "$jct_mode" ]; then
      check_junction "$port" "$name=$value" "alice's cookie" 200
    else
      check_session "$port" "KS-SESSION-ID=$value" "alice's cookie"
    fi
  fi
  [ "$mode" != missing ] || check_missing "$port"
  [ "$mode" != dynurl ] || check_dynurl
  [ "$mode" != gzip ] || wrk_args+=(-H "Accept-Encoding: gzip")
}
# Missing mode: a 404 with the error page, on a connection that stays open.
check_missing() {
  local port=$1 out
  out=$(curl -s -o "$dir/missing" -o "$dir/missing" -w '%{http_code} %{num_connects}\n' \
    "http://127.0.0.1:$port$page" "http://127.0.0.1:$port$page" | tr -d '\n')
  if [ "$out" != "404 1404 0" ] || ! grep -q '<title>Not Found</title>' "$dir/missing"; then
    echo "vexgardd_wrk: $page answers '$out' on port $port, not two 404 error pages on one connection" >&2
    exit 1
  fi
}
# Session mode: the page comes with the cookie and not without it.
check_session() {
  local port=$1 cookie=$2 what=$3 with without
  with=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port$page")
  without=$(curl -s -o "$dir/without" -w '%{http_code}' "http://127.0.0.1:$port$page")
  if [ "$with" != 200 ] || { [ "$without" = 200 ] && ! grep -q '<title>Login</title>' "$dir/without"; }; then
    echo "vexgardd_wrk: $page answers $with with $what and $without without it" >&2
    exit 1
  fi
}
# Junction mode: the back end's page with the cookie; without it the login page (ours), the
# page (the plain proxy) or 401 (auth_request).
check_junction() {
  local port=$1 cookie=$2 what=$3 want_without=$4 with without base
  # Ours in the HTTPS modes: its session is one of the TLS side.
  base=http://127.0.0.1:$port
  [ -z "$tls" ] || [ "$port" != "$port_ours" ] || base=https://localhost:$hport
  with=$(curl -s -o "$dir/with" -w '%{http_code}' --cacert "$certs/ca.pem" -H "Cookie: $cookie" "$base$page")
  without=$(curl -s -o "$dir/without" -w '%{http_code}' --cacert "$certs/ca.pem" "$base$page")
  if [ "$with" != 200 ] || ! cmp -s "$dir/with" "$page_file" ||
     [ "$without" != "$want_without" ]; then
    echo "vexgardd_wrk: $page answers $with with $what and $without without it (not $want_without)" >&2
    exit 1
  fi
  [ "$port" != "$zport" ] || return 0
  local heads
  if [ "$mode" = gzip ]; then
    heads=$(curl -s -D - -o "$dir/gz" -H "Cookie: $cookie" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$page")
    if ! echo "$heads" | grep -qi '^content-encoding: gzip' || ! zcat "$dir/gz" | cmp -s - "$page_file"; then
      echo "vexgardd_wrk: $page on port $port is not gzip-encoded" >&2
      exit 1
    fi
    # The member's size: the same deflate parameters give the same bytes.
    if [ "$port" = "$nport" ]; then ng_gz=$(stat -c %s "$dir/gz"); else ours_gz=$(stat -c %s "$dir/gz"); fi
  fi
  if [ "$mode" = cache ]; then
    heads=$(curl -s -D - -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port$page")
    if ! echo "$heads" | grep -qiE '^(age: [0-9]|x-cache: HIT)'; then
      echo "vexgardd_wrk: $page on port $port is not answered from the cache" >&2
      exit 1
    fi
  fi
}
stop_ours() {
  kill -TERM "$daemon"
  wait "$daemon" || { echo "vexgardd exited with status $?" >&2; exit 1; }
  daemon=
}
start_nginx() {
  taskset -c "$cores" nginx -p "$dir/ng" -c "$dir/ng/nginx.conf" 2>"$dir/ng.out" &
  nginx=$!
  wait_port "$nginx" "$nport" || { cat "$dir/ng.out" >&2; exit 1; }
  wrk_args=()
  if [ -n "$jct_mode" ]; then
    # The same Cookie header as ours sends: alice's cookie of the authorizer's map.
    wrk_args=(-H "Cookie: $ng_cookie")
    check_junction "$nport" "$ng_cookie" "a cookie" 200
  fi
  if [ "$mode" = session ]; then
    wrk_args=(-H "Cookie: $ng_cookie")
    check_session "$nport" "$ng_cookie" "the mapped cookie"
  fi
  [ "$mode" != missing ] || check_missing "$nport"
  [ "$mode" != gzip ] || wrk_args+=(-H "Accept-Encoding: gzip")
}
stop_nginx() {
  kill -TERM "$nginx"
  wait "$nginx" || true
  nginx=
}
# Junction mode: the same nginx front with the authorizer beside it, measured on $zport.
start_authz() {
  taskset -c "$cores" nginx -p "$dir/authz" -c "$dir/authz/nginx.conf" 2>"$dir/authz.out" &
  authz=$!
  wait_port "$authz" "$aport" || { cat "$dir/authz.out" >&2; exit 1; }
  start_nginx
  check_junction "$zport" "$ng_cookie" "the authorized cookie" 401
}
stop_authz() {
  stop_nginx
  peer_stop "$authz"
  authz=
}

# Idle and all clock ticks of the server cores, summed: "<idle> <all>".
cores_ticks() {
  local c re
  re="^cpu(${cores//,/|}) "
  grep -E "$re" /proc/stat | awk '{ for (i = 2; i <= NF; i++) t += $i; idle += $5 + $6 }
    END { print idle, t }'
}

# User and system clock ticks of the processes (comma list), summed: "<user> <system>".
proc_ticks() {
  local p u=0 k=0 f
  for p in ${1//,/ }; do
    f=$(cut -d')' -f2 "/proc/$p/stat" 2>/dev/null) || continue
    set -- $f
    u=$((u + ${12})) k=$((k + ${13}))
  done
  echo "$u $k"
}

# Microseconds of CPU per request of the processes (comma list) while wrk runs: their
# task-clock over 5 s, 2 s into the run, over the request log lines written meanwhile.
cpu_probe() {
  local pids=$1 log=$2 before after ms
  sleep 2
  before=$(cat "$log"* 2>/dev/null | wc -l)
  local events=task-clock ticks0 ticks1
  [ -z "${KS_BENCH_SWITCHES:-}" ] || events=task-clock,context-switches,cpu-migrations
  if [ -n "${KS_BENCH_SYSCALLS:-}" ]; then
    # A named list, not syscalls:sys_enter_*: perf opens each event once per thread, and the
    # daemon's hundreds of threads would need more descriptors than a process may hold.
    local c
    for c in read write readv writev recvfrom sendto recvmsg sendmsg poll ppoll epoll_wait \
      epoll_pwait epoll_ctl futex setsockopt getsockopt fcntl accept4 close shutdown openat \
      newfstatat sched_yield gettid ioctl; do
      events="$events,syscalls:sys_enter_$c"
    done
    events="$events,sched:sched_wakeup"
  fi
  ticks0=$(proc_ticks "$pids")
  local idle0 idle1
  idle0=$(cores_ticks)
  perf stat -x, -e "$events" -p "$pids" -- sleep 5 2>"$dir/probe.stat" >/dev/null
  ticks1=$(proc_ticks "$pids")
  idle1=$(cores_ticks)
  ms=$(awk -F, '/task-clock/ { print $1 }' "$dir/probe.stat")
  after=$(cat "$log"* 2>/dev/null | wc -l)
  if [ -n "${KS_BENCH_SWITCHES:-}" ]; then
    # Per request, on stderr: switches, migrations and the user / system share of the CPU.
    awk -F, -v n="$((after - before))" -v t0="$ticks0" -v t1="$ticks1" -v i0="$idle0" \
      -v i1="$idle1" 'n > 0 && $3 != "" {
        v[$3] = $1 } END { split(t0, a, " "); split(t1, b, " "); u = b[1] - a[1]; k = b[2] - a[2]
        us = 0; ks = 0; if (u + k > 0) { us = 100 * u / (u + k); ks = 100 * k / (u + k) }
        split(i0, c, " "); split(i1, d, " "); idle = 0
        if (d[2] > c[2]) idle = 100 * (d[1] - c[1]) / (d[2] - c[2])
        if (n > 0) printf "  per request: %.3f switches, %.3f migrations; CPU %.0f%% user, " \
        "%.0f%% system; server cores %.0f%% idle\n", v["context-switches"] / n,
        v["cpu-migrations"] / n, us, ks, idle }' \
      "$dir/probe.stat" >&2
  fi
  if [ -n "${KS_BENCH_SYSCALLS:-}" ]; then
    # Per request, on stderr: each system call made at least once in 100 requests, the total
    # and the wake-ups.
    awk -F, -v n="$((after - before))" 'n > 0 && $3 ~ /^(syscalls|sched):/ && $1 ~ /^[0-9]+$/ {
        name = $3; sub(/^syscalls:sys_enter_|^sched:sched_/, "", name)
        if (name == "wakeup") { wakes = $1; next }
        total += $1; if ($1 / n >= 0.01) line = line sprintf(" %s %.2f", name, $1 / n) }
      END { if (n > 0) printf "  system calls per request: %.2f:%s; wake-ups %.2f\n", total / n,
        line, wakes / n }' "$dir/probe.stat" >&2
  fi
  awk -v ms="${ms:-0}" -v n="$((after - before))" \
    'BEGIN { if (n > 0) printf "%.1f\n", ms * 1000 / n; else print 0 }'
}

# One wrk run: prints "<rps> <p99 in ms> <us CPU per request, or -> <non-2xx>". With
# KS_BENCH_CPU, $2 and $3 are the server's processes and request log.
load() {
  local url=$1 out us=-
  # The handshake mode: a new connection (and TLS handshake) for every request.
  [ "$mode" != https-handshake ] || wrk_args+=(-H "Connection: close")
  if [ -n "$cpu" ]; then
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d"$duration" --latency "${wrk_args[@]}" "$url" \
      >"$dir/wrk.last" &
    local w=$!
    us=$(cpu_probe "$2" "$3")
    wait "$w"
    out=$(cat "$dir/wrk.last")
  else
    out=$(taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d"$duration" --latency "${wrk_args[@]}" "$url")
  fi
  echo "$out" >>"$dir/wrk.out"
  echo "$out" | awk -v us="$us" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
      if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { printf "%s %s %s %s\n", rps, p99, us, bad ? ", non-2xx " bad : "" }'
}

# The measured URLs: each server's TLS listener in the HTTPS modes.
ours_url() { if [ -n "$tls" ]; then echo "https://localhost:$hport$page"; else echo "http://127.0.0.1:$port$page"; fi; }
ng_url() { if [ -n "$tls" ]; then echo "https://localhost:$nsport$page"; else echo "http://127.0.0.1:$nport$page"; fi; }

# The HTTPS modes: the measured URL answers 200 with the run's headers.
check_tls() {  # url
  [ -n "$tls" ] || return 0
  local code
  code=$(curl -s -o "$dir/tls.body" -w '%{http_code}' --cacert "$certs/ca.pem" "${wrk_args[@]}" "$1")
  if [ "$code" != 200 ]; then
    echo "vexgardd_wrk: $1 answers $code" >&2
    head -c 600 "$dir/tls.body" >&2
    exit 1
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "vexgardd_wrk: $mode mode ($page), servers on cores $cores, wrk on $wrk_cores, $rounds rounds of -t2 -c$conns -d$duration," \
  "$limit requests per connection (nginx $peer_limit), load: $(uptime | sed 's/.*load average: //')"
echo "vexgardd_wrk: ${KS_BENCH_VEXGARDD:-$build} ($(bench_build_type "$build"); scripts/pgo-build builds the deployed kind)"
: >"$dir/ours" ; : >"$dir/theirs" ; : >"$dir/authz.rounds" ; : >"$dir/empty"
for r in $(seq "$rounds"); do
  if [ "$mode" = dsess ] && [ "$only" != nginx ]; then
    # Ours on the local cache first (the "empty" figures); the distributed run is "vexgardd".
    dsess_run=local
    start_ours
    taskset -c "$wrk_cores" wrk -t2 -c50 -d1s "${wrk_args[@]}" "http://127.0.0.1:$port$page" >/dev/null
    read -r rps p99 us bad < <(load "http://127.0.0.1:$port$page" "$daemon" "$vx_log")
    stop_ours
    echo "  round $r vexgardd, local cache: $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/empty"
    dsess_run=dist
  fi
  if [ "$mode" = dynurl ] && [ "$only" != nginx ]; then
    # Ours on the empty map first; the mapped run below is "vexgardd".
    dyn_map=empty
    start_ours
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "${wrk_args[@]}" "http://127.0.0.1:$port$page" >/dev/null
    read -r rps p99 us bad < <(load "http://127.0.0.1:$port$page" "$daemon" "$vx_log")
    stop_ours
    echo "  round $r vexgardd, empty map: $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/empty"
    dyn_map=full
  fi
  if [ "$mode" = vyq ] && [ "$only" != nginx ]; then
    # Ours through the "supply" junction first; the "use VYQ" run below is "vexgardd".
    page=/sup/files/page-1k.html
    start_ours
    taskset -c "$wrk_cores" wrk -t2 -c50 -d1s "${wrk_args[@]}" "http://127.0.0.1:$port$page" >/dev/null
    read -r rps p99 us bad < <(load "http://127.0.0.1:$port$page" "$daemon" "$vx_log")
    stop_ours
    echo "  round $r vexgardd, supply junction: $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/empty"
    page=/app/files/page-1k.html
  fi
  if [ "$mode" = failover ] && [ "$only" != nginx ]; then
    # Ours without failover cookies first; the run below with them is "vexgardd".
    failover_run=off
    start_ours
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "${wrk_args[@]}" "http://127.0.0.1:$port$page" >/dev/null
    read -r rps p99 us bad < <(load "http://127.0.0.1:$port$page" "$daemon" "$vx_log")
    stop_ours
    echo "  round $r vexgardd, failover cookies off: $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/empty"
    failover_run=on
  fi
  if [ "$only" != nginx ]; then
    start_ours
    check_tls "$(ours_url)"
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "${wrk_args[@]}" "$(ours_url)" >/dev/null
    read -r rps p99 us bad < <(load "$(ours_url)" "$daemon" "$vx_log")
    stop_ours
    echo "  round $r vexgardd$([ "$mode" != dynurl ] || echo ", 10,000-entry map")$([ "$mode" != dsess ] || echo ", distributed (B)")$([ "$mode" != vyq ] || echo ", use VYQ junction")$([ "$mode" != failover ] || echo ", failover cookies refreshed"): $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/ours"
  fi
  if [ "$only" != ours ]; then
    start_nginx
    check_tls "$(ng_url)"
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "${wrk_args[@]}" "$(ng_url)" >/dev/null
    read -r rps p99 us bad < <(load "$(ng_url)" \
      "$nginx$(pgrep -P "$nginx" | sed 's/^/,/' | tr -d '\n')" "$ng_log")
    stop_nginx
    echo "  round $r $ng_label:    $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/theirs"
  fi
  if [ "$mode" = junction ] && [ "$only" != ours ]; then
    start_authz
    taskset -c "$wrk_cores" wrk -t2 -c"$conns" -d1s "${wrk_args[@]}" "http://127.0.0.1:$zport$page" >/dev/null
    read -r rps p99 us bad < <(load "http://127.0.0.1:$zport$page" \
      "$nginx$(pgrep -P "$nginx" | sed 's/^/,/' | tr -d '\n'),$authz$(pgrep -P "$authz" | sed 's/^/,/' | tr -d '\n')" "$ng_log")
    stop_authz
    echo "  round $r nginx + auth_request: $rps requests/s, p99 $p99 ms$([ "$us" = - ] || echo ", $us us CPU/request")$bad"
    echo "$rps $p99 $us" >>"$dir/authz.rounds"
  fi
done

# The request log rolls over at [logging] max-size: count the rolled files too.
ours_lines=$( (cat "$vx_log"* 2>/dev/null || true) | wc -l)
ng_lines=$( (wc -l <"$ng_log") 2>/dev/null || echo 0)
ours_rps=$(cut -d' ' -f1 "$dir/ours" | median)
ours_p99=$(cut -d' ' -f2 "$dir/ours" | median)
ng_rps=$(cut -d' ' -f1 "$dir/theirs" | median)
ng_p99=$(cut -d' ' -f2 "$dir/theirs" | median)
echo "request log lines: vexgardd $ours_lines, nginx $ng_lines"
echo "requests per second (median): vexgardd ${ours_rps:-0}, nginx ${ng_rps:-0}"
echo "p99 latency (median): vexgardd ${ours_p99:-0} ms, nginx ${ng_p99:-0} ms"
[ "$mode" != gzip ] ||
  echo "gzip member of the $(stat -c %s "$page_file")-byte page: vexgardd ${ours_gz:--} bytes, nginx ${ng_gz:--} bytes"
if [ -n "$cpu" ]; then
  ours_us=$(cut -d' ' -f3 "$dir/ours" | median)
  ng_us=$(cut -d' ' -f3 "$dir/theirs" | median)
  echo "CPU per request (median): vexgardd ${ours_us:-0} us, nginx ${ng_us:-0} us"
  awk -v a="${ours_us:-0}" -v b="${ng_us:-0}" \
    'BEGIN { printf "ratio ours/nginx CPU per request: %.2f\n", (b > 0 ? a / b : 0) }'
fi
if [ "$mode" = junction ]; then
  z_rps=$(cut -d' ' -f1 "$dir/authz.rounds" | median)
  z_p99=$(cut -d' ' -f2 "$dir/authz.rounds" | median)
  echo "nginx + auth_request to an authorizer (median): ${z_rps:-0} requests/s, p99 ${z_p99:-0} ms"
  if [ -n "$cpu" ]; then
    echo "CPU per request (median), nginx + auth_request: $(cut -d' ' -f3 "$dir/authz.rounds" | median) us (front and authorizer)"
  fi
  awk -v a="${ours_rps:-0}" -v b="${z_rps:-0}" -v c="${ours_p99:-0}" -v d="${z_p99:-0}" 'BEGIN {
    printf "ratio ours/(nginx + auth_request) requests per second: %.2f (goal: at least 1)\n", (b > 0 ? a / b : 0)
    printf "ratio ours/(nginx + auth_request) p99 latency: %.2f (goal: at most 1)\n", (d > 0 ? c / d : 0) }'
fi
if [ "$mode" = dsess ]; then
  e_rps=$(cut -d' ' -f1 "$dir/empty" | median)
  e_p99=$(cut -d' ' -f2 "$dir/empty" | median)
  echo "vexgardd on the local cache (median): ${e_rps:-0} requests/s, p99 ${e_p99:-0} ms;" \
    "the figures of vexgardd above are instance B of the distributed pair"
  awk -v a="${ours_rps:-0}" -v b="${e_rps:-0}" -v c="${ours_p99:-0}" -v d="${e_p99:-0}" 'BEGIN {
    printf "ratio distributed/local cache requests per second: %.2f (goal: at least 0.9)\n", (b > 0 ? a / b : 0)
    printf "ratio distributed/local cache p99 latency: %.2f\n", (d > 0 ? c / d : 0) }'
fi
if [ "$mode" = dynurl ]; then
  e_rps=$(cut -d' ' -f1 "$dir/empty" | median)
  e_p99=$(cut -d' ' -f2 "$dir/empty" | median)
  echo "vexgardd on the empty map (median): ${e_rps:-0} requests/s, p99 ${e_p99:-0} ms;" \
    "the figures of vexgardd above are with the 10,000-entry map"
  awk -v a="${ours_rps:-0}" -v b="${e_rps:-0}" -v c="${ours_p99:-0}" -v d="${e_p99:-0}" 'BEGIN {
    printf "ratio 10,000-entry map/empty map requests per second: %.2f (goal: at least 0.9)\n", (b > 0 ? a / b : 0)
    printf "ratio 10,000-entry map/empty map p99 latency: %.2f\n", (d > 0 ? c / d : 0) }'
fi
if [ "$mode" = vyq ]; then
  e_rps=$(cut -d' ' -f1 "$dir/empty" | median)
  e_p99=$(cut -d' ' -f2 "$dir/empty" | median)
  echo "vexgardd through the supply junction (median): ${e_rps:-0} requests/s, p99 ${e_p99:-0} ms;" \
    "the figures of vexgardd above are through the use VYQ junction, nginx's with a fixed Authorization"
  awk -v a="${ours_rps:-0}" -v b="${e_rps:-0}" 'BEGIN {
    printf "ratio use VYQ/supply requests per second: %.2f (goal: at least 0.9)\n", (b > 0 ? a / b : 0) }'
fi
if [ "$mode" = failover ]; then
  e_rps=$(cut -d' ' -f1 "$dir/empty" | median)
  e_p99=$(cut -d' ' -f2 "$dir/empty" | median)
  echo "vexgardd without failover cookies (median): ${e_rps:-0} requests/s, p99 ${e_p99:-0} ms;" \
    "the figures of vexgardd above are with failover cookies refreshed on every request"
  awk -v a="${ours_rps:-0}" -v b="${e_rps:-0}" -v c="${ours_p99:-0}" -v d="${e_p99:-0}" 'BEGIN {
    printf "ratio failover cookies on/off requests per second: %.2f (goal: at least 0.9)\n", (b > 0 ? a / b : 0)
    printf "ratio failover cookies on/off p99 latency: %.2f\n", (d > 0 ? c / d : 0) }'
fi
awk -v a="${ours_rps:-0}" -v b="${ng_rps:-0}" -v c="${ours_p99:-0}" -v d="${ng_p99:-0}" 'BEGIN {
  printf "ratio ours/nginx requests per second: %.2f (goal: at least 1)\n", (b > 0 ? a / b : 0)
  printf "ratio ours/nginx p99 latency: %.2f (goal: at most 1)\n", (d > 0 ? c / d : 0) }'
echo "load after: $(uptime | sed 's/.*load average: //')"
