#!/usr/bin/env bash
# server sync and server restart between two vexgardd of one server registry, each with its own
# root and obfuscation key, through ksadmin:
# - B copies A's junction to an nginx back end and A's selected configuration entries: curl
#   through B reaches nginx, A's password lands sealed under B's key, what no rule selects
#   stays; B archives its junctions and configuration first; no transfer file is left on either
#   side;
# - a sync naming B itself, and one whose export fails on A, copy nothing and leave no file;
# - B's [jdb-cmd:replace] swaps the back end's port of the junction it imports: curl through B
#   reaches the other nginx;
# - junctions moved by "export" on A and "import" on B, the attributes carried by ksadmin's
#   attribute file: the same list and byte-equal junction files; an import with more data than
#   points writes the entries that have both and answers 0x38983148;
# - a "file jmt write" that the table refuses puts the old file back, and jmt loads again;
# - a second "reload" while a slow download holds the generation the first replaced is
#   skipped with 0x389832f4, and the download completes;
# - after "server restart" one new daemon answers on B's port.
#   admin_sync_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
work=$(mktemp -d /tmp/vexgard_admin_sync.XXXXXX)
roots=()
cleanup() {
  jt_cleanup
  local r
  for r in "${roots[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$r"; done
  rm -rf "$work"
}
trap cleanup EXIT
# One server registry for both daemons and ksadmin.
export KS_KSADMINAPI_SERVER_DIR=$work/servers
umask 077
printf 'secret\n' >"$work/pw"
printf '0123456789abcdefFEDCBA98\n' >"$work/value.key"

app=$(peer_free_port)
peer_nginx_conf "$work/nginx" "$app"
peer_nginx_start "$work/nginx"
peers+=("$PEER_PID")
peer_wait_port "$PEER_PID" "$app" || { cat "$work/nginx/start.err"; exit 1; }
app2=$(peer_free_port)
peer_nginx_conf "$work/nginx2" "$app2"
peer_nginx_start "$work/nginx2"
peers+=("$PEER_PID")
peer_wait_port "$PEER_PID" "$app2" || { cat "$work/nginx2/start.err"; exit 1; }

# A value sealed under the root's obfuscation key, as the layout seals its own.
seal() {  # root clear
  python3 - "$1/etc/obfuscation.key" "$2" <<'PY'
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex("".join(open(sys.argv[1]).read().split()))
iv = os.urandom(12)
print("{ksobf}" + base64.b64encode(iv + AESGCM(key).encrypt(iv, sys.argv[2].encode(), None)).decode())
PY
}
unseal() {  # root sealed
  python3 - "$1/etc/obfuscation.key" "$2" <<'PY'
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex("".join(open(sys.argv[1]).read().split()))
raw = base64.b64decode(sys.argv[2][len("{ksobf}"):])
print(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
PY
}
value() { sed -n "/^\[$2\]/,/^\[/s/^$3 = //p" "$1" | head -1; }  # file stanza key

declare -A ports confs dirs names
instance() {  # label server-name
  jt_init "vexgard_admin_sync_$1"
  # sec_master (kq-admin: "s" on the server) gets alice's password "secret".
  local hash
  hash=$(registry_password_hash <(echo secret))
  registry_password "$root/etc/ks-registry.conf" sec_master "$hash"
  jt_conf aznapi-configuration azn-server-name "$2"
  jt_conf aznapi-configuration ks-user-name sec_master
  jt_conf ldap bind-pwd "$(seal "$root" secret)"
  jt_conf server cfgdb-value-key-file "$work/value.key"
  jt_conf cfg-db-cmd:entries "junction::http-timeout" include
  jt_conf cfg-db-cmd:entries "ldap::bind-pwd" include
  ports[$1]=$port confs[$1]=$conf dirs[$1]=$root names[$1]=$2
  roots+=("$root")
}
instance A a-vexgardd-host
# The daemons' account (laid out by root) registers in the server directory and reads the
# value key.
chmod 711 "$work"
mkdir -p -m 700 "$work/servers"
jt_own "$work/servers" "$work/value.key"
jct_file "$jdb" /app tcp "server=127.0.0.1:$app"
jt_conf junction http-timeout 17
jt_conf junction https-timeout 18
jt_start
peers+=("$daemon")
daemon= root=
instance B b-vexgardd-host
jt_conf jdb-cmd:replace /app "$app|$app2"
jt_start
peers+=("$daemon")
b_pid=$daemon
daemon= root=
on() { port=${ports[$1]} root=${dirs[$1]}; }

ka() {  # label line [ksadmin attribute option...]
  local label=$1 line=$2
  shift 2
  KS_INSTALL_ROOT=${dirs[$label]} "$build/programs/ksadmin/ksadmin" -u sec_master -P "$work/pw" \
    "$@" server task "${names[$label]}" "$line" >"$work/out" 2>&1
  echo $?
}
errcode() { sed -n 's/^vx-admin-errcode: //p' "$work/out"; }
transfer_files() {  # label
  find "${dirs[$1]}/var/transfer" "${dirs[$1]}/www-default/jct" -name '*.sync' -o -name '*.lsync' \
    2>/dev/null | wc -l
}

on B
jar=$work/alice.cookies
check "B: alice logs in" 200 "$(jt_login alice secret "$jar")"
check "B: /app is no junction before the sync" 404 "$(jt_get /app/echo.txt -b "$jar")"
a_pwd=$(value "${confs[A]}" ldap bind-pwd)
b_before=$(cat "${confs[B]}")

check "server sync naming B itself: exit" 1 "$(ka B "server sync b-vexgardd-host")"
check "server sync naming B itself: errcode" 0x38983196 "$(errcode)"
check "server sync naming B itself: the configuration stays" "$b_before" "$(cat "${confs[B]}")"

check "server sync A: exit" 0 "$(ka B "server sync a-vexgardd-host")"
check_grep "server sync A: said" \
  "NTXAD0407I   The configuration from a-vexgardd-host has been successfully applied to b-vexgardd-host\." \
  "$work/out"
check "B: /app reaches a back end" 200 "$(jt_get /app/echo.txt -b "$jar")"
# The sync's jdb import takes B's [jdb-cmd:replace]: A's junction to the first nginx reaches
# the other one from B.
check "B: A's junction with B's replacement of the back end" "$app2" "$(echoed server_port)"
check "B: the selected entry arrived" 17 "$(value "${confs[B]}" junction http-timeout)"
check "B: an entry no rule selects stays" 10 "$(value "${confs[B]}" junction https-timeout)"
b_pwd=$(value "${confs[B]}" ldap bind-pwd)
check "B: A's password arrived sealed under B's key" secret "$(unseal "${dirs[B]}" "$b_pwd")"
check "B: in B's own form, not A's" yes "$([ "$b_pwd" != "$a_pwd" ] && echo yes)"
check "B: the old configuration kept" "$b_before" "$(cat "${confs[B]}.bak")"
check "B: archived configuration" 1 "$(ls "${dirs[B]}/etc/archive/default/" | grep -c '^config_.*\.db$')"
check "B: archived junctions" 1 "$(ls "${dirs[B]}/etc/archive/default/" | grep -c '^junction_.*\.db$')"
check "A: no transfer file left" 0 "$(transfer_files A)"
check "B: no transfer file left" 0 "$(transfer_files B)"

# A's transfer directory is open to others: its export is refused, B copies nothing.
chmod 755 "${dirs[A]}/var/transfer/default"
b_before=$(cat "${confs[B]}")
check "server sync with a failing export: exit" 1 "$(ka B "server sync a-vexgardd-host")"
check "server sync with a failing export: errcode" 0x38983195 "$(errcode)"
check "server sync with a failing export: the configuration stays" "$b_before" \
  "$(cat "${confs[B]}")"
check "B: still no transfer file" 0 "$(transfer_files B)"
chmod 700 "${dirs[A]}/var/transfer/default"

# Junctions moved by export and import, ksadmin carrying the attributes in a file.
check "A: create /two" 0 "$(ka A "create -t tcp -h 127.0.0.1 -p $app2 /two")"
check "export on A" 0 "$(ka A export -o "$work/junctions.attrs")"
check "import on B" 0 "$(ka B import -i "$work/junctions.attrs")"
ka A list >/dev/null
a_list=$(sort "$work/out")
ka B list >/dev/null
check "B lists A's junctions" "$a_list" "$(sort "$work/out")"
check_grep "... with /two" "^/two$" "$work/out"
jdb_b=${dirs[B]}/www-default/jct
check "the junction files are byte-equal" "" \
  "$(diff -r -x '*.bak' "${dirs[A]}/www-default/jct" "$jdb_b" 2>&1)"
check "B: /two reaches the other nginx" 200 "$(jt_get /two/echo.txt -b "$jar")"
check "... at its port" "$app2" "$(echoed server_port)"
# More "junction data" values than "junction points": the entry that has both is written.
sed 's|/two|/three|g' "$jdb_b/L3R3bw==.xml" >"$work/three.xml"
check "import of 2 data, 1 point: exit" 1 \
  "$(ka B import -a version=KS6.1.0 -a "junction points=/three" -f "junction data=$work/three.xml" \
    -f "junction data=$jdb_b/L3R3bw==.xml")"
check "import of 2 data, 1 point: errcode" 0x38983148 "$(errcode)"
check_grep "... its text" "NTXAD0328E   The junction import command received invalid data" "$work/out"
check "... the entry with both is written" yes \
  "$(cmp -s "$work/three.xml" "$jdb_b/L3RocmVl.xml" && echo yes)"

# A mapping table that the table refuses (a pattern twice) gives the old file back.
printf '/two /two-alias/*\n' >"$work/jmt.good"
printf '/two /x/*\n/app /x/*\n' >"$work/jmt.bad"
check "file jmt write: exit" 0 "$(ka B "file jmt write" -f "file_contents=$work/jmt.good")"
jmt=$(find "${dirs[B]}" -name jmt.conf | head -1)
check "file jmt write of a refused table: exit" 1 \
  "$(ka B "file jmt write" -f "file_contents=$work/jmt.bad")"
check "... the old file is back" yes "$(cmp -s "$work/jmt.good" "$jmt" && echo yes)"
check "... and jmt loads it" 0 "$(ka B "jmt load")"

# A slow back end holds the first generation's junction while two reloads follow.
slow_port=$(peer_free_port)
python3 - "$slow_port" "$work/slow.started" <<'EOF' &
import socket, sys, time
port, started = int(sys.argv[1]), sys.argv[2]
import threading


def serve(conn):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            got = conn.recv(4096)
            if not got:
                return
            data += got
        if b"big.txt" not in data.split(b"\r\n", 1)[0]:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            return
        # 40000 bytes over three seconds.
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 40000\r\nConnection: close\r\n\r\n")
        conn.sendall(b"x" * 10000)
        open(started, "w").close()
        for _ in range(3):
            time.sleep(1)
            conn.sendall(b"x" * 10000)


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(8)
srv.settimeout(60)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
peers+=("$!")
peer_wait_port "$!" "$slow_port"
check "B: create /slow" 0 "$(ka B "create -t tcp -h 127.0.0.1 -p $slow_port /slow")"
curl -s -o "$work/slow.body" -w '%{http_code}' --max-time 30 -b "$jar" \
  "http://127.0.0.1:${ports[B]}/slow/big.txt" >"$work/slow.code" &
fetch=$!
for _ in $(seq 200); do [ -e "$work/slow.started" ] && break; sleep 0.05; done
check "the slow download began" yes "$([ -e "$work/slow.started" ] && echo yes)"
check "reload" 0 "$(ka B reload)"
check "a second reload while the download holds the old generation: exit" 1 "$(ka B reload)"
check "... errcode" 0x389832f4 "$(errcode)"
check_grep "... its text" "NTXAD0756W" "$work/out"
wait "$fetch"
check "... the download completes" "200 40000" \
  "$(cat "$work/slow.code") $(stat -c %s "$work/slow.body" 2>/dev/null)"

# The restart: a successor process takes B's port over and the old daemon ends.
check "server restart: exit" 0 "$(ka B "server restart")"
check_grep "server restart: said" "NTXAD0390I   The request to restart the server has been submitted" \
  "$work/out"
pid_file=${dirs[B]}/log/vexgardd-default.pid
next=
for _ in $(seq 300); do
  next=$(cat "$pid_file" 2>/dev/null)
  if [ -n "$next" ] && [ "$next" != "$b_pid" ] && ! kill -0 "$b_pid" 2>/dev/null &&
    (exec 3<>"/dev/tcp/127.0.0.1/${ports[B]}") 2>/dev/null; then break; fi
  sleep 0.1
done
[ -z "$next" ] || [ "$next" = "$b_pid" ] || peers+=("$next")
check "server restart: a new daemon" yes "$([ -n "$next" ] && [ "$next" != "$b_pid" ] && echo yes)"
check "server restart: the old one ended" no "$(kill -0 "$b_pid" 2>/dev/null && echo yes || echo no)"
check "server restart: the new one answers curl" 200 "$(jt_get /app/echo.txt -b "$jar")"

root=${dirs[B]}
jt_finish
