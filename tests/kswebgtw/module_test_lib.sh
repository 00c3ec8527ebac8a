# Sourced by the request modules' end-to-end tests (src and build set): a plug-in root of its
# own channel, an nginx application, kswebgtw behind the IIS module in the web-server
# stand-in, and the checks. Everything started goes at exit.

# module_test_begin NAME CHANNEL: root, channel, failures and pids; the clean-up at exit.
module_test_begin() {
  channel=$2.$$
  root=$(mktemp -d "/tmp/kswebgtw_$1.XXXXXX")
  failures=0
  pids=()
  trap module_test_cleanup EXIT
}

module_test_cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -f /dev/shm/ksgtw.*":$channel:"*
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$root"
}

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
free_port() { "$src/scripts/free_port"; }

# module_test_app: nginx with the http block's lines read from standard input (its server
# listening on $app_port).
module_test_app() {
  mkdir -p "$root/app"
  {
    cat <<NGINX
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
NGINX
    cat
    echo "}"
  } >"$root/app/nginx.conf"
  nginx -c "$root/app/nginx.conf" -g 'daemon off;' 2>"$root/app/start.err" &
  pids+=($!)
}

# module_test_start: kswebgtw on the root's configuration (its PID in server), then the
# stand-in (its port in port); returns once the application answers.
module_test_start() {
  "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
  server=$!
  pids+=($server)
  for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
  grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  port=$(awk '{print $2}' "$root/port")
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
}

module_test_end() {
  echo "failures: $failures"
  [ "$failures" -eq 0 ]
}
