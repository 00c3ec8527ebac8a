#!/usr/bin/env bash
# Instructions per request of vexgardd, counted under callgrind (user space only: system calls
# count as the instructions that make them). Lays out a daemon with 20 worker threads, runs it
# under callgrind, fetches the page 200 times as a warm-up, zeroes the counts, fetches it
# KS_ICOUNT_REQUESTS times (50 per kept-alive connection) and prints the count per request.
# Under load the requests/s of vexgardd_wrk.sh move with the machine; these counts repeat to
# within a few tenths of a percent, so they show what a change saves.
#   $1                   build directory (default: build-bench)
#   KS_BENCH_MODE        "missing" (default: /no-such-page.html, the 404 page) or "session"
#                        (/private/page-1k.html with alice's cookie from a forms login)
#   KS_ICOUNT_REQUESTS   requests counted (default 1000)
#   KS_ICOUNT_KEEP       set: keep the scratch directory (callgrind's files) for a look
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
mode=${KS_BENCH_MODE:-missing}
n=${KS_ICOUNT_REQUESTS:-1000}
command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
  { echo "vexgardd_icount: needs valgrind" >&2; exit 1; }
dir=$(mktemp -d /tmp/vexgardd-icount.XXXXXX)
vg=
cleanup() {
  [ -n "$vg" ] && kill -TERM "$vg" 2>/dev/null && wait "$vg" 2>/dev/null
  [ -n "${KS_ICOUNT_KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT
port=$("$src/scripts/free_port")
"$src/scripts/vexgard_layout.sh" "$dir/vx" "$port" 0 "$build" >/dev/null
sed -i -e "s/^worker-threads = .*/worker-threads = 20/" "$dir/vx/etc/vexgardd-default.conf"
KS_INSTALL_ROOT=$dir/vx valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" \
  "$dir/vx/bin/vexgardd" -config "$dir/vx/etc/vexgardd-default.conf" -foreground >"$dir/out" 2>&1 &
vg=$!
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$vg" 2>/dev/null || { cat "$dir/out" >&2; exit 1; }
  sleep 0.1
done
cookie=
case $mode in
  missing) path=/no-such-page.html; want=404 ;;
  session)
    path=/private/page-1k.html; want=200
    curl -s -o /dev/null -c "$dir/jar" -d 'username=alice&password=secret&login-form-type=pwd' \
      "http://127.0.0.1:$port/qvmslogin.form"
    cookie="KS-SESSION-ID=$(awk -F'\t' '$6 == "KS-SESSION-ID" { print $7 }' "$dir/jar" | tail -1)" ;;
  *) echo "vexgardd_icount: KS_BENCH_MODE is missing or session" >&2; exit 1 ;;
esac
# Fetches the page $1 times, 50 to a connection; fails unless every answer has the status wanted.
fetch() {
  python3 - "$port" "$path" "$cookie" "$1" "$want" <<'PY'
import socket, sys
port, path, cookie, n, want = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: icount\r\n%s\r\n"
           % (path, port, ("Cookie: %s\r\n" % cookie) if cookie else "")).encode()
done = 0
while done < n:
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    for _ in range(min(50, n - done)):
        s.sendall(request)
        status = f.readline().split()[1].decode()
        if status != want:
            sys.exit("vexgardd_icount: %s answered %s, not %s" % (path, status, want))
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        done += 1
    s.close()
PY
}
fetch 200
callgrind_control -z "$vg" >/dev/null 2>&1
fetch "$n"
callgrind_control -d "$vg" >/dev/null 2>&1
# The dump after the zeroing holds the counted requests only.
total=$(awk '/^summary:/ { s += $2 } END { print s + 0 }' "$dir"/cg.out.*)
echo "vexgardd_icount: $mode mode ($path), $n requests: $((total / n)) instructions per request"
