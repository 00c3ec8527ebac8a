#!/usr/bin/env bash
# What the junction makes of the request and response heads, seen by nginx and by curl:
# - max-vexgard-header-size 10: a visitor's "Unauthenticated" (15 bytes) arrives in kq-user-1
#   and kq-user-2 with kq-user-segments 2; alice (5 bytes) in one plain kq-user;
# - OPTIONS with max-forwards 0 is answered by the junction (200, allow), 3 reaches nginx as 2;
# - a back-end cookie with Path=/cart through the junction /shop comes back as /shop/cart.
#   junction_headers_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_headers
jt_conf junction max-vexgard-header-size 10

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app" "cookie=cart=1; Path=/cart"
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /app tcp "server=127.0.0.1:$app" clientid=insert_pass_user
jct_file "$jdb" /open tcp "server=127.0.0.1:$app" clientid=insert_pass_user
jct_file "$jdb" /shop tcp "server=127.0.0.1:$app"
jt_start

check "/open: a visitor" 200 "$(jt_get /open/x)"
check "/open: no plain kq-user" "" "$(echoed kq-user)"
check "/open: the segments" "Unauthenti|cated||2" \
  "$(echoed kq-user-1)|$(echoed kq-user-2)|$(echoed kq-user-3)|$(echoed kq-user-segments)"
jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_login alice secret "$jar")"
check "/app: alice's 5 bytes in one kq-user" "200 alice||" \
  "$(jt_get /app/x -b "$jar") $(echoed kq-user)|$(echoed kq-user-1)|$(echoed kq-user-segments)"

before=$(grep -c '"OPTIONS ' "$root/nginx/access.log")
check "OPTIONS max-forwards 0: answered by the junction" 200 \
  "$(jt_get /open/x -X OPTIONS -H 'Max-Forwards: 0')"
check_grep "OPTIONS max-forwards 0: the allow list" '^[Aa]llow: HEAD, GET, PUT, DELETE, TRACE, OPTIONS' "$root/heads"
check "OPTIONS max-forwards 0: nothing reaches nginx" "$before" "$(grep -c '"OPTIONS ' "$root/nginx/access.log")"
jt_get /open/x -X OPTIONS -H 'Max-Forwards: 3' >/dev/null
check_grep "OPTIONS max-forwards 3: nginx gets 2" '"OPTIONS /x HTTP/1\.1" [0-9]+ .* "2"$' "$root/nginx/access.log"

check "/shop: nginx's page" 200 "$(jt_get /shop/x)"
check_grep "/shop: Path=/cart comes back as /shop/cart" '^[Ss]et-[Cc]ookie: .*cart=1.*[Pp]ath=/shop/cart' "$root/heads"
jt_stop
jt_finish
