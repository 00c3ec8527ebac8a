#!/usr/bin/env bash
# What the junction makes of the request and response heads, seen by nginx and by curl:
# - max-vexgard-header-size 10: a visitor's "Unauthenticated" (15 bytes) arrives in kq-user-1
#   and kq-user-2 with kq-user-segments 2; alice (5 bytes) in one plain kq-user;
# - OPTIONS with max-forwards 0 is answered by the junction (200, allow), 3 reaches nginx as 2;
# - a back-end cookie with Path=/cart through the junction /shop comes back as /shop/cart;
# - at connection-request-limit 3 the third answer on a connection says "connection: close"
#   and keeps its framing (content-length or chunked), so its end is not taken for a cut.
#   junction_headers_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_headers
jt_conf junction max-vexgard-header-size 10
jt_conf server connection-request-limit 3
jt_conf logging requests yes

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app" "cookie=cart=1; Path=/cart" \
  "file=$src/data/vexgardd/docs/page-1k.html"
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
# TRACE, refused as shipped ([server] http-method-disabled-remote), is not offered.
check_grep "OPTIONS max-forwards 0: the allow list" '^[Aa]llow: HEAD, GET, PUT, DELETE, OPTIONS'$'\r' "$root/heads"
check "OPTIONS max-forwards 0: nothing reaches nginx" "$before" "$(grep -c '"OPTIONS ' "$root/nginx/access.log")"
jt_get /open/x -X OPTIONS -H 'Max-Forwards: 3' >/dev/null
check_grep "OPTIONS max-forwards 3: nginx gets 2" '"OPTIONS /x HTTP/1\.1" [0-9]+ .* "2"$' "$root/nginx/access.log"

check "/shop: nginx's page" 200 "$(jt_get /shop/x)"
check_grep "/shop: Path=/cart comes back as /shop/cart" '^[Ss]et-[Cc]ookie: .*cart=1.*[Pp]ath=/shop/cart' "$root/heads"
page=http://127.0.0.1:$port/open/files/page-1k.html
connects=$(curl -s -D "$root/heads4" -w '%{num_connects}:%{size_download} ' --max-time 30 \
  -o /dev/null "$page" -o /dev/null "$page" -o /dev/null "$page" -o /dev/null "$page")
size=${connects#*:}
size=${size%% *}
check "connection-request-limit 3: four whole pages, a new connection for the fourth" \
  "1:$size 0:$size 0:$size 1:$size " "$connects"
check "connection-request-limit 3: a page" 1 "$([ "$size" -gt 1000 ] && echo 1)"
# The heads of the third answer (answers are split at their status lines).
awk '/^HTTP\//{n++} n==3' "$root/heads4" | tr -d '\r' >"$root/heads3"
check_grep "the third answer closes" '^[Cc]onnection: close$' "$root/heads3"
check_grep "the third answer keeps its framing" \
  '^([Cc]ontent-[Ll]ength: [0-9]+|[Tt]ransfer-[Ee]ncoding: .*chunked)$' "$root/heads3"
jt_stop
log=$(find "$root" -name request.log | head -1)
check_grep "request log: alice's request through the junction names her" \
  '^127\.0\.0\.1 - alice [^ ]+ [+-][0-9]{4} "GET /app/x HTTP/1\.1" 200 ' "$log"
check_grep "request log: the visitor's request names nobody" \
  '^127\.0\.0\.1 - - [^ ]+ [+-][0-9]{4} "GET /open/x HTTP/1\.1" 200 ' "$log"
jt_finish
