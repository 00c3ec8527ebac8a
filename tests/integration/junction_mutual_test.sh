#!/usr/bin/env bash
# A mutual junction to a back end with an HTTP and an HTTPS port (two nginx servers): a client
# of the daemon's HTTP port reaches the HTTP side, one of its HTTPS port the HTTPS side (its
# certificate checked), each with its own Host value and identity header.
#   junction_mutual_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_mutual 1
certs=$root/www-default/certs
# The HTTPS side's certificate from the layout's CA, which the daemon's key database trusts.
peer_cert "$root/pki" backend localhost "DNS:localhost,IP:127.0.0.1" serverAuth "$certs"
start_nginx() {  # name port [options]
  local name=$1 p=$2
  shift 2
  peer_nginx_conf "$root/$name" "$p" "$@"
  peer_nginx_start "$root/$name"
  jt_peer "$PEER_PID"
  peer_wait_port "$PEER_PID" "$p" || { cat "$root/$name/start.err"; exit 1; }
}
plain=$(peer_free_port); start_nginx plain "$plain"
tls=$(peer_free_port); start_nginx tls "$tls" "ssl=$root/pki/backend.pem:$root/pki/backend-key.pem"
jct_file "$jdb" /mut mutual \
  "server=localhost:$plain,https=$tls,vhost=plain.example,httpsvhost=secure.example" \
  clientid=insert_pass_user
jt_start

check "HTTP client: the HTTP side" "200 $plain plain.example Unauthenticated" \
  "$(jt_get /mut/x) $(echoed server_port) $(echoed host) $(echoed kq-user)"
code=$(curl -s -o "$root/body" -w '%{http_code}' --max-time 30 --cacert "$certs/ca.pem" \
  "https://localhost:$https_port/mut/x")
check "HTTPS client: the HTTPS side" "200 $tls secure.example Unauthenticated" \
  "$code $(echoed server_port) $(echoed host) $(echoed kq-user)"
check "nginx's HTTP side got one request for /x" 1 "$(grep -c '"GET /x ' "$root/plain/access.log")"
check "nginx's HTTPS side got one request for /x" 1 "$(grep -c '"GET /x ' "$root/tls/access.log")"
jt_stop
jt_finish
