#!/usr/bin/env bash
# The administration frame and the junction commands through ksadmin against a running
# vexgardd, with loopback nginx and openssl s_server back ends:
# - the frame: how lines of each match score are answered, "help" alone, an open quote, a
#   requester without "s", the list of commands, and frames cut short or too long on the task
#   socket (the next request is still served);
# - create, add, show, offline, list, delete on a TCP junction to two nginx servers: the pages
#   come through, after offline only the second server is asked, show holds both servers'
#   STATUS and TOTREQ, list leaves out a junction the requester may not list, "/" is kept;
# - the object space: the branch and its children through ksadmin's object requests;
# - an SSL junction whose -D does not match the server gets the DN note and is recorded; its
#   basic-authentication password never leaves the daemon;
# - create's option checks, each refusal leaving the tables and the junction files as they
#   were;
# - with the distributed session cache, a virtual-host junction's replica set: required, and
#   one the cache knows;
# - without libvxadmin.so the daemon serves pages and takes no task.
#   admin_junctions_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases and peers' files of the test's own) are written as root for
# a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
jt_init vexgard_admin_jct
server=default-vexgardd-host

# sec_master (kq-admin: "s", "c" and "l" on the server) gets alice's password "secret"; the
# junction /hidden is one that kq-admin may change but not list.
hash=$(registry_password_hash <(echo secret))
registry_password "$root/etc/ks-registry.conf" sec_master "$hash"
cat >>"$root/etc/ks-policy.conf" <<'POL'

[acl:no-list]
group:kq-admin = Tcs
any-other = T

[object:/Vexgard/default-vexgardd/hidden]
acl = no-list
POL

# The junctions' key database trusts a private CA, which signed the SSL back end's certificate.
pki=$root/pki
peer_cert "$pki" other other.example "DNS:other.example" serverAuth "$pki"
peer_cert "$pki" client vexgard-junction "" clientAuth "$pki"
peer_keydb "$pki" client jct-client "$pki/ca.pem" "$root/etc/obfuscation.key"
jt_conf junction jct-cert-keyfile "$pki/client.kdb"
jt_conf junction jct-cert-keyfile-stash "$pki/client.sth"
a=$(peer_free_port) b=$(peer_free_port) tls=$(peer_free_port)
for n in a b; do
  p=${!n}
  peer_nginx_conf "$root/$n" "$p"
  peer_nginx_start "$root/$n"
  jt_peer "$PEER_PID"
  peer_wait_port "$PEER_PID" "$p" || { cat "$root/$n/start.err"; exit 1; }
done
openssl s_server -accept "127.0.0.1:$tls" -cert "$pki/other.pem" -key "$pki/other-key.pem" -www \
  -quiet >"$root/s_server.out" 2>&1 &
jt_peer $!
peer_wait_port $! "$tls" || { cat "$root/s_server.out"; exit 1; }
other_dn=$(openssl x509 -in "$pki/other.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
jt_start

umask 077
printf 'secret\n' >"$root/pw"
# One command line as sec_master (or USER): stdout and stderr in $root/out, the exit status.
ka() {
  KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u "${USER_:-sec_master}" -P "$root/pw" \
    server task "$server" "$1" >"$root/out" 2>&1
  echo $?
}
errcode() { sed -n 's/^vx-admin-errcode: //p' "$root/out"; }
first() { grep -v "^vx-admin-errcode: " "$root/out" | head -1; }

# --- the frame -------------------------------------------------------------------------------
# line | exit | first output line | vx-admin-errcode ("" when the task was not found)
while IFS='|' read -r line want_exit want_first want_code; do
  got=$(ka "$line")
  check "'$line': exit" "$want_exit" "$got"
  check "'$line': first line" "$want_first" "$(first)"
  check "'$line': errcode" "$want_code" "$(errcode)"
done <<'CASES'
show /|0|    Junction point: /|0x0
sh /|0|    Junction point: /|0x0
li|1|Command is ambiguous.  Try one of:|0x38cfc1ad
listr|0|/|0x0
show|1|Unknown or incomplete command.  Try one of:|0x38cfc1ad
show / extra|1|Unknown or incomplete command.  Try one of:|0x38cfc1ad
virtualhost|1|Command is ambiguous.  Try one of:|0x38cfc1ad
SHOW /|1|ksadmin: the server 'default-vexgardd-host' has no command 'SHOW /'; its commands:|
help|0|help takes the name of a command (help <command>); the commands of 'default-vexgardd-host':|
help zzz|1|ksadmin: no command of the server 'default-vexgardd-host' matches 'zzz'; its commands:|
create|1|NTXWM1314E   Must specify the junction type using the '-t' flag|0x38cfc522
show "/|1|Invalid command|0x38cfc1ad
# only a comment|0||0x0
CASES
# A line that no command takes, and help without a command, list the server's commands.
for line in "SHOW /" help "help zzz"; do
  ka "$line" >/dev/null
  check "'$line': the commands listed" "show <junction-point>|help <command>" \
    "$(grep -x -e '  *show <junction-point>' -e '  *help <command>' "$root/out" | sed 's/^ *//' | tr '\n' '|' | sed 's/|$//')"
done
ka "show" >/dev/null
check "an incomplete line lists its command's usage" "show <junction-point>" "$(sed -n 2p "$root/out")"
ka "help show" >/dev/null
check "help: usage heading" "Command: " "$(sed -n 1p "$root/out")"
check "help: usage" "$(printf '\tshow <junction-point>')" "$(sed -n 2p "$root/out")"
# The command list: every syntax that is not hidden, in registration order, help last.
check "listtasks" 0 "$(KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
  -P "$root/pw" server listtasks "$server" >"$root/out" 2>&1; echo $?)"
check "listtasks: create before show" "create <options> <junction-point>|show <junction-point>" \
  "$(grep -x -e 'create <options> <junction-point>' -e 'show <junction-point>' "$root/out" | tr '\n' '|' | sed 's/|$//')"
check "listtasks: help last" "help <command>" "$(grep -v '^vx-admin-errcode: ' "$root/out" | tail -1)"
check "listtasks: no hidden command" 0 "$(grep -c '^listremote$' "$root/out")"
check_grep "listtasks: a virtual-host command" "^virtualhost show <virtual-host-label>$" "$root/out"
USER_=alice ka "show /" >/dev/null
check "no s: denied" "NTXWA1203E   Permission denied" "$(first)"
check "no s: status 2" "0x2" "$(errcode)"

# What ksadmin refuses or cannot do: the exit status (2 when nothing was sent, 1 when the server
# did not run the request) and the first line, which says what is wrong.
kx() {
  KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master -P "$root/pw" "$@" \
    >"$root/out" 2>&1
  echo $?
}
while IFS='|' read -r args want_exit want_first; do
  # shellcheck disable=SC2086
  check "ksadmin $args: exit" "$want_exit" "$(kx $args)"
  check "ksadmin $args: what is wrong" "$want_first" "$(head -1 "$root/out")"
done <<'CASES'
server task nosuch show /|2|ksadmin: No server 'nosuch' is running: its socket nosuch.sock is not in the server directory
server listtasks nosuch|2|ksadmin: No server 'nosuch' is running: its socket nosuch.sock is not in the server directory
object list nosuch /Vexgard/default-vexgardd|2|ksadmin: No server 'nosuch' is running: its socket nosuch.sock is not in the server directory
server task ../nosuch show /|2|ksadmin: The server name '../nosuch' is not valid
server task default-vexgardd-host SHOW|1|ksadmin: the server 'default-vexgardd-host' has no command 'SHOW'; its commands:
object list default-vexgardd-host /Vexgard/other|1|NTXAD0312E   Object list failed: NTXAD0311I   Invalid object name.
server|2|usage: ksadmin -u <user> [-d <domain>] [-P <password file>] [-a <name>=<value>]...
-x server listtasks default-vexgardd-host|2|usage: ksadmin -u <user> [-d <domain>] [-P <password file>] [-a <name>=<value>]...
CASES
kx server task nosuch "show /" >/dev/null
check "no such server: the registered servers listed" \
  "ksadmin: the servers registered in $root/var/ksadminapi/servers: default-vexgardd-host" "$(sed -n 2p "$root/out")"
for flag in -help --help -h; do
  check "ksadmin $flag: exit 0" 0 \
    "$("$build/programs/ksadmin/ksadmin" "$flag" >"$root/out" 2>"$root/err"; echo $?)"
  check "ksadmin $flag: the usage on standard output" "usage: ksadmin -u <user> [-d <domain>] [-P <password file>] [-a <name>=<value>]..." \
    "$(head -1 "$root/out")$(cat "$root/err")"
done

# The password: from an owner-only file, or standard input; a file others may read is refused
# before anything is sent.
chmod 640 "$root/pw"
check "a password file others may read: refused" 2 "$(ka "show /")"
check_grep "a password file others may read: the reason" "mode 0600" "$root/out"
chmod 600 "$root/pw"
check "the password from standard input" 0 \
  "$(printf 'secret\n' | KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
       server task "$server" "show /" >"$root/out" 2>&1; echo $?)"
check "a wrong password" 2 \
  "$(printf 'wrong\n' | KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
       server task "$server" "show /" >"$root/out" 2>&1; echo $?)"

# Frames the listener refuses; each time the next request is still served.
sock=$root/var/ksadminapi/servers/$server.sock
for frame in short long; do
  python3 - "$sock" "$frame" <<'PY'
import socket, struct, sys
path, kind = sys.argv[1:]
s = socket.socket(socket.AF_UNIX)
s.connect(path)
if kind == "short":
    # Seven fields announced, two sent.
    s.sendall(struct.pack(">I", 7) + struct.pack(">I", 6) + b"KQADM1" + struct.pack(">I", 5))
else:
    # One field over the 64 KiB limit.
    s.sendall(struct.pack(">I", 1) + struct.pack(">I", 70000) + b"x" * 70000)
s.shutdown(socket.SHUT_WR)
s.settimeout(30)
try:
    while s.recv(4096):
        pass
except OSError:
    pass
PY
  check "after a $frame frame the next request is served" 0 "$(ka "show /")"
done

# --- junctions to two nginx servers ------------------------------------------------------------
check "create /shop" 0 "$(ka "create -t tcp -h 127.0.0.1 -p $a /shop")"
check "create /shop: message" "Created junction at /shop" "$(first)"
check "through /shop: nginx answers" 200 "$(jt_get /shop/one)"
check_grep "nginx a got /one" '"GET /one ' "$root/a/access.log"
check "add a second server" 0 "$(ka "add -h 127.0.0.1 -p $b /shop")"
check "add: message" "Added server at /shop" "$(first)"
ka "show /shop" >/dev/null
check "show: two STATUS" 2 "$(grep -c '<STATUS>' "$root/out")"
check "show: two TOTREQ" 2 "$(grep -c '<TOTREQ>' "$root/out")"
check "show: the elements close the junction" "</JUNCTION>" \
  "$(grep -A1 '<TOTREQ>' "$root/out" | tail -1)"
first_id=$(sed -n 's/^        ID: //p' "$root/out" | head -1)
check "offline the first server" 0 "$(ka "offline -i $first_id /shop")"
before=$(grep -c '"GET /later' "$root/a/access.log" 2>/dev/null)
for i in $(seq 10); do jt_get /shop/later >/dev/null; done
check "after offline the second server gets every request" 10 \
  "$(log_count '"GET /later' "$root/b/access.log" 10)"
check "after offline the first gets none" "${before:-0}" "$(grep -c '"GET /later' "$root/a/access.log")"
ka "show /shop" >/dev/null
check "show: the first server is offline" "        Operational State: Offline" \
  "$(grep 'Operational State' "$root/out" | head -1)"
check "online again" 0 "$(ka "online -i $first_id /shop")"

check "create /hidden" 0 "$(ka "create -t tcp -h 127.0.0.1 -p $a /hidden")"
ka list >/dev/null
check "list: /shop and the root, not /hidden" "/ /shop" \
  "$(grep -v '^vx-admin-errcode' "$root/out" | sort | tr '\n' ' ' | sed 's/ $//')"
ka listremote >/dev/null
check "listremote: only /shop" "/shop" "$(grep -v '^vx-admin-errcode' "$root/out" | tr '\n' ' ' | sed 's/ $//')"

# The object space: the branch described, its children listed with their kinds, names outside
# the branch refused, and a listing only where the requester holds "l".
obj() {
  KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master -P "$root/pw" \
    object "$1" "$server" "$2" >"$root/out" 2>&1
  echo $?
}
branch=/Vexgard/default-vexgardd
check "object show: the branch" 0 "$(obj show "$branch")"
check_grep "object show: the branch's host" "^$branch Object from host [^ ]+\.$" "$root/out"
check "object list: the branch" 0 "$(obj list "$branch")"
check_grep "object list: a junction" "^$branch/shop \(Junction\)$" "$root/out"
check_grep "object list: a file of the root junction" "^$branch/index.html \(File\)$" "$root/out"
check_grep "object list: a directory of the root junction" "^$branch/private \(Directory\)$" "$root/out"
# A listing that fails says why and exits 1.
while IFS='|' read -r name want; do
  check "object list $name: exit" 1 "$(obj list "$name")"
  check "object list $name" "NTXAD0312E   Object list failed: $want" "$(head -1 "$root/out")"
done <<CASES
${branch}x|NTXAD0311I   Invalid object name.
/Vexgard/other|NTXAD0311I   Invalid object name.
shop|NTXAD0311I   Invalid object name.
$branch/hidden|NTXWA1063E   Forbidden
$branch/shop|NTXWA1954E   HTTP list request failed
CASES
check "delete /: refused" 1 "$(ka "delete /")"
check "delete /: status" "0x38cf04c4" "$(errcode)"
check "delete /hidden" 0 "$(ka "delete /hidden")"
check "delete /hidden: message" "Deleted junction from /hidden" "$(first)"
check "/hidden is gone" 1 "$(ka "show /hidden")"

# --- throttle, remove, and the virtual-host forms -----------------------------------------------
check "throttle every server of /shop" 0 "$(ka "throttle /shop")"
ka "show /shop" >/dev/null
check "show: both servers throttled" 2 "$(grep -c 'Operational State: Throttle' "$root/out")"
check "show: with their times" 2 "$(grep -c '        Throttled at: ' "$root/out")"
second_id=$(sed -n 's/^        ID: //p' "$root/out" | sed -n 2p)
check "online clears the throttle" 0 "$(ka "online /shop")"
ka "show /shop" >/dev/null
check "show: no throttle time after online" 0 "$(grep -c 'Throttled at' "$root/out")"
ka "throttle -i 11111111-2222-4333-8444-555555555555 /shop" >/dev/null
check "throttle of a server the junction lacks" "0x38983318" "$(errcode)"
ka "remove /shop" >/dev/null
check "remove without -i" "NTXWM1330E   Must specify a server to remove using the '-i' flag|Try the 'delete' command instead" \
  "$(grep -v '^vx-admin-errcode' "$root/out" | tr '\n' '|' | sed 's/|$//')"
check "remove the second server" 0 "$(ka "remove -i $second_id /shop")"
check "remove: message" "Removed server $second_id from /shop." "$(first)"
ka "show /shop" >/dev/null
check "one server left" 1 "$(grep -c '<TOTREQ>' "$root/out")"
check "virtualhost create" 0 "$(ka "virtualhost create -t tcp -h 127.0.0.1 -p $a vh1")"
check "virtualhost create: message" "Created Virtual Host Junction at vh1" "$(first)"
ka "virtualhost show vh1" >/dev/null
check "the virtual host name with the port" "    Virtual hostname: 127.0.0.1:$a" \
  "$(grep '^    Virtual hostname: ' "$root/out")"
ka "virtualhost list" >/dev/null
check "virtualhost list" "vh1" "$(first)"
while IFS='|' read -r line want; do
  ka "$line" >/dev/null
  check "'$line'" "$want" "$(errcode)"
done <<'CASES'
virtualhost create -t tcp -h 127.0.0.1 a/b|0x38cfc829
virtualhost create -t tcp -h 127.0.0.1|0x38cfc828
create -t tcp -h 127.0.0.1|0x38cfc523
virtualhost create -t mutual -h 127.0.0.1 vh2|0x38cfc7f7
virtualhost create -t tcp -h 127.0.0.1 -z rs1 vh2|0x38983141
virtualhost create -t local vh2|0x38cfc7f7
virtualhost create -t localtcp vh2|0x38cfc813
virtualhost delete nosuch|0x38cf04b1
add -h 127.0.0.1 /nosuch|0x38cf04b1
add -h 127.0.0.1 /|0x38cfc53e
offline /|0x38983314
CASES
check "virtualhost delete vh1" 0 "$(ka "virtualhost delete vh1")"
ka "help create" >/dev/null
check_grep "help create: the option lines" "^    -h <hostname>  " "$root/out"

# --- an SSL junction with a DN the server does not have ---------------------------------------
check "create /sec" 0 "$(ka "create -t ssl -h 127.0.0.1 -p $tls -D CN=expected -B -U jctuser -W jct-pw-42 /sec")"
check_grep "the DN note" "NTXWM1472I" "$root/out"
check_grep "the server's DN" "^\"$other_dn\"$" "$root/out"
check_grep "recorded all the same" "^Created junction at /sec$" "$root/out"
ka "show /sec" >/dev/null
check_grep "show: the user name" "Vexgard Username: jctuser" "$root/out"
check "show: no password" 0 "$(grep -c -e 'jct-pw-42' -e "$(printf 'jctuser\njct-pw-42' | base64)" "$root/out")"
check "no password in the daemon's logs" 0 "$(cat "$root"/log/* "$root/vexgardd.out" | grep -c 'jct-pw-42')"

# --- create's option checks --------------------------------------------------------------------
files_before=$(ls "$jdb" | sort | md5sum)
ka list >/dev/null; list_before=$(cat "$root/out")
while IFS='|' read -r options want; do
  ka "create -t tcp -h 127.0.0.1 -p $a $options /bad" >/dev/null
  check "create $options" "$want" "$(errcode)"
done <<'CASES'
-l 50|0x38cfc5d4
-l 50 -L 40|0x38cfc5d4
-l 101 -L 101|0x38cfc5d3
-l 2x -L 40|0x38cfc5d3
-b vyq|0x38cfc52d
-T res|0x38cfc52c
-c kq_bogus|0x38cfc5de
-j -J onfocus,bogus|0x38cfc5f2
-C|0x38983141
-9|0x38983141
-u 11111111-2222-4333-8444-555555555555|0x38cfc58b
-P 8443|0x38cfc5f4
-b bogus|0x38cfc516
-A -F key.kdb|0x38cfc5e3
-e utf9|0x38cfcfc5
CASES
while IFS='|' read -r given want; do
  ka "create -t tcp -h 127.0.0.1 -p $given /bad" >/dev/null
  check "create -p $given" "$want" "$(errcode)"
done <<'CASES'
0|0x38cfc529
65536|0x38cfc529
65617|0x38cfc529
80x|0x38cfc529
-80|0x38983141
CASES
ka "create -t tcp -h 127.0.0.1 -p $a app" >/dev/null
check "a point without /" "0x38cfc82a" "$(errcode)"
ka "create -t tcp -h 127.0.0.1 -p $a /shop" >/dev/null
check "an existing junction without -f" "0x38cfc524" "$(errcode)"
check "refusals leave the junction files" "$files_before" "$(ls "$jdb" | sort | md5sum)"
ka list >/dev/null
check "refusals leave the table" "$list_before" "$(cat "$root/out")"

jt_stop

# --- virtual-host junctions with the distributed session cache --------------------------------
# On the session management server ksksvd (plain HTTP on the loopback, its embedded store),
# with the replica set rs1 configured: -z must name a replica set the cache knows, and a
# virtual-host junction needs one.
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$root/pac.keys
printf '[ksksvd]\nlisten = 127.0.0.1:0\nport-file = %s\nallow-plain-http = yes\n' \
  "$root/dsess.port" >"$root/ksksvd.conf"
"$build/programs/ksksvd/ksksvd" -config "$root/ksksvd.conf" -foreground >"$root/dsess.out" 2>&1 &
jt_peer $!
for _ in $(seq 100); do [ -s "$root/dsess.port" ] && break; sleep 0.1; done
[ -s "$root/dsess.port" ] || { echo "FAIL ksksvd did not start"; cat "$root/dsess.out"; exit 1; }
jt_conf session dsess-enabled yes
jt_conf dsess dsess-replica-name replica-a
jt_conf dsess dsess-sess-id-pool-size 4
jt_conf dsess dsess-cluster-name c1
jt_conf dsess-cluster timeout 5
jt_conf dsess-cluster:c1 server "9,http://127.0.0.1:$(cat "$root/dsess.port")/DSess/services/DSess"
jt_conf dsess-cluster:c1 response-by 1
jt_conf replica-sets replica-set rs1
jt_start
while IFS='|' read -r options want want_line; do
  ka "virtualhost create -t tcp -h 127.0.0.1 -p $a $options vh3" >/dev/null
  check "dsess: virtualhost create $options" "$want" "$(errcode)"
  check "dsess: virtualhost create $options: message" "$want_line" "$(first)"
done <<'CASES'
-z nosuch|0x38b9a429|NTXNS1064E   Unknown replica set 'nosuch'
|0x389832f1|NTXAD0752E   A replica set must be specified for the virtual host junction 'vh3'.
-z rs1|0x0|Created Virtual Host Junction at vh3
CASES
ka "virtualhost create -t localtcp -v vh.example -d $root/www-default/docs vh4" >/dev/null
check "dsess: a local virtual-host junction needs one too" "0x389832f1" "$(errcode)"
ka "virtualhost show vh3" >/dev/null
check_grep "dsess: show names the replica set" "^    Replica Set: rs1$" "$root/out"
check "dsess: virtualhost delete vh3" 0 "$(ka "virtualhost delete vh3")"
jt_stop
jt_conf session dsess-enabled no

# Without the service library the daemon says so and serves on; no task reaches it.
rm "$root/lib/libvxadmin.so"
jt_start
check "without libvxadmin.so: pages are served" 200 "$(jt_get /index.html)"
check_grep "without libvxadmin.so: the message" "NTXAD0309E" "$root/vexgardd.out"
check "without libvxadmin.so: no task" 2 "$(ka "show /")"
jt_stop

# A daemon that is down: stopped cleanly it has left the registry; killed, its socket is left
# behind. Either way ksadmin says the server is not running.
ln -sf "$build/webruntime/vxadmin/libvxadmin.so" "$root/lib/libvxadmin.so"
check "a stopped daemon: exit" 2 "$(ka "show /")"
check "a stopped daemon: what is wrong" \
  "ksadmin: No server '$server' is running: its socket $server.sock is not in the server directory" \
  "$(head -1 "$root/out")"
jt_start
check "the daemon again: served" 0 "$(ka "show /")"
kill -KILL "$daemon"
wait "$daemon" 2>/dev/null
daemon=
check "a killed daemon: exit" 2 "$(ka "show /")"
check "a killed daemon: what is wrong" \
  "ksadmin: The server '$server' is not running: it ended without taking its socket out of the server directory" \
  "$(head -1 "$root/out")"
# No server directory at all, as in an install root where no server ever ran.
mv "$root/var/ksadminapi/servers" "$root/var/ksadminapi/servers.away"
check "no server directory: exit" 2 "$(ka "show /")"
check "no server directory: what is wrong" \
  "ksadmin: No server is registered: the server directory $root/var/ksadminapi/servers does not exist (KS_INSTALL_ROOT names the servers' install root)" \
  "$(head -1 "$root/out")"
jt_finish
