#!/usr/bin/env bash
# A mutual junction to one nginx listening for HTTP and for HTTPS:
# - the same path from a client of the daemon's HTTP port reaches nginx's HTTP port with the HTTP
#   Host value, from one of its HTTPS port nginx's HTTPS port (TLS, the certificate checked) with
#   the HTTPS Host value; the identity header on both;
# - each side keeps its own pooled back-end connection ($connection);
# - the health check pings both ports;
# - a server whose HTTP and HTTPS ports are equal is refused (its HTTPS traffic would go out in
#   clear): that junction is not loaded and the reason is logged.
#   junction_mutual_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_mutual 1
jt_conf junction max-cached-persistent-connections 20
jt_conf junction persistent-con-timeout 30
certs=$root/www-default/certs
# The HTTPS side's certificate from the layout's CA, which the daemon's key database trusts.
peer_cert "$root/pki" backend localhost "DNS:localhost,IP:127.0.0.1" serverAuth "$certs"

# One nginx, two ports: the echo page's server block also listens with TLS.
plain=$(peer_free_port)
tls=$(peer_free_port)
peer_nginx_conf "$root/both" "$plain"
sed -i "s|^    listen 127.0.0.1:$plain;|&\n    listen 127.0.0.1:$tls ssl; ssl_certificate $root/pki/backend.pem; ssl_certificate_key $root/pki/backend-key.pem;|" \
  "$root/both/nginx.conf"
peer_nginx_start "$root/both"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$plain" || { cat "$root/both/start.err"; exit 1; }
peer_wait_port "$PEER_PID" "$tls" || { cat "$root/both/error.log"; exit 1; }
check "peer: nginx answers on its HTTPS port" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert "$certs/ca.pem" "https://localhost:$tls/")"

jct_file "$jdb" /mut mutual \
  "server=localhost:$plain,https=$tls,vhost=plain.example,httpsvhost=secure.example" \
  clientid=insert_pass_user
jct_file "$jdb" /same mutual "server=localhost:$plain,https=$plain"
jt_start

# The health check pings each port once at the start ("HEAD /"); both are waited for, so that
# they are out of the way of the connection counts.
wait_pings() {
  for _ in $(seq 200); do
    [ "$(grep -c '"HEAD / ' "$root/both/access.log" 2>/dev/null)" -ge 2 ] && return 0
    sleep 0.05
  done
  return 1
}
check "the health check pings both ports" 0 "$(wait_pings; echo $?)"

https_get() {  # path: the status; the body in $root/body
  curl -s -o "$root/body" -w '%{http_code}' --max-time 30 --cacert "$certs/ca.pem" \
    "https://localhost:$https_port$1"
}
# The same path from each client, in turn: port, Host value, identity and back-end connection.
http_seen= https_seen=
for _ in $(seq 5); do
  http_seen+="$(jt_get /mut/x) $(echoed server_port) $(echoed host) $(echoed kq-user) $(echoed connection);"
  https_seen+="$(https_get /mut/x) $(echoed server_port) $(echoed host) $(echoed kq-user) $(echoed connection);"
done
side() { tr ';' '\n' <<<"$1" | grep -v '^$' | sort -u; }
check "HTTP client: nginx's HTTP port with plain.example" "200 $plain plain.example Unauthenticated" \
  "$(side "$http_seen" | cut -d' ' -f1-4 | sort -u)"
check "HTTPS client: nginx's HTTPS port with secure.example" "200 $tls secure.example Unauthenticated" \
  "$(side "$https_seen" | cut -d' ' -f1-4 | sort -u)"
check "HTTP client: five requests on one back-end connection" 1 "$(side "$http_seen" | wc -l)"
check "HTTPS client: five requests on one back-end connection" 1 "$(side "$https_seen" | wc -l)"
check "the two sides use different back-end connections" 2 \
  "$( (side "$http_seen"; side "$https_seen") | cut -d' ' -f5 | sort -u | wc -l)"
check "nginx got ten requests for /x" 10 "$(grep -c '"GET /x ' "$root/both/access.log")"

# Equal ports: refused when the junctions are loaded, with the reason.
jt_get /same/x >/dev/null
check "/same is not loaded" 0 "$(grep -c 'plain.example\|server_port' "$root/body")"
# (the message goes to the message log, or before it is open to the daemon's output)
cat "$msglog" "$root/vexgardd.out" >"$root/messages" 2>/dev/null
check_grep "/same: refused as invalid parameters" "junction /same .*Invalid parameters for junction" \
  "$root/messages"

jt_stop
jt_finish
