#!/usr/bin/env bash
# The session management server's administration plug-in (vrksv_admsvc.so) hosted by vexgardd's
# authorization runtime through [aznapi-admin-services], reached with ksadmin and with a task
# line as other servers send it:
# - the task list ends with the plug-in's fourteen commands, the instances listing first;
# - an empty task lists every usage as ambiguous, "ksv" and "ksv <unknown word>" the fourteen
#   usages as unknown or incomplete; "help" names the server twice, "help ksv key show" gives the
#   command and its description; a quoted realm name with a blank stays one word;
# - a relative library path stops the daemon's start;
# - end to end, with two vexgardd instances keeping their sessions in one ksksvd (HTTPS, every
#   client with a certificate of the test CA; the plug-in with the administration host's):
#   the logins' sessions are listed, terminating the user's sessions ends them at both
#   instances, and after a key change the current sessions are still honoured.
#   admin_ksv_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
plugin=$build/sessionserver/azn_service/vrksv_admsvc.so
server=default-vexgardd-host

work=$(mktemp -d /tmp/vexgard_admin_ksv.XXXXXX)
roots=()
cleanup_all() {
  for r in "${roots[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$r"; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$work"
  jt_cleanup
}
trap cleanup_all EXIT

# The registry of the instances and of ksksvd: sec_master (kq-admin: "s" on the server, and the
# session server's administrators) gets alice's password "secret".
hash=$(registry_password_hash <(echo secret))
{ cat "$src/data/security/ks-registry.conf"; demo_users; } |
  sed "s|^\[user:sec_master\]\$|[user:sec_master]\npassword = $hash|" >"$work/ks-registry.conf"

# A test CA: ksksvd's key database, the members' one and the administration host's one (each
# client's certificate vouched for by the CA, which every database trusts).
pki=$work/pki
mkdir -p "$pki"
(umask 077 && openssl rand -hex 32 >"$pki/stash.key")
peer_cert "$pki" ksksvd 127.0.0.1 IP:127.0.0.1 serverAuth "$pki"
peer_keydb "$pki" ksksvd server "$pki/ca.pem" "$pki/stash.key"
for client in member admin; do
  peer_cert "$pki" "$client" "$client" "" clientAuth "$pki"
  peer_keydb "$pki" "$client" "$client" "$pki/ca.pem" "$pki/stash.key"
done

# ksksvd on the loopback over HTTPS, every client with a certificate; its embedded store, its
# port in $work/ksksvd.port, sec_master's group kq-admin its administrators.
cat >"$work/ksksvd.conf" <<CONF
[ksksvd]
listen = 127.0.0.1:0
port-file = $work/ksksvd.port
ssl-keyfile = $pki/ksksvd.kdb
ssl-keyfile-stash = $pki/ksksvd.sth
ssl-keyfile-label = server
key-lifetime = 0
admin-group = kq-admin
CONF
KS_KSIRA_REGISTRY_FILE=$work/ks-registry.conf "$build/programs/ksksvd/ksksvd" \
  -config "$work/ksksvd.conf" -foreground >"$work/ksksvd.out" 2>&1 &
jt_peer $!
for _ in $(seq 100); do [ -s "$work/ksksvd.port" ] && break; sleep 0.1; done
[ -s "$work/ksksvd.port" ] || { echo "FAIL ksksvd did not start"; cat "$work/ksksvd.out"; exit 1; }
ksv_port=$(cat "$work/ksksvd.port")
# Credentials travel to the session server as PACs, under one key file of both instances.
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$work/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$work/pac.keys

# One vexgardd instance hosting the plug-in, its sessions in ksksvd under the replica name.
declare -A ports dirs pids confs
instance() {  # name replica-name
  jt_init "vexgard_admin_ksv_$1"
  roots+=("$root")
  cp "$work/ks-registry.conf" "$root/etc/ks-registry.conf"
  # The plug-in reaches ksksvd with the administration host's certificate.
  printf '[ksv]\nlocation = 127.0.0.1:%s\ninstances = DSess\ntimeout = 30\n%s\n%s\n%s\n' \
    "$ksv_port" "ssl-keyfile = $pki/admin.kdb" "ssl-keyfile-stash = $pki/admin.sth" \
    "ssl-keyfile-label = admin" >"$root/etc/ksksvclicfg.conf"
  jt_conf aznapi-admin-services ksv-admin "$plugin"
  jt_conf session dsess-enabled yes
  jt_conf dsess dsess-replica-name "$2"
  jt_conf dsess dsess-sess-id-pool-size 4
  jt_conf dsess dsess-cluster-name c1
  jt_conf dsess-cluster timeout 5
  jt_conf dsess-cluster:c1 server "9,https://127.0.0.1:$ksv_port/DSess/services/DSess"
  jt_conf dsess-cluster:c1 response-by 1
  jt_conf dsess-cluster:c1 ssl-keyfile "$pki/member.kdb"
  jt_conf dsess-cluster:c1 ssl-keyfile-stash "$pki/member.sth"
  jt_conf dsess-cluster:c1 ssl-keyfile-label member
  umask 077
  printf 'secret\n' >"$root/pw"
  umask 022
  jt_start
  ports[$1]=$port dirs[$1]=$root pids[$1]=$daemon confs[$1]=$conf
  peers+=("$daemon")
  daemon=
}
on() { port=${ports[$1]} root=${dirs[$1]} conf=${confs[$1]}; }
ka() {  # command line (one argument, sent as it is) [user]
  KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u "${2:-sec_master}" -P "$root/pw" \
    server task "$server" "$1" >"$root/out" 2>&1
  echo $?
}
body() { grep -v "^vx-admin-errcode: " "$root/out"; }
errcode() { sed -n 's/^vx-admin-errcode: //p' "$root/out"; }

instance A replica-a
on A

# --- the task list ----------------------------------------------------------------------------
check "listtasks" 0 "$(KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
  -P "$root/pw" server listtasks "$server" >"$root/out" 2>&1; echo $?)"
grep '^ksv' "$root/out" >"$work/ksv.tasks"
check "listtasks: fourteen plug-in tasks" 14 "$(wc -l <"$work/ksv.tasks")"
check "listtasks: the instances listing first" "ksv instances list" "$(head -1 "$work/ksv.tasks")"
check "listtasks: the replica-set listing last" \
  "ksv{.<instance>} replica set list [-realm <session-realm-name>]" "$(tail -1 "$work/ksv.tasks")"
check "listtasks: the frame's commands stay in front" 0 \
  "$(head -1 "$root/out" | grep -c '^ksv')"

# --- candidates and help ----------------------------------------------------------------------
# line | first output line | usage lines after it
while IFS='|' read -r line want_first want_usages; do
  ka "$line" >/dev/null
  check "'$line': first line" "$want_first" "$(body | head -1)"
  check "'$line': usage lines" "$want_usages" "$(body | grep -c $'^\t')"
  check "'$line': errcode" 0x0 "$(errcode)"
done <<'CASES'
|The command is ambiguous. Try one of:|28
ksv|The command is unknown or incomplete. Try one of:|14
ksv frobnicate|The command is unknown or incomplete. Try one of:|14
frobnicate|The command is unknown or incomplete. Try one of:|13
ksv realm show my realm|The command is unknown or incomplete. Try one of:|14
CASES
ka "ksv frobnicate" >/dev/null
check "'ksv frobnicate': the instances listing first" "$(printf '\tksv instances list')" \
  "$(body | sed -n 2p)"

check "help" 0 "$(ka help)"
check "help: names the server twice" 2 "$(body | grep -c "$server")"
check_grep "help: the task list" "^	server listtasks $server\$" "$root/out"
check_grep "help: a task's help" "^	server task $server help <task>\$" "$root/out"
check "help ksv key show" 0 "$(ka "help ksv key show")"
check "help ksv key show: the command" "$(printf 'Command:\n\tksv{.<instance>} key show\n\nDescription:Shows the key details.')" \
  "$(body)"
check "help ksv ke sh: abbreviated" 0 "$(ka "help ksv ke sh")"
check_grep "help ksv ke sh: the description" "^Description:Shows the key details\.$" "$root/out"

# Quoted, the realm name with a blank is one word (unquoted it is two, one too many: above):
# the command runs.
ka 'ksv realm show "my realm"' >/dev/null
check "quoted realm name: no candidate list or usage" 0 \
  "$(body | grep -c -e '^Usage:' -e 'Try one of:')"
check "quoted realm name: an answer" 1 "$(body | grep -c '^HVJS')"

# A command that asks no server: the configured instances.
check "ksv instances list" 0 "$(ka "ksv instances list")"
check "ksv instances list: the instance" DSess "$(body)"

# The plug-in's tasks need what the server commands need: alice has no "s" on the server.
check "alice: help" 1 "$(ka help alice)"
check_grep "alice: denied" "^NTXWA1203E   Permission denied$" "$root/out"
check "alice: no help text" 0 "$(grep -c "listtasks" "$root/out")"

# A frame command still runs in the frame.
check "frame command: server list" 0 "$(ka "server list")"

# A task line as other servers send it: the plug-in's text comes back as lines.
check "task line: help ksv key show" "Command:|	ksv{.<instance>} key show||Description:Shows the key details." \
  "$(KS_INSTALL_ROOT=$root "$build/tests/kswebgtw/admin_task_line" sec_master secret "$server" \
     "help ksv key show" 2>&1 | paste -sd'|')"

# --- end to end: two instances, one session server -----------------------------------------
instance B replica-b
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }
private() { jt_get /private/ -b "$1" >/dev/null; title; }  # the page's title at the instance
# The page's title at both instances, once it is WANT at both (or after 15 s).
both() {  # want
  local _ got
  for _ in $(seq 75); do
    got="$(on A; private "$work/a.jar") $(on B; private "$work/b.jar")"
    [ "$got" = "$1 $1" ] && break
    sleep 0.2
  done
  echo "$got"
}
login_both() {
  rm -f "$work/a.jar" "$work/b.jar"
  on A; check "$1: alice logs in at A" 200 "$(jt_login alice secret "$work/a.jar")"
  on B; check "$1: alice logs in at B" 200 "$(jt_login alice secret "$work/b.jar")"
  check "$1: her pages at both" "Private Private" "$(both Private)"
}
sessions() {  # the session lines of "ksv session list" for alice
  on A
  ka "ksv session list -realm default alice 0" >/dev/null
  body | grep -c ' UTC'
}

login_both "first logins"
check "session list: both logins' sessions" 2 "$(sessions)"
check "session list: errcode" 0x0 "$(on A; errcode)"
check_grep "session list: the counts" "^2 matching sessions found, 2 sessions returned$" \
  "${dirs[A]}/out"
check "terminate all_sessions alice" 0 "$(ka "ksv session terminate all_sessions alice -realm default")"
check "after the termination: the login page at both" "Login Login" "$(both Login)"
check "session list: none left" 0 "$(sessions)"

login_both "after the termination"
on A
check "key change" 0 "$(ka "ksv key change")"
check_grep "key change: the new key" "^New ID: " "$root/out"
check "after the key change: her sessions still honoured" "Private Private" "$(both Private)"

# --- a library named by a relative path stops the start -------------------------------------
on A
kill -TERM "${pids[A]}"
wait "${pids[A]}"
check "A stops cleanly" 0 "$?"
kept=()
for p in "${peers[@]}"; do [ "$p" = "${pids[A]}" ] || kept+=("$p"); done
peers=("${kept[@]}")
jt_conf aznapi-admin-services ksv-admin vrksv_admsvc.so
KS_INSTALL_ROOT=$root timeout 120 "$root/bin/vexgardd" -config "$conf" -foreground \
  >"$root/relative.out" 2>&1
rc=$?
check "relative library path: the daemon does not start" yes \
  "$([ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && echo yes || echo "no ($rc)")"
check_grep "relative library path: named" \
  "administration service 'ksv-admin vrksv_admsvc\.so' needs a name and an absolute path" \
  "$root/relative.out"

jt_finish
