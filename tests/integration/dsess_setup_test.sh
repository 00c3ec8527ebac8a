#!/usr/bin/env bash
# Distributed sessions as an operator sets them up: vexgardd laid out from the shipped defaults
# and given only what has to be chosen (dsess-enabled, its replica name, the cluster's server,
# its key database and Basic credentials, the password sealed under the root's key) keeps its
# sessions in ksksvd (HTTPS, Basic) over Redis. What goes wrong is named in the log: no PAC key
# (the setting, or the file it names), the session store stopped and a wrong password (what
# the server answered, and which server), a password sealed under another key (the start stops,
# naming the entry). The password never reaches the configuration data log.
#   dsess_setup_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
work=$(mktemp -d /tmp/vexgard_dsess_setup.XXXXXX)
. "$src/tests/integration/ksksvd_cluster_lib.sh"
trap ksc_cleanup EXIT

# seal TEXT KEY-FILE: the text obfuscated under the key ("{ksobf}" + base64 of IV, AES-256-GCM
# ciphertext and tag), as the layout stores ks-user-pwd.
seal() {
  python3 - "$1" "$2" <<'PY'
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex("".join(open(sys.argv[2]).read().split()))
iv = os.urandom(12)
print("{ksobf}" + base64.b64encode(iv + AESGCM(key).encrypt(iv, sys.argv[1].encode(), None)).decode())
PY
}
# since MARK PATTERN: the lines of the daemon's output after the mark that match.
mark() { wc -l <"$root/vexgardd.out"; }
since() { tail -n +"$(($1 + 1))" "$root/vexgardd.out" | grep -E -- "$2"; }
# A start that must fail: the exit status of vexgardd in the foreground.
start_fails() {
  KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground \
    >>"$root/vexgardd.out" 2>&1
  echo $?
}
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }

ksc_pki
ksc_redis_start
ksc_daemon_start d1
server_url="https://127.0.0.1:${ksk_port[d1]}/DSess/services/DSess"

jt_init vexgard_dsess_setup
roots+=("$root")
jt_conf session dsess-enabled yes
jt_conf dsess dsess-replica-name replica-a
obf_key=$root/etc/obfuscation.key
cluster=dsess-cluster:$(sed -n '/^\[dsess\]/,/^\[/s/^dsess-cluster-name = //p' "$conf")
check "the shipped file names the cluster" "dsess-cluster:dsess" "$cluster"
jt_conf "$cluster" server "9,$server_url"
jt_conf "$cluster" ssl-keyfile "$work/pki/member.kdb"
jt_conf "$cluster" ssl-keyfile-stash "$work/pki/member.sth"
jt_conf "$cluster" basic-auth-user member
jt_conf "$cluster" basic-auth-passwd "$(seal "$member_pw" "$obf_key")"
pac_file=$KS_KSAUTHZN_PAC_KEY_FILE

# No PAC key: the daemon starts, but no session can be stored; the log says which setting.
m=$(mark)
KS_KSAUTHZN_PAC_KEY_FILE= jt_start
check_grep "no PAC key: the start names the setting" \
  "NTXKQ0181E   $root/etc/ks-settings.conf: Missing \[ksauthzn\] setting: pac-key-file" \
  "$root/vexgardd.out"
check "no PAC key: the login is refused" 503 "$(jt_login alice secret "$root/jar")"
check "no PAC key: the login's message names the setting" 1 \
  "$([ "$(since "$m" 'NTXKQ0181E.*pac-key-file' | wc -l)" -ge 2 ] && echo 1 || echo 0)"
jt_stop
m=$(mark)
KS_KSAUTHZN_PAC_KEY_FILE=$work/no-such.keys jt_start
check_grep "a PAC key file that is not there: named" \
  "NTXWA0306E.*PAC key file $work/no-such.keys .*cannot be read" "$root/vexgardd.out"
jt_stop

# Set up as shipped: a login is kept on the server, and served.
m=$(mark)
jt_start
check "the sealed password opens the server: alice logs in" 200 "$(jt_login alice secret "$root/jar")"
jt_get /private/page-1k.html -b "$root/jar" >/dev/null
check "her page, by her session" "1 KB page" "$(title)"
check "no message of a missing key" "" "$(since "$m" 'NTXKQ0156E|NTXKQ0181E|NTXWA0306E')"
check "the configuration data log masks the password" "basic-auth-passwd = ********" \
  "$(grep -h '^basic-auth-passwd' "$root"/log/config_data*.log | sort -u)"

# The session store stops: the server answers faults, and the log says so, naming the server.
ksc_redis_stop
m=$(mark)
check "the store stopped: a login is refused" 503 "$(jt_login alice secret "$root/jar2")"
check_grep "the store stopped: the server and its answer" \
  "NTXDS0404E.*$server_url.*the session store is not available" "$root/vexgardd.out"
check "no 'did not return a response' for an answer" "" \
  "$(since "$m" 'did not return a response')"
ksc_redis_start
jt_stop

# A wrong password: the server refuses the member, the log says what it answered, and the
# start stops naming the entry and the file.
jt_conf "$cluster" basic-auth-passwd "$(seal wrong-password "$obf_key")"
m=$(mark)
KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground >>"$root/vexgardd.out" 2>&1
check "a wrong password: the start stops" 1 "$([ $? -ne 0 ] && echo 1)"
check_grep "a wrong password: the server and its answer" \
  "NTXDS0404E.*$server_url.*basic-auth-passwd are refused" "$root/vexgardd.out"
check_grep "a wrong password: the entry and the file" \
  "NTXNS1078E.*basic-auth-passwd in $conf" "$root/vexgardd.out"
check "a wrong password: no 'did not return a response'" "" \
  "$(since "$m" 'did not return a response')"

# A members' key database that cannot be read: the start stops saying why, not that the
# cluster names none.
jt_conf "$cluster" ssl-keyfile "$work/pki/nosuch.kdb"
m=$(mark)
check "an unreadable key database: the start fails" 1 "$([ "$(start_fails)" != 0 ] && echo 1)"
check "the message names the database and the cause" 1 \
  "$(since "$m" "NTXDS0410E.*key database cannot be used.*nosuch\.kdb" | wc -l)"
jt_conf "$cluster" ssl-keyfile "$work/pki/member.kdb"

# A password sealed under another key: the start stops, naming the entry; nothing is sent.
openssl rand -hex 32 >"$work/other.key"
jt_conf "$cluster" basic-auth-passwd "$(seal "$member_pw" "$work/other.key")"
m=$(mark)
check "a password the root's key does not open: the start fails" 1 "$(start_fails)"
check "the message names the entry" 1 \
  "$(since "$m" "NTXWA0306E.*\[$cluster\] basic-auth-passwd" | wc -l)"
jt_finish
