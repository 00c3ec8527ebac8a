#!/usr/bin/env bash
# vrldapsearch with a key database holding a client key and certificate, while its search
# waits on a listener that never answers (no TLS handshake comes): killed as the configuration
# program kills it at its limit (SIGKILL), stopped (SIGTERM), or ended by its own limit. No end
# leaves a file of the key or the certificates, in its temporary directory or anywhere under
# the test's root.
#   vrldapsearch_test.sh VRLDAPSEARCH
set -uo pipefail
search=$1
root=$(mktemp -d /tmp/vrldapsearch_test.XXXXXX)
failures=0
listener=-1
cleanup() {
  [ "$listener" -gt 0 ] && kill -TERM "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

# A key database with a client key and certificate (and its CA), its password in a file of
# the owner's alone in a directory only the owner may enter.
(cd "$root" && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca -days 2 \
   -keyout ca.key -out ca.pem 2>/dev/null &&
 openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key -out client.csr 2>/dev/null &&
 openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
   -out client.pem 2>/dev/null &&
 openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -passout pass:Key-Pw9 \
   -out keys.kdb) || { echo "FAIL the key database could not be made"; exit 1; }
# What a leak would hold: the key's and the certificates' PEM bodies.
key_line=$(sed -n '2p' "$root/client.key")
cert_line=$(sed -n '2p' "$root/client.pem")
ca_line=$(sed -n '2p' "$root/ca.pem")
rm -f "$root/client.key" "$root/client.csr"
mkdir -m 700 "$root/secret"
(umask 077 && printf 'Key-Pw9\n' >"$root/secret/pw")
mkdir "$root/tmp"

# Connections wait in the listener's queue, never accepted or answered.
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
time.sleep(600)
' >"$root/port" &
listener=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(cat "$root/port")

left() {  # files under the temporary directory, and files but the test's own holding the PEMs
  local n
  n=$(find "$root/tmp" -mindepth 1 | wc -l)
  n=$((n + $(grep -rlF -e "$key_line" -e "$cert_line" -e "$ca_line" "$root" 2>/dev/null |
    grep -cv -e "/client.pem$" -e "/ca.pem$" -e "/server.out$")))
  echo "$n"
}
run() {  # limit: vrldapsearch in the background, its PID in $pid
  TMPDIR=$root/tmp "$search" -2 compliance=none -h 127.0.0.1 -p "$port" -Z -K "$root/keys.kdb" \
    -y "$root/secret/pw" -t "$1" -s base 'objectclass=*' >"$root/out" 2>&1 &
  pid=$!
}
searching() {  # waits until ldapsearch runs under $pid; its PID
  local child
  for _ in $(seq 100); do
    child=$(pgrep -P "$pid")
    [ -n "$child" ] && { echo "$child"; return 0; }
    sleep 0.05
  done
  return 1
}

for signal in KILL TERM; do
  run 30
  child=$(searching) || { check "SIGKILL: the search starts" 1 0; continue; }
  # Long enough for the key database's files to be there, if any are written.
  sleep 0.3
  kill -"$signal" "$pid"
  wait "$pid" 2>/dev/null
  # The search itself ends by its network limit; it is not waited for here.
  kill -KILL "$child" 2>/dev/null
  check "SIG$signal while the search waits: no key or certificate file left" 0 "$(left)"
  rm -rf "${root:?}/tmp/"*
done

run 1
wait "$pid"
check "its own limit: no SSL contact (81)" 81 "$?"
check "its own limit: no key or certificate file left" 0 "$(left)"

# The password handed over as a descriptor (-y /dev/fd/3 or /proc/self/fd/3): an in-memory file
# of the caller's is read (the right password gets as far as the search, which the silent
# listener ends by the limit: 81; a wrong one is told: 1); a descriptor of a file on disk or of a
# pipe is refused (2, saying why), since only a memory file is sure to be the caller's alone.
handed() {  # kind name password: vrldapsearch with the password on its descriptor 3; exit code
  python3 - "$1" "$2" "$3" "$search" "$port" "$root" <<'PY'
import os, subprocess, sys
kind, name, password, search, port, root = sys.argv[1:7]
if kind == "memory":
    fd = os.memfd_create("pw")
    os.write(fd, password.encode() + b"\n")
elif kind == "disk":
    fd = os.open(os.path.join(root, "secret", "pw"), os.O_RDONLY)
else:
    fd, w = os.pipe()
    os.write(w, password.encode() + b"\n")
    os.close(w)
if fd != 3:
    os.dup2(fd, 3)
out = open(os.path.join(root, "handed.err"), "w")
rc = subprocess.call([search, "-2", "compliance=none", "-h", "127.0.0.1", "-p", port, "-Z", "-K",
                      os.path.join(root, "keys.kdb"), "-y", name % 3, "-t", "1", "-s", "base",
                      "objectclass=*"], pass_fds=(3,), stdout=subprocess.DEVNULL, stderr=out)
print(rc)
PY
}
while read -r kind name password expected; do
  label="-y ${name/\%d/3} on a $kind file"
  check "$label, password $password: exit $expected" "$expected" "$(handed "$kind" "$name" "$password")"
  [ "$expected" = 2 ] &&
    check "$label: refused as no memory file" 1 "$(grep -c 'must be an in-memory file' "$root/handed.err")"
done <<'CASES'
memory /dev/fd/%d Key-Pw9 81
memory /proc/self/fd/%d Key-Pw9 81
memory /dev/fd/%d wrong 1
disk /dev/fd/%d Key-Pw9 2
pipe /dev/fd/%d Key-Pw9 2
CASES
check "handed descriptors: nothing is left" 0 "$(left)"

# The key and certificate still reach the handshake: a TLS server that asks for a client
# certificate sees the key database's (it speaks no LDAP, so the search itself fails).
(cd "$root" && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key \
   -out server.csr 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\n' >san.ext &&
 openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
   -extfile san.ext -out server.pem 2>/dev/null)
tls_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkfifo "$root/in"
openssl s_server -accept "127.0.0.1:$tls_port" -cert "$root/server.pem" -key "$root/server.key" \
  -Verify 1 -CAfile "$root/ca.pem" -naccept 1 <"$root/in" >"$root/server.out" 2>&1 &
server=$!
exec 4>"$root/in"  # its standard input stays open until the connection is done
for _ in $(seq 50); do grep -aq ACCEPT "$root/server.out" && break; sleep 0.1; done
port=$tls_port run 5
wait "$pid"
wait "$server"
exec 4>&-
check "the client certificate reaches the server" 1 "$(grep -ac '^subject=CN = client' "$root/server.out")"
check "... and nothing is left" 0 "$(left)"

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
