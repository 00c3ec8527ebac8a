#!/usr/bin/env bash
# The operational commands through ksadmin against a running vexgardd that is its cluster's
# master, with ARM reporting available:
# - the cluster lines: both restart options refused with their own status, the status report
#   (abbreviated too), the configuration version in lower-case hex;
# - the session lines: a malformed session id, a user without sessions, and a logged-in
#   user's sessions ended (the second run finds none);
# - "arm on" twice, "arm off", "cache flush all", "dynurl update" with no map file;
# - export answers the version and every junction file; reload takes a new file in;
# - jmt load without a mapping file, jmt clear, a jdb archive exported and imported back;
# - file cat's segments, limit, prefix, text check and encoded walk, and the names it refuses;
#   file delete, also of a missing file;
# - the visible list holds the commands, the hidden ones stay out of it.
#   admin_ops_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_admin_ops
server=default-vexgardd-host

# sec_master (kq-admin: "s" on the server) gets alice's password "secret".
hash=$(registry_password_hash <(echo secret))
registry_password "$root/etc/ks-registry.conf" sec_master "$hash"
jt_conf cluster is-master yes
jt_conf cluster max-wait-time 5
jt_conf ldap bind-pwd secret
jt_conf arm enable-arm yes
# Sessions are tracked by their owner, so that a user's sessions can be listed.
jt_conf session user-session-ids yes
jt_conf arm library "$build/platform/arm4/libarm4.so"
# The configuration data log in a directory of its own, apart from the server log's.
mkdir -m 700 "$root/cdl"
jt_own "$root/cdl"
jt_conf logging config-data-log "$root/cdl/config_data.log"
jt_start

umask 077
printf 'secret\n' >"$root/pw"
ka() {
  KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master -P "$root/pw" \
    server task "$server" "$1" >"$root/out" 2>&1
  echo $?
}
errcode() { sed -n 's/^vx-admin-errcode: //p' "$root/out"; }
first() { grep -v "^vx-admin-errcode: " "$root/out" | head -1; }

check "alice logs in" 200 "$(jt_login alice secret "$root/jar")"

# line | exit | first output line (an extended regex) | vx-admin-errcode
while IFS='|' read -r line want_exit want_first want_code; do
  got=$(ka "$line")
  check "'$line': exit" "$want_exit" "$got"
  if [[ "$(first)" =~ ^${want_first}$ ]]; then echo "ok   '$line': first line"; else
    echo "FAIL '$line': first line '$(first)' does not match '$want_first'"
    failures=$((failures + 1)); fi
  check "'$line': errcode" "$want_code" "$(errcode)"
done <<'CASES'
cluster restart -ripple -status|1|NTXAD0446E   Both the '-ripple' and '-status' options cannot be specified at the same time\.|0x389831be
cluster restart -s|0|NTXAD0444I   The cluster has been restarted\.|0x0
cluster last-modified|0|0x[0-9a-f]+|0x0
terminate session _abc|1|NTXAD0342E   Error reading input user session id\.|0x38983156
terminate all_sessions nobody|1|NTXAD0344I   User not logged in\.|0x38983158
terminate all_sessions alice|0||0x0
terminate all_sessions alice|1|NTXAD0344I   User not logged in\.|0x38983158
arm on|0||0x0
arm on|1|NTXNS1365W   ARM transaction reporting is already on\.|0x38b9a555
arm off|0||0x0
arm off|1|NTXNS1366W   ARM transaction reporting is already off\.|0x38b9a556
cache flush all|0|Document cache flushed\.|0x0
dynurl update|1|NTXWM1490E.*|0x38cfc5d2
file jmt read|1|NTXAD0363E   The jmt configuration file .*/jmt\.conf cannot be opened for reading\.|0x3898316b
CASES
ka "cluster last-modified" >/dev/null
newest=$(stat -c %Y "$root/etc/vexgardd-default.conf" "$jdb"/*.xml 2>/dev/null | sort -n | tail -1)
check "last-modified: the newest of the configuration and junction files" \
  "$(printf '0x%x' "$newest")" "$(first)"

# The junction database: export answers every junction file, reload takes a new file in.
check "export" 0 "$(ka export)"
check_grep "export: the version" "^version: KS6\.1\.0$" "$root/out"
check_grep "export: the root junction" "^junction points: /$" "$root/out"
check_grep "export: its file" "^junction data: <JUNCTION>$" "$root/out"
python3 - "$jdb" <<'PY'
import base64, os, sys
db = sys.argv[1]
root = open(os.path.join(db, "Lw==.xml")).read()
name = base64.b64encode(b"/copy").decode()
open(os.path.join(db, name + ".xml"), "w").write(root.replace("<NAME>/</NAME>", "<NAME>/copy</NAME>"))
PY
jt_own "$jdb"
check "before reload: /copy is no junction" 0 "$(ka list >/dev/null; grep -cx '/copy' "$root/out")"
check "reload" 0 "$(ka reload)"
check "after reload: /copy is a junction" 1 "$(ka list >/dev/null; grep -cx '/copy' "$root/out")"

# The junction mapping table and the junction archive.
while IFS='|' read -r line want_exit want_first want_code; do
  check "'$line': exit" "$want_exit" "$(ka "$line")"
  check "'$line': first line" "$want_first" "$(first)"
  check "'$line': errcode" "$want_code" "$(errcode)"
done <<'CASES'
jmt load|1|NTXWM1467I   Missing config file "jmt.conf", JMT Table not loaded|0x38cfc5bb
jmt clear|0|NTXWM1463I   JMT Table successfully cleared|0x0
jdb export file path=x.db|0|NTXAD0385I   Junction database successfully exported|0x0
delete /copy|0|Deleted junction from /copy|0x0
jdb import file path=x.db|0|NTXAD0384I   Junction database successfully imported|0x0
jdb export file path=../x.db|1|NTXAD1050E   The filename must not contain any path information.|0x3898341a
CASES
check "jdb import: /copy is back" 1 "$(ka list >/dev/null; grep -cx '/copy' "$root/out")"

# file cat: segments of a file of the transfer directory, its text check and its encoding, and
# the names it refuses.
xfer=$root/var/transfer/default
mkdir -p -m 700 "$root/var/transfer" "$xfer"
head -c 3000 /dev/urandom | base64 -w0 | head -c 1500 >"$xfer/text.txt"
head -c 5000 /dev/urandom >"$xfer/bin.dat"
ln -s /etc/hostname "$xfer/out.txt"
jt_own "$root/var/transfer"
body() { grep -v "^vx-admin-errcode: " "$root/out" | tr -d '\n'; }
check "file cat 0: exit" 0 "$(ka "file cat text.txt 0")"
check "file cat 0: 1024 bytes" "$(head -c 1024 "$xfer/text.txt")" "$(body)"
check "file cat 1024: exit" 0 "$(ka "file cat text.txt 1024")"
check "file cat 1024: the last 476 bytes" "$(tail -c 476 "$xfer/text.txt")" "$(body)"
check "file cat 1500: exit" 1 "$(ka "file cat text.txt 1500")"
check "file cat 1500: errcode" 0x38cfc196 "$(errcode)"
check_grep "file cat 1500: the end-of-file text" "^Unexpected end of file .*/text\.txt$" "$root/out"
ka "file cat text.txt 0 -max 10" >/dev/null
check "file cat -max 10" "$(head -c 10 "$xfer/text.txt")" "$(body)"
ka "file cat text.txt 20:d:: -max 5" >/dev/null
check "file cat 20:d::" "d::$(cut -c21-25 "$xfer/text.txt")" "$(body)"
check "file cat of a binary file: exit" 1 "$(ka "file cat bin.dat 0")"
check "file cat of a binary file: errcode" 0x3898318a "$(errcode)"
offset=0
: >"$root/rebuilt"
while [ "$(ka "file cat bin.dat $offset:d:: -encode")" = 0 ]; do
  body | sed 's/^d:://' | base64 -d >>"$root/rebuilt"
  offset=$((offset + 1024))
  [ "$offset" -lt 20000 ] || break
done
check "file cat -encode: the walk ends at the end of file" 0x38cfc196 "$(errcode)"
check "file cat -encode: the walk rebuilds the file" "$(sha256sum <"$xfer/bin.dat")" \
  "$(sha256sum <"$root/rebuilt")"
# The registry beside the instance file holds the password hashes. Out of the places also: a
# way out by "..", a linked directory or file, a directory whose name starts as a place's.
ln -s /etc "$root/log/etc-link"
ln -s /etc/hostname "$root/log/host.txt"
mkdir -p "$root/log-evil" && echo x >"$root/log-evil/x.txt"
for name in "../../etc/shadow" "[jdb]../x" "/etc/passwd" "out.txt" "$root/etc/ks-registry.conf" \
  "$root/log/../etc/ks-registry.conf" "$root/log/etc-link/passwd" "$root/log/host.txt" \
  "$root/log-evil/x.txt" "$root/cdl/../log-evil/x.txt"; do
  ka "file cat \"$name\" 0" >/dev/null
  check "file cat $name: refused" 0x3898341a "$(errcode)"
done
# The places the notes give: the instance file's directory, the server log's (the PID file
# beside it) and the configuration data log's.
while IFS='|' read -r what name want; do
  check "file cat of $what: exit" 0 "$(ka "file cat $name 0 -max 44")"
  check "file cat of $what" "$want" "$(body)"
done <<CASES
the instance file|$conf|$(head -c 44 "$conf" | tr -d '\n')
the PID file beside the server log|$root/log/vexgardd-default.pid|$(tr -d '\n' <"$root/log/vexgardd-default.pid")
the configuration data log|$root/cdl/config_data__default-vexgardd-host.log|============================================
CASES
check "file delete text.txt" 0 "$(ka "file delete text.txt")"
check "file delete: the file is gone" no "$([ -e "$xfer/text.txt" ] && echo yes || echo no)"
check "file delete of a missing file: exit" 0 "$(ka "file delete text.txt")"
check_grep "file delete of a missing file: said" "^NTXCF0491E" "$root/out"

check "listtasks" 0 "$(KS_INSTALL_ROOT=$root "$build/programs/ksadmin/ksadmin" -u sec_master \
  -P "$root/pw" server listtasks "$server" >"$root/out" 2>&1; echo $?)"
for syntax in "dynurl update" "cache flush all" "reload" \
  "file cat <file> <byte-offset> [-max <bytes>] [-encode]" "terminate all_sessions <user_id>" \
  "refresh all_sessions <user_id>" "arm on" "arm off" "cluster restart [-ripple] [-status]"; do
  check "listtasks: $syntax" 1 "$(grep -cxF -- "$syntax" "$root/out")"
done
for syntax in "export" "import" "file delete <file>" "terminate session <user_session_id>" "cluster notify <server>" "cluster last-modified"; do
  check "listtasks: $syntax is hidden" 0 "$(grep -cxF -- "$syntax" "$root/out")"
done
jt_stop

jt_finish
