#!/usr/bin/env bash
# Instructions per request of vexgardd, counted under callgrind (user space only: system calls
# count as the instructions that make them). Lays out a daemon with 20 worker threads, runs it
# under callgrind, fetches the page 200 times as a warm-up, zeroes the counts, fetches it
# KS_ICOUNT_REQUESTS times (50 per kept-alive connection) and prints the count per request.
# Under load the requests/s of vexgardd_wrk.sh move with the machine; these counts repeat to
# within a few tenths of a percent, so they show what a change saves.
# bench-modes: missing session junction gzip cache failover dsess
#   $1                   build directory (default: KS_BENCH_DIR, else build-bench; configured
#                        Release when new)
#   KS_BENCH_MODE        "missing" (default: /no-such-page.html, the 404 page), "session"
#                        (/private/page-1k.html with alice's cookie from a forms login) or
#                        "junction" (/app/files/page-1k.html with alice's cookie, from a
#                        back-end nginx behind the TCP junction /app, as vexgardd_wrk.sh has it),
#                        "gzip" (vexgardd_wrk.sh's 100 KB page through /app with
#                        "Accept-Encoding: gzip", compressed at level 1) or "cache" (the 1 KB
#                        page through a junction without identity headers, answered from the
#                        document cache) or "failover" (the junction mode's request with
#                        alice's failover cookie "KS-ID" beside her session cookie, the daemon
#                        configured as vexgardd_wrk.sh's failover mode has it: the cookie
#                        refreshed on every request) or "dsess" (the junction mode's request with
#                        distributed sessions, as vexgardd_wrk.sh's dsess mode has them: the
#                        session kept by the session management server ksksvd, the
#                        daemon's own login, current in its cache)
#   KS_ICOUNT_REQUESTS   requests counted (default 1000; with KS_BENCH_SECONDS, 100 for each
#                        of its seconds)
#   KS_ICOUNT_CLIENTS    connections with a request in flight at once (default 1); with more,
#                        the requests that wait for the back end together are counted as well
#   KS_ICOUNT_KEEP       set: keep the scratch directory (callgrind's files) for a look
#   KS_ICOUNT_SYSCALLS   set: count system calls per request instead (strace -c attached to
#                        every thread after the warm-up; no callgrind)
#   KS_ICOUNT_CACHE      set: also simulate the caches (32 KB 8-way first-level instruction and
#                        data caches) and print their misses per request: a request whose code
#                        does not fit the instruction cache pays a miss every few instructions
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KS_BENCH_DIR:-build-bench}}
case $build in /*) ;; *) build=$src/$build ;; esac
mode=${KS_BENCH_MODE:-missing}
n=${KS_ICOUNT_REQUESTS:-1000}
[ -n "${KS_ICOUNT_REQUESTS:-}" ] || [ -z "${KS_BENCH_SECONDS:-}" ] || n=$((100 * KS_BENCH_SECONDS))
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "vexgardd_icount: needs valgrind" >&2; exit 1; }
. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" ksksvd
dir=$(mktemp -d /tmp/vexgardd-icount.XXXXXX)
vg=
backend=
dpeer=
. "$src/scripts/junction_peers.sh"
cleanup() {
  [ -n "$vg" ] && kill -TERM "$vg" 2>/dev/null && wait "$vg" 2>/dev/null
  peer_stop "$backend"
  peer_stop "$dpeer"
  [ -n "${KS_ICOUNT_KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT
port=$("$src/scripts/free_port")
KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$dir/vx" "$port" 0 "$build" >/dev/null
conf=$dir/vx/etc/vexgardd-default.conf
sed -i -e "s/^worker-threads = .*/worker-threads = 20/" "$conf"
case $mode in junction | gzip | cache | failover | dsess) jct_mode=1 ;; *) jct_mode= ;; esac
if [ -n "$jct_mode" ]; then
  # The back end of vexgardd_wrk.sh's junction mode: nginx with the 1 KB page under /files/,
  # the junction /app with the identity header, pooled back-end connections. The gzip and
  # cache modes as vexgardd_wrk.sh has them.
  bport=$("$src/scripts/free_port")
  page_file=$src/data/vexgardd/docs/page-1k.html
  if [ "$mode" = gzip ]; then
    page_file=$dir/page-100k.html
    python3 - "$page_file" <<'PY'
import sys
rows = "".join(f"<tr><td>{i}</td><td>item {i * 7919 % 10007}</td><td>a row of the page's table</td></tr>\n"
               for i in range(1500))
open(sys.argv[1], "w").write("<html><head><title>100 KB</title></head><body><table>\n" + rows + "</table></body></html>\n")
PY
  fi
  peer_nginx_conf "$dir/backend" "$bport" "file=$page_file" log=off
  if [ "$mode" != junction ] && [ "$mode" != dsess ]; then
    # text/html, and a last change two days ago: hours of freshness for a cache.
    sed -i 's/^  server {/  types { text\/html html; }\n  server {/' "$dir/backend/nginx.conf"
    touch -d '2 days ago' "$dir/backend/www/files/"*
  fi
  peer_nginx_start "$dir/backend"
  backend=$PEER_PID
  peer_wait_port "$backend" "$bport"
  if [ "$mode" = cache ]; then
    jct_file "$dir/vx/www-default/jct" /app tcp "server=127.0.0.1:$bport"
    sed -i 's/^\[content-cache\]$/[content-cache]\ntext\/html = memory:10240/' "$conf"
    grep -q '^text/html = memory:10240' "$conf"
  else
    jct_file "$dir/vx/www-default/jct" /app tcp "server=127.0.0.1:$bport" clientid=insert_pass_user
  fi
  if [ "$mode" = gzip ]; then
    sed -i 's/^\* = -1:0$/text\/html = 0:1/' "$conf"
    grep -q '^text/html = 0:1$' "$conf"
  fi
  # Back-end connections kept as the embedded default keeps them.
  grep -q '^max-cached-persistent-connections = [1-9]' "$conf"
fi
if [ "$mode" = failover ]; then
  . "$src/bench/failover_conf.sh"
  write_failover_conf "$conf" "$dir/vx/etc/vexgardd-failover.conf" "$dir/fo.key"
  conf=$dir/vx/etc/vexgardd-failover.conf
fi
if [ "$mode" = dsess ]; then
  . "$src/bench/dsess_conf.sh"
  start_ksksvd "$dir"
  dpeer=$KSKSVD_PID
  write_dsess_conf "$conf" replica-a
fi
if [ -n "${KS_ICOUNT_SYSCALLS:-}" ]; then
  command -v strace >/dev/null || { echo "vexgardd_icount: needs strace" >&2; exit 1; }
  KS_INSTALL_ROOT=$dir/vx "$dir/vx/bin/vexgardd" -config "$conf" -foreground >"$dir/out" 2>&1 &
else
  cache_sim=()
  [ -z "${KS_ICOUNT_CACHE:-}" ] || cache_sim=(--cache-sim=yes --I1=32768,8,64 --D1=32768,8,64 --LL=33554432,16,64)
  KS_INSTALL_ROOT=$dir/vx valgrind --tool=callgrind "${cache_sim[@]}" --callgrind-out-file="$dir/cg.out" \
    "$dir/vx/bin/vexgardd" -config "$conf" -foreground >"$dir/out" 2>&1 &
fi
vg=$!
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$vg" 2>/dev/null || { cat "$dir/out" >&2; exit 1; }
  sleep 0.1
done
cookie=
extra=
case $mode in
  missing) path=/no-such-page.html; want=404 ;;
  session | junction | gzip | cache | failover | dsess)
    # alice's session also in the cache mode: without it the answer is the login page.
    path=/private/page-1k.html; want=200
    [ "$mode" = session ] || path=/app/files/page-1k.html
    [ "$mode" != gzip ] || { path=/app/files/page-100k.html; extra="Accept-Encoding: gzip"; }
    curl -s -o /dev/null -c "$dir/jar" -d 'username=alice&password=secret&login-form-type=pwd' \
      "http://127.0.0.1:$port/qvmslogin.form"
    cookie="KS-SESSION-ID=$(awk -F'\t' '$6 == "KS-SESSION-ID" { print $7 }' "$dir/jar" | tail -1)"
    if [ "$mode" = failover ]; then
      # Alice's failover cookie goes with every request, and comes back refreshed.
      fo=$(awk -F'\t' '$6 == "KS-ID" { print $7 }' "$dir/jar" | tail -1)
      [ -n "$fo" ] || { echo "vexgardd_icount: no failover cookie at the login" >&2; exit 1; }
      cookie="$cookie; KS-ID=$fo"
      curl -s -o /dev/null -D "$dir/fo.heads" -H "Cookie: $cookie" "http://127.0.0.1:$port$path"
      grep -qi '^set-cookie: KS-ID=' "$dir/fo.heads" ||
        { echo "vexgardd_icount: the failover cookie is not refreshed on a request" >&2; exit 1; }
    fi ;;
  *) echo "vexgardd_icount: KS_BENCH_MODE is missing, session, junction, gzip, cache, failover or dsess" >&2; exit 1 ;;
esac
# Fetches the page $1 times, 50 to a connection, over KS_ICOUNT_CLIENTS connections at once
# (default 1: one request at a time); fails unless every answer has the status wanted.
fetch() {
  python3 - "$port" "$path" "$cookie" "$1" "$want" "$extra" "${KS_ICOUNT_CLIENTS:-1}" <<'PY'
import socket, sys
port, path, cookie, n, want = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
clients = max(1, int(sys.argv[7]))
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: icount\r\n%s%s\r\n"
           % (path, port, ("Cookie: %s\r\n" % cookie) if cookie else "",
              ("%s\r\n" % sys.argv[6]) if sys.argv[6] else "")).encode()

def read_answer(f):
    status = f.readline().split()[1].decode()
    if status != want:
        sys.exit("vexgardd_icount: %s answered %s, not %s" % (path, status, want))
    length, chunked = 0, False
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
        if line.lower().startswith(b"transfer-encoding:") and b"chunked" in line.lower():
            chunked = True
    if not chunked:
        f.read(length)
    else:
        # The junction's page comes chunked (the HTML filter rewrites it).
        while True:
            size = int(f.readline().split(b";")[0], 16)
            f.read(size + 2)
            if size == 0:
                break

done = 0
while done < n:
    # A round: up to 50 requests on each of the connections, every connection's request sent
    # before the answers are read, so that as many requests as connections are in flight.
    conns = []
    for _ in range(min(clients, n - done)):
        s = socket.create_connection(("127.0.0.1", port))
        conns.append((s, s.makefile("rb")))
    for _ in range(50):
        batch = conns[:n - done]
        if not batch:
            break
        for s, _f in batch:
            s.sendall(request)
        for _s, f in batch:
            read_answer(f)
        done += len(batch)
    for s, _f in conns:
        s.close()
PY
}
fetch 200
if [ -n "${KS_ICOUNT_SYSCALLS:-}" ]; then
  # Every thread of the daemon, attached once they all exist; the summary once detached.
  strace -f -c -o "$dir/strace.out" -p "$vg" 2>/dev/null &
  st=$!
  sleep 1
  fetch "$n"
  kill -INT "$st"
  wait "$st" 2>/dev/null || true
  echo "vexgardd_icount: $mode mode ($path), $n requests: system calls per request"
  awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $(NF-1) ~ /^[0-9]+$/ && $NF != "total" {
      c = (NF == 6 ? $4 : $4); printf "  %-16s %6.2f\n", $NF, c / n; t += c }
    END { printf "  %-16s %6.2f\n", "all", t / n }' "$dir/strace.out"
  exit 0
fi
callgrind_control -z "$vg" >/dev/null 2>&1
fetch "$n"
callgrind_control -d "$vg" >/dev/null 2>&1
# The dump after the zeroing holds the counted requests only.
total=$(awk '/^summary:/ { s += $2 } END { printf "%.0f\n", s }' "$dir"/cg.out.*)
echo "vexgardd_icount: $mode mode ($path), $n requests: $((total / n)) instructions per request"
if [ -n "${KS_ICOUNT_CACHE:-}" ]; then
  # The summary line's events: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw.
  awk -v n="$n" '/^summary:/ { for (i = 2; i <= NF; i++) s[i] += $i }
    END { printf "vexgardd_icount: per request %.0f first-level instruction-cache misses, %.0f data-cache misses (read %.0f, write %.0f)\n",
          s[5] / n, (s[6] + s[7]) / n, s[6] / n, s[7] / n }' "$dir"/cg.out.*
fi
