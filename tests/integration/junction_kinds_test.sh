#!/usr/bin/env bash
# The junction kinds against real peers:
# - TCP proxy through apache2's mod_proxy: the absolute request line arrives
#   ("GET http://app:8080/x HTTP/1.1" for the server app:8080), and an nginx page comes back;
# - SSL proxy through apache2's CONNECT; a 407 of a <Proxy "*"> Basic rule gives 0x38ad54b3;
# - SSL to openssl s_server: the right certificate with or without the expected DN passes, a
#   wrong DN, or no DN and another host's certificate, gives 503;
# - MUTAUTHCERT: the junction's client certificate passes nginx's ssl_verify_client on (without
#   it nginx refuses);
# - KQSSL: the daemon's credential ("ldappwd") and kq-ssl-jct reach an SSL back end, never a
#   TCP one;
# - Basic authentication "supply" against nginx's auth_basic: alice with the dummy password
#   passes; refused (a 401 with a cookie, the resend with it refused again) gives 0x38cf025e;
#   without a dummy password configured the supply junctions do not start, and the log names
#   the entry.
#   junction_kinds_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
jt_init vexgard_jct_kinds

# A private CA: the back ends' certificates and the junctions' client certificate; the
# junctions' key database trusts it.
pki=$root/pki
peer_cert "$pki" localhost localhost "DNS:localhost,IP:127.0.0.1" serverAuth "$pki"
peer_cert "$pki" other other.example "DNS:other.example" serverAuth "$pki"
peer_cert "$pki" client vexgard-junction "" clientAuth "$pki"
peer_keydb "$pki" client jct-client "$pki/ca.pem" "$root/etc/obfuscation.key"
jt_conf junction jct-cert-keyfile "$pki/client.kdb"
jt_conf junction jct-cert-keyfile-stash "$pki/client.sth"
localhost_dn=$(openssl x509 -in "$pki/localhost.pem" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')

start_nginx() {  # name port [options]
  local name=$1 p=$2
  shift 2
  peer_nginx_conf "$root/$name" "$p" "$@"
  peer_nginx_start "$root/$name"
  jt_peer "$PEER_PID"
  peer_wait_port "$PEER_PID" "$p" || { cat "$root/$name/start.err"; exit 1; }
}
start_apache() {  # name port [options]
  local name=$1 p=$2
  shift 2
  peer_apache_conf "$root/$name" "$p" "$@"
  peer_apache_start "$root/$name"
  jt_peer "$PEER_PID"
  peer_wait_port "$PEER_PID" "$p" || { cat "$root/$name/start.err" "$root/$name/error.log"; exit 1; }
}
start_s_server() {  # port certificate-name
  openssl s_server -accept "127.0.0.1:$1" -cert "$pki/$2.pem" -key "$pki/$2-key.pem" -www -quiet \
    >"$root/s_server.$1.out" 2>&1 &
  jt_peer $!
  peer_wait_port $! "$1" || { cat "$root/s_server.$1.out"; exit 1; }
}

app=$(peer_free_port); start_nginx app "$app"
proxy=$(peer_free_port); start_apache proxy "$proxy"
printf 'pu:%s\n' "$(openssl passwd -apr1 proxy-secret)" >"$root/proxy.htpasswd"
chmod 644 "$root/proxy.htpasswd"
guarded=$(peer_free_port); start_apache guarded "$guarded" "basic=$root/proxy.htpasswd"
good=$(peer_free_port); start_s_server "$good" localhost
wrong=$(peer_free_port); start_s_server "$wrong" other
mutual=$(peer_free_port)
start_nginx mutual "$mutual" "ssl=$pki/localhost.pem:$pki/localhost-key.pem" "verify=$pki/ca.pem"
tls=$(peer_free_port); start_nginx tls "$tls" "ssl=$pki/localhost.pem:$pki/localhost-key.pem"
# nginx's Basic users: alice with the junction's dummy password, and alice refused.
printf 'alice:%s\n' "$(openssl passwd -apr1 dummy)" >"$root/dummy.htpasswd"
printf 'alice:%s\n' "$(openssl passwd -apr1 something-else)" >"$root/refused.htpasswd"
chmod 644 "$root"/*.htpasswd
basic=$(peer_free_port); start_nginx basic "$basic" "basic=$root/dummy.htpasswd"
refused=$(peer_free_port); start_nginx refused "$refused" "basic=$root/refused.htpasswd"
gate=$(peer_free_port); start_nginx gate "$gate" gate=jct-gate=open

# The peers answer curl as the junctions expect them to.
peer() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$pki/ca.pem" "$@"; }
check "peer: nginx through the proxy" 200 "$(peer -x "127.0.0.1:$proxy" "http://127.0.0.1:$app/x")"
check "peer: a tunnel through the proxy" 200 "$(peer -p -x "127.0.0.1:$proxy" "https://localhost:$good/")"
check "peer: the guarded proxy refuses the tunnel" 407 \
  "$(curl -s -o /dev/null -w '%{http_connect}' -p -x "127.0.0.1:$guarded" "https://localhost:$good/")"
check "peer: s_server with another host's certificate" 60 \
  "$(peer "https://localhost:$wrong/" >/dev/null; echo $?)"
check "peer: nginx lets the client certificate in" 200 \
  "$(peer --cert "$pki/client.pem" --key "$pki/client-key.pem" "https://localhost:$mutual/")"
check "peer: nginx refuses a client without one" 400 "$(peer "https://localhost:$mutual/")"
check "peer: auth_basic with the dummy password" 200 "$(peer -u alice:dummy "http://127.0.0.1:$basic/")"
check "peer: auth_basic refuses, with a cookie" "401 1" \
  "$(peer -D "$root/heads" -u alice:dummy "http://127.0.0.1:$refused/") $(grep -ci '^set-cookie: jct-peer=1' "$root/heads")"

jct_file "$jdb" /tproxy tcpproxy "server=127.0.0.1:$app,proxy=127.0.0.1:$proxy"
jct_file "$jdb" /tproxy-app tcpproxy "server=app:8080,proxy=127.0.0.1:$proxy"
jct_file "$jdb" /sproxy sslproxy "server=localhost:$good,proxy=127.0.0.1:$proxy"
jct_file "$jdb" /sproxy-407 sslproxy "server=localhost:$good,proxy=127.0.0.1:$guarded"
jct_file "$jdb" /ssl ssl "server=localhost:$good"
jct_file "$jdb" /ssl-ip ssl "server=127.0.0.1:$good"
jct_file "$jdb" /ssl-dn ssl "server=localhost:$good,dn=$localhost_dn"
jct_file "$jdb" /ssl-wrong-dn ssl "server=localhost:$good,dn=O=Junction Peers,CN=wrong.example"
jct_file "$jdb" /ssl-other ssl "server=localhost:$wrong"
jct_file "$jdb" /mutual ssl "server=localhost:$mutual" flag=MUTAUTHCERT MUTAUTHCERTLABEL=jct-client
jct_file "$jdb" /no-cert ssl "server=localhost:$mutual"
jct_file "$jdb" /kqssl ssl "server=localhost:$tls" flag=KQSSL
jct_file "$jdb" /kqssl-tcp tcp "server=127.0.0.1:$app" flag=KQSSL
jct_file "$jdb" /supply tcp "server=127.0.0.1:$basic" basicauth=supply
jct_file "$jdb" /supply-refused tcp "server=127.0.0.1:$refused" basicauth=supply
jct_file "$jdb" /supply-gate tcp "server=127.0.0.1:$gate" basicauth=supply
jt_conf junction basicauth-dummy-passwd dummy
jt_start
jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_get /qvmslogin.form -c "$jar" -b "$jar" \
  -d 'username=alice&password=secret&login-form-type=pwd')"

# TCP proxy: the proxy gets the absolute form of the request.
check "/tproxy: nginx's page through the proxy" "200 GET /x HTTP/1.1" "$(jt_get /tproxy/x) $(echoed request)"
check_grep "/tproxy: the proxy gets the absolute request line" \
  "\"GET http://127\\.0\\.0\\.1:$app/x HTTP/1\\.1\" 200" "$root/proxy/access.log"
jt_get /tproxy-app/x >/dev/null
check_grep "/tproxy-app: the proxy gets GET http://app:8080/x HTTP/1.1" \
  '"GET http://app:8080/x HTTP/1\.1"' "$root/proxy/access.log"

# SSL proxy: a tunnel, then TLS to the back end through it.
check "/sproxy: the back end's page through the tunnel" 200 "$(jt_get /sproxy/)"
check_grep "/sproxy: s_server's page" "s_server -accept" "$root/body"
check_grep "/sproxy: the proxy gets CONNECT" "\"CONNECT localhost:$good HTTP/1\\.1\" 200" "$root/proxy/access.log"
code=$(jt_get /sproxy-407/)
check_grep "/sproxy-407: the proxy refuses the tunnel" "\"CONNECT localhost:$good HTTP/1\\.1\" 407" \
  "$root/guarded/access.log"
check_grep "/sproxy-407: 0x38ad54b3 ($code)" "38ad54b3|NTXKQ1203E|Could not create new SSL connection" "$root/body"

# SSL: the server certificate is checked against the DN, or without one against the host.
check "/ssl: the right certificate, no DN" 200 "$(jt_get /ssl/)"
check "/ssl-ip: the right certificate (its IP address), no DN" 200 "$(jt_get /ssl-ip/)"
check "/ssl-dn: the right certificate and DN ($localhost_dn)" 200 "$(jt_get /ssl-dn/)"
check "/ssl-wrong-dn: 503" 503 "$(jt_get /ssl-wrong-dn/)"
check "/ssl-other: another host's certificate, no DN: 503" 503 "$(jt_get /ssl-other/)"

# Client certificates.
check "/mutual: nginx's ssl_verify_client on lets the junction in" "200 GET / HTTP/1.1" \
  "$(jt_get /mutual/) $(echoed request)"
check "/no-cert: without MUTAUTHCERT nginx refuses" 400 "$(jt_get /no-cert/)"

# KQSSL: the daemon's own credential and the delegation header, over SSL only.
check "/kqssl: over SSL the daemon's credential" "200 ldappwd Delegate; Version=1" \
  "$(jt_get /kqssl/) $(echoed authorization | cut -d' ' -f1) $(echoed kq-ssl-jct)"
check "/kqssl-tcp: over TCP neither" "200 ||" "$(jt_get /kqssl-tcp/) $(echoed authorization)|$(echoed kq-ssl-jct)|"

# Basic authentication supplied by the junction: alice and the dummy password.
check "/supply: nginx's auth_basic passes" "200 Basic $(printf alice:dummy | base64)" \
  "$(jt_get /supply/ -b "$jar") $(echoed authorization)"
# The peer check above left its own 401 line.
before=$(log_count '"GET / HTTP/1.1" 401' "$root/refused/access.log" 1)
code=$(jt_get /supply-refused/ -b "$jar")
check "/supply-refused: sent twice, the second time with nginx's cookie" $((before + 2)) \
  "$(log_count '"GET / HTTP/1.1" 401' "$root/refused/access.log" $((before + 2)))"
check_grep "/supply-refused: the resend carries the cookie" '401 "-" "Basic [^"]*" "[^"]*jct-peer=1' \
  "$root/refused/access.log"
check_grep "/supply-refused: 0x38cf025e ($code)" "38cf025e|NTXWA0606E|incorrect target" "$root/body"
# A 401 with a cookie, and the resend with it answered: the browser gets the back end's own
# cookie and none of the daemon's (the session cookie, its "_2" form, the jar's).
check "/supply-gate: the resend is answered" "200 jct-gate=open" "$(jt_get /supply-gate/ -b "$jar") $(echoed cookie)"
check "/supply-gate: sent twice" 2 "$(log_count '"GET / HTTP/1.1"' "$root/gate/access.log" 2)"
check_grep "/supply-gate: the back end's cookie reaches the browser" '^[Ss]et-[Cc]ookie: [^=]*jct-gate=open' "$root/heads"
check "/supply-gate: no cookie of the daemon's" 0 \
  "$(grep -i '^set-cookie:' "$root/heads" | grep -vc 'jct-gate=open')"
jt_stop

# No built-in dummy password: without one the supply junctions are not mounted.
jt_conf junction basicauth-dummy-passwd ""
: >"$root/vexgardd.out"
jt_start
check "no dummy password: /supply is not mounted" 404 "$(jt_get /supply/ -b "$jar")"
check_grep "no dummy password: the log names the entry" \
  'NTXKQ0156E +Configuration item missing \(junction, basicauth-dummy-passwd\)' "$root/vexgardd.out"
check_grep "no dummy password: the junction is named" 'NTXWA1230E.*/supply-gate' "$root/vexgardd.out"
check "no dummy password: the other junctions serve" 200 "$(jt_get /ssl/)"
jt_stop
jt_finish
