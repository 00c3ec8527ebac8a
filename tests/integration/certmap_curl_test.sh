#!/usr/bin/env bash
# Certificate mapping end to end: vexgardd over HTTPS with required client certificates and
# cert-ssl naming the mapping add-on with the sample e-mail rule, a test directory (slapd)
# holding the users, and an nginx junction:
# - curl with an openssl-made client certificate whose e-mail address is alice's reaches the
#   junction as alice;
# - a certificate the rule maps to nobody (an unknown address, or one crafted to widen the
#   search filter) gets the certificate login failure and never reaches the junction.
#   certmap_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
. "$src/tests/kswebgtw/test_directory.sh"
jt_init vexgard_certmap 1
certs=$root/www-default/certs

# The directory's users include alice (mail alice@example.com); carol's entry has no address.
cat >"$root/users.ldif" <<'LDIF'
dn: uid=carol,o=example
objectClass: inetOrgPerson
uid: carol
cn: Carol C
sn: C
LDIF
start_test_directory "$build" "$root" "$root/users.ldif" || exit 1
# The runtime's tag/value attributes that the identity carries.
printf '[ldap-ext-cred-tags-41]\nmail = mail\n' >"$root/etc/ks.conf"
jt_peer "$TEST_DIRECTORY_PID"

# Client certificates of the CA the daemon trusts.
client_cert() {  # name subject
  openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$root/$1-key.pem" -out "$root/$1.csr" 2>/dev/null
  printf 'extendedKeyUsage=clientAuth\n' >"$root/client.ext"
  openssl x509 -req -in "$root/$1.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca-key.pem" \
    -CAcreateserial -CAserial "$root/client.srl" -days 2 -extfile "$root/client.ext" \
    -out "$root/$1.pem" 2>/dev/null
}
client_cert alice "/CN=Alice, the tester/O=Example/emailAddress=alice@example.com"
client_cert stranger "/CN=Stranger/O=Example/emailAddress=nobody@example.com"
client_cert widener "/CN=Widener/O=Example/emailAddress=*)(uid=*"

app=$(peer_free_port)
peer_nginx_conf "$root/app" "$app"
peer_nginx_start "$root/app"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/app/start.err"; exit 1; }
# /app is alice's only (the layout's policy).
jct_file "$jdb" /app tcp "server=localhost:$app" clientid=insert_pass_user

jt_conf certificate accept-client-certs required
jt_conf authentication-mechanisms cert-ssl \
  "$build/webruntime/authn/modules/certmapauthn/vrwcertmapauthn.so & debug=${KS_CERTMAP_DEBUG:-0} rule=$src/data/certmap/certmap-email.xsl"
jt_conf authentication-levels level ssl
jt_start

https_get() {  # name: the status of /app/x with that client certificate; the body in $root/body
  curl -s -o "$root/body" -w '%{http_code}' --max-time 30 --cacert "$certs/ca.pem" \
    --cert "$root/$1.pem" --key "$root/$1-key.pem" "https://localhost:$https_port/app/x"
}
check "alice's certificate reaches the junction" 200 "$(https_get alice)"
check "the junction sees alice" alice "$(echoed kq-user)"
before=$(grep -c '"GET /x ' "$root/app/access.log" 2>/dev/null)
for who in stranger widener; do
  check "$who: the login failure" 401 "$(https_get "$who")"
  check "$who: not served by the junction" 0 "$(grep -c 'kq-user' "$root/body")"
done
check "nginx saw alice's request only" "$before" "$(grep -c '"GET /x ' "$root/app/access.log")"

jt_stop
jt_finish
