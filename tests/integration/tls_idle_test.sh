#!/usr/bin/env bash
# Idle and slow clients hold no worker thread: with 8 worker threads, 200 TLS connections whose
# handshake is done but which send no request, and 200 plain connections holding half a request,
# a plain request and a new HTTPS request are each answered within a second; the idle
# connections are closed at their time-out.
#   tls_idle_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_tls_idle 1
jt_conf server worker-threads 8
jt_conf server client-connect-timeout 6
jt_conf server persistent-con-timeout 6
certs=$root/www-default/certs
jt_start
curl -s -o /dev/null --max-time 10 --cacert "$certs/ca.pem" "https://localhost:$https_port/" \
  || { echo "FAIL the HTTPS listener does not answer"; exit 1; }

# The holder opens the connections, prints "held N" and keeps them until they are closed by the
# daemon or 30 s have passed; then it prints how many the daemon closed and when.
python3 - "$https_port" "$port" "$certs/ca.pem" >"$root/holder.out" 2>&1 <<'PY' &
import socket, ssl, sys, time, select
tls_port, plain_port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
held = []
for _ in range(200):
    s = socket.create_connection(("localhost", tls_port), timeout=10)
    held.append(ctx.wrap_socket(s, server_hostname="localhost"))
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", plain_port), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    held.append(s)
start = time.monotonic()
print("held", len(held), flush=True)
open_ = {s.fileno(): s for s in held}
closed_at = []
while open_ and time.monotonic() - start < 30:
    r, _, _ = select.select(list(open_), [], [], 1)
    for fd in r:
        s = open_[fd]
        try:
            data = s.recv(4096)
        except (ssl.SSLError, OSError):
            data = b""
        if not data:
            closed_at.append(time.monotonic() - start)
            del open_[fd]
print("closed", len(closed_at), "last %.1f" % (max(closed_at) if closed_at else -1), flush=True)
PY
holder=$!
jt_peer "$holder"
for _ in $(seq 300); do grep -q '^held' "$root/holder.out" && break; sleep 0.05; done
check "the holder holds its connections" "held 400" "$(grep '^held' "$root/holder.out")"

# Each request is answered, within a second, while the connections are held.
timed() {  # curl arguments: "status seconds<=1"
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 5 "$@" |
    awk '{ print $1, ($2 <= 1.0 ? "fast" : "slow " $2) }'
}
check "a plain request beside them" "200 fast" "$(timed "http://127.0.0.1:$port/")"
check "a new HTTPS request beside them" "200 fast" \
  "$(timed --cacert "$certs/ca.pem" "https://localhost:$https_port/")"

wait "$holder"
check "every idle connection is closed at its time-out" "closed 400" \
  "$(grep -o '^closed [0-9]*' "$root/holder.out")"
last=$(sed -n 's/.*last \([0-9.]*\).*/\1/p' "$root/holder.out")
check "within the time-out and a scan" yes "$(awk -v t="${last:-99}" 'BEGIN { print (t >= 3 && t < 20) ? "yes" : "no" }')"
jt_stop
jt_finish
