#!/usr/bin/env bash
# "use VYQ" junctions (Basic authorization from the global sign-on store) against a test
# directory and nginx with auth_basic:
# - alice's stored credential for the resource "app" reaches nginx and opens the page; a user
#   without stored credentials gives NTXWA0602E, a resource without one NTXWA0603E;
# - the user "bob,ou=x" gets his own credential, not bob's;
# - with the cache on, a second look-up of the same credential makes no directory search;
# - with the directory stopped a look-up fails (NTXWA0601E); after its restart the next one
#   succeeds through the reopened (stale) handles.
#   junction_vyq_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
jt_init vexgard_jct_vyq

# Stored passwords are sealed under a key of this test.
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$root/rescred.key"
export KS_KSIRA_RESCRED_KEY_FILE=$root/rescred.key
coproc DIRECTORY { exec "$build/tests/integration/vyq_directory"; }
jt_peer "$DIRECTORY_PID"
declare -A dir_info
while read -r key value <&"${DIRECTORY[0]}"; do
  [ "$key" = ready ] && break
  [ "$key" = fail ] && { echo "SKIP no test directory: $value"; exit 0; }
  dir_info[$key]=$value
done
directory() {  # command...: one answer line
  echo "$*" >&"${DIRECTORY[1]}"
  local reply
  read -r reply <&"${DIRECTORY[0]}"
  echo "$reply"
}
slapd_log=${dir_info[log]}

# Users and their stored credentials (resource "app"): dave has none; "bob,ou=x" is a user of
# its own beside bob.
entry() {  # rdn-value uid cn
  printf 'dn: uid=%s,o=example\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: S\nuserPassword: secret\n\n' "$1" "$2" "$3"
}
rescred() {  # rdn-value resource id password
  printf 'dn: cn=r:%s,uid=%s,o=example\nobjectClass: applicationProcess\ncn: r:%s\ndescription: %s %s\n\n' \
    "$2" "$1" "$2" "$3" "$(directory seal "$4")"
}
{
  entry alice alice "Alice A"; rescred alice app alice-app 'a:pw!1'
  entry bob bob "Bob B"; rescred bob app bob-app bob-pw; rescred bob app2 bob-app bob-pw
  entry 'bob\,ou=x' 'bob,ou=x' "Bob X"; rescred 'bob\,ou=x' app bobx-app bobx-pw
  entry carol carol "Carol C"; rescred carol app carol-app carol-pw
  entry dave dave "Dave D"
} >"$root/users.ldif"
check "the users are loaded" ok "$(directory add "$root/users.ldif")"

export KS_KSIRA_TYPE=ldap KS_KSIRA_LDAP_URI=${dir_info[uri]} KS_KSIRA_LDAP_SUFFIX=${dir_info[suffix]}
export KS_KSIRA_LDAP_BIND_DN=${dir_info[admin-dn]} KS_KSIRA_LDAP_BIND_PWD_FILE=${dir_info[admin-pw-file]}

nginx_dir=$root/nginx
nginx_port=$(peer_free_port)
mkdir -p "$nginx_dir"
for u in alice-app:'a:pw!1' bob-app:bob-pw bobx-app:bobx-pw carol-app:carol-pw; do
  printf '%s:%s\n' "${u%%:*}" "$(openssl passwd -apr1 "${u#*:}")"
done >"$nginx_dir/htpasswd"
chmod 644 "$nginx_dir/htpasswd"
peer_nginx_conf "$nginx_dir" "$nginx_port" basic="$nginx_dir/htpasswd"
peer_nginx_start "$nginx_dir"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$nginx_port" || { echo "FAIL nginx does not start"; exit 1; }

printf '[ldap]\nenabled = yes\n' >"$root/etc/ldap.conf"
jt_conf ldap ldap-server-config "$root/etc/ldap.conf"
jt_conf ldap bind-dn "${dir_info[admin-dn]}"
jt_conf ldap bind-pwd "$(cat "${dir_info[admin-pw-file]}")"
jt_conf vyq-cache vyq-cache-enabled yes
jt_conf vyq-cache vyq-cache-entry-idle-timeout 600
jt_conf vyq-cache vyq-cache-entry-lifetime 3600
jt_conf vyq-cache vyq-cache-size 100
jct_file "$jdb" /vyq tcp "server=127.0.0.1:$nginx_port" "basicauth=use VYQ" VYQTARGET=app
jct_file "$jdb" /vyq2 tcp "server=127.0.0.1:$nginx_port" "basicauth=use VYQ" VYQTARGET=app2
jct_file "$jdb" /other tcp "server=127.0.0.1:$nginx_port" "basicauth=use VYQ" VYQTARGET=other
jt_start

sent() {  # the user name and password of the echoed Basic authorization
  echoed authorization | sed 's/^Basic //' | base64 -d 2>/dev/null
}
# curl reads a -b argument holding "=" as cookies, not a file.
jar_of() { [ "$1" = 'bob,ou=x' ] && echo bobx.jar || echo "$1.jar"; }
for u in alice bob 'bob,ou=x' carol dave; do
  check "$u logs in" 200 "$(curl -s -o /dev/null -w '%{http_code}' -c "$root/$(jar_of "$u")" --max-time 20 \
    --data-urlencode "username=$u" -d 'password=secret&login-form-type=pwd' \
    "http://127.0.0.1:$port/qvmslogin.form")"
done

check "alice gets the page with her stored credential" "200 alice-app:a:pw!1" \
  "$(jt_get /vyq/ -b "$root/alice.jar") $(sent)"
check "dave has no stored credentials" 500 "$(jt_get /vyq/ -b "$root/dave.jar")"
check_grep "dave: NTXWA0602E" 'NTXWA0602E|0x38cf025a' "$root/body"
check "alice has no credential for the resource other" 500 "$(jt_get /other/ -b "$root/alice.jar")"
check_grep "alice, other: NTXWA0603E" 'NTXWA0603E|0x38cf025b' "$root/body"
check "bob gets his credential" "200 bob-app:bob-pw" "$(jt_get /vyq/ -b "$root/bob.jar") $(sent)"
check "bob,ou=x gets his own credential" "200 bobx-app:bobx-pw" \
  "$(jt_get /vyq/ -b "$root/bobx.jar") $(sent)"

# The cache: alice's second look-up asks the directory nothing. Carol's first look-up after it
# is logged after anything alice's would have been.
alice_search='SRCH base="uid=alice,o=example" scope=1 .*cn=r:app'
check "alice again, from the cache" "200 alice-app:a:pw!1" "$(jt_get /vyq/ -b "$root/alice.jar") $(sent)"
check "carol gets her credential" "200 carol-app:carol-pw" "$(jt_get /vyq/ -b "$root/carol.jar") $(sent)"
check_grep "carol's look-up searched the directory" 'SRCH base="uid=carol,o=example" scope=1 .*cn=r:app' "$slapd_log"
check "alice's credential was searched for once" 1 "$(grep -cE "$alice_search" "$slapd_log")"

# The directory stopped and restarted: bob,ou=x's credential for "app" is cached, bob's for
# "app2" not. The restart leaves the handles opened before it stale.
check "the directory stops" ok "$(directory stop)"
check "with the directory stopped the look-up fails" 500 "$(jt_get /vyq2/ -b "$root/bob.jar")"
check_grep "the look-up's status: NTXWA0601E" 'NTXWA0601E|0x38cf0259' "$root/body"
check "a cached credential does not need the directory" "200 bobx-app:bobx-pw" \
  "$(jt_get /vyq/ -b "$root/bobx.jar") $(sent)"
check "the directory starts again" ok "$(directory restart)"
check "after the restart the next look-up succeeds" "200 bob-app:bob-pw" \
  "$(jt_get /vyq2/ -b "$root/bob.jar") $(sent)"
check "alice has still no credential for other" 500 "$(jt_get /other/ -b "$root/alice.jar")"
check_grep "... NTXWA0603E" 'NTXWA0603E|0x38cf025b' "$root/body"
jt_stop
jt_finish
