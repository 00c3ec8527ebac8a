#!/usr/bin/env bash
# A clean stop (SIGTERM) while POSTs through a junction are in progress, the back end a python
# peer that answers each after three seconds with 200 KB: every client gets its whole answer
# before vexgardd ends, whether its request had arrived whole and waits on the back end, or
# was still arriving (half its head sent before the signal, the rest after); vexgardd then
# ends with status 0, and its request log has every answer.
#   junction_stop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_stop

app=$(peer_free_port)
python3 - "$app" <<'PY' &
import http.server, sys, time
class Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length") or 0))
        time.sleep(3)
        body = b"x" * 200000
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Slow).serve_forever()
PY
jt_peer $!
peer_wait_port "${peers[0]}" "$app" || { echo "FAIL the back end does not start"; exit 1; }
jct_file "$jdb" /slow tcp "server=127.0.0.1:$app"
jt_start

# Each client prints "<name> <status> <body bytes>" once its answer is whole (or its
# connection ends).
python3 - "$port" "$daemon" >"$root/clients.out" 2>&1 <<'PY'
import re, signal, socket, sys, threading, time
port, daemon = int(sys.argv[1]), int(sys.argv[2])
body = b"a=" + b"b" * 98
head = (b"POST /slow/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n")

def answer(s):
    data = b""
    s.settimeout(30)
    while True:
        try:
            piece = s.recv(65536)
        except OSError:
            break
        if not piece:
            break
        data += piece
        top, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?i)content-length: *(\d+)", top)
        if m and len(rest) >= int(m.group(1)):
            break
    top, _, rest = data.partition(b"\r\n\r\n")
    status = top.split(b" ")[1].decode() if top.startswith(b"HTTP/") else "none"
    return status, len(rest)

results = {}
def client(name, first, second):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(first)
    started.wait()
    if second:
        stopped.wait()
        time.sleep(0.3)
        s.sendall(second)
    results[name] = answer(s)

started, stopped = threading.Barrier(3), threading.Event()
whole = head % (b"whole", len(body)) + body
half = head % (b"half", len(body)) + body
threads = [threading.Thread(target=client, args=("whole", whole, b"")),
           threading.Thread(target=client, args=("half", half[:30], half[30:]))]
for t in threads:
    t.start()
started.wait()
time.sleep(1)  # the whole request now waits on the back end, the half one on its client
import os
os.kill(daemon, signal.SIGTERM)
stopped.set()
for t in threads:
    t.join()
for name in ("whole", "half"):
    print(name, *results[name])
PY
check "the request that waited on the back end gets its whole answer" "whole 200 200000" \
  "$(grep '^whole ' "$root/clients.out")"
check "the request still arriving gets its whole answer" "half 200 200000" \
  "$(grep '^half ' "$root/clients.out")"
wait "$daemon"
check "vexgardd ends cleanly" 0 "$?"
daemon=
check "the request log has both answers" 2 \
  "$(grep -cE '"POST /slow/(whole|half) HTTP/1\.1" 200 200000' "$root/www-default/log/request.log")"
jt_finish
