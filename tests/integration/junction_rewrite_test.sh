#!/usr/bin/env bash
# Pages of a real nginx behind the junction /j (SCRIPTCOOKIE, script filtering on), rewritten on
# their way to curl and to headless Chromium:
# - data/vexgardd/app/links.html (absolute links to nginx itself): each kind of link comes out
#   with the junction's path (absolute, scheme-relative, server-relative through the BASE,
#   javascript:, an image, META REFRESH, a stylesheet, a backslash-escaped URL in a script), the
#   BASE loses its HREF, the back end's length is dropped (no x-old-content-length reaches the
#   client either), one cookie script at the top;
# - the same text as text/plain passes byte for byte with its length; nginx's 302 page gets no
#   cookie script (its Location names the junction); a page that nginx gzip-encodes passes as nginx sent it,
#   and so does one that coded_backend.py gzip-codes as a transfer coding (chunked or to the close);
# - in Chromium (--dump-dom) the DOM holds the rewritten links, the URL the page's script wrote,
#   and the junction cookie KQ_JCT=%2Fj that the page's onload copied from document.cookie.
#   junction_rewrite_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_rewrite
jt_conf script-filtering script-filter yes

app=$(peer_free_port)
sed "s/@APP_HOST@/127.0.0.1:$app/g" "$src/data/vexgardd/app/links.html" >"$root/links.html"
peer_nginx_conf "$root/nginx" "$app" "file=$root/links.html" html=on
cp "$root/links.html" "$root/nginx/www/files/links.txt"
chmod 644 "$root/nginx/www/files/links.txt"
# The same files under /gz/, gzip-encoded for a client that asks for it (Chromium's requests of
# /files/ stay plain).
# /moved: nginx's 302 page (HTML) to the page.
sed -i -e "s|^    location /files/ { }|&\n    location /gz/ { alias $root/nginx/www/files/; gzip on; gzip_min_length 0; gzip_proxied any; }|" \
  -e "s|^    location /files/ { }|&\n    location = /moved { return 302 http://127.0.0.1:$app/files/links.html; }|" \
  "$root/nginx/nginx.conf"
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /j tcp "server=127.0.0.1:$app" flag=SCRIPTCOOKIE
# The same page gzip-coded as a transfer coding nobody asked for, behind /c.
coded=$(peer_free_port)
mkdir -p "$root/coded"
cp "$root/links.html" "$root/coded/links.html"
python3 "$src/tests/integration/coded_backend.py" "$coded" "$root/coded" 2>"$root/coded.err" &
jt_peer "$!"
peer_wait_port "$!" "$coded" || { cat "$root/coded.err"; exit 1; }
jct_file "$jdb" /c tcp "server=127.0.0.1:$coded" flag=SCRIPTCOOKIE
jt_start

size=$(stat -c %s "$root/links.html")
check "links.html: served" 200 "$(jt_get /j/files/links.html)"
body=$root/body
# Each line of the page that holds a link, as it must arrive.
while IFS='|' read -r what want; do
  check "links.html: $what" 1 "$(grep -cF -- "$want" "$body")"
done <<'WANT'
absolute link|<a id="absolute" href="/j/page-1k.html">
scheme-relative link|<a id="scheme-relative" href="/j/page-1k.html">
server-relative link (the BASE's host)|<a id="server-relative" href="/j/page-1k.html">
relative link (against the BASE)|<a id="relative" href="/j/app-docs/page-1k.html">
javascript: link|href="javascript:window.location='/j/page-1k.html'"
image|<img id="image" src="/j/icons/back.gif"
META REFRESH|content="600; URL='/j/links.html'"
stylesheet|<link rel="stylesheet" href="/j/style.css">
BASE without its HREF|<base>
escaped URL in the script|var escaped = "\/j\/page-1k.html";
WANT
check "links.html: no address of nginx is left" 0 "$(grep -c "127\.0\.0\.1:$app" "$body")"
check "links.html: the back end's length dropped, no internal header sent" "0 0" \
  "$(grep -ci "^x-old-content-length" "$root/heads") $(grep -ci '^content-length:' "$root/heads")"
check "links.html: one cookie script, before the page" "1 1" \
  "$(grep -c 'KQ_JCT=%2Fj' "$body") $(head -c 200 "$body" | grep -c 'KQ_JCT=%2Fj')"

check "links.txt: served" 200 "$(jt_get /j/files/links.txt)"
check "links.txt: byte for byte" "" "$(cmp "$root/links.html" "$body" 2>&1)"
check "links.txt: its length kept" 1 "$(grep -ci "^content-length: $size" "$root/heads")"
check "/j/moved: nginx's 302" 302 "$(jt_get /j/moved)"
check "/j/moved: an HTML page" 1 "$(grep -ci '^content-type: text/html' "$root/heads")"
check "/j/moved: the Location through the junction" 1 \
  "$(grep -ciE "^location: http://127\.0\.0\.1:$port/j/files/links\.html" "$root/heads")"
check "/j/moved: the 302 page has no cookie script" "1 0" "$(grep -c '<title>302 Found</title>' "$body") $(grep -c KQ_JCT "$body")"
check "links.html gzip-encoded: served" 200 "$(jt_get /j/gz/links.html -H 'Accept-Encoding: gzip')"
check "links.html gzip-encoded: still encoded" 1 "$(grep -ci '^content-encoding: gzip' "$root/heads")"
check "links.html gzip-encoded: nginx's bytes, unchanged" "" \
  "$(zcat "$body" 2>&1 | cmp - "$root/links.html" 2>&1)"
check "links.html gzip-encoded: no cookie script added" 0 "$(grep -c KQ_JCT "$body")"
# A body that still carries a transfer coding passes the filters as the back end coded it, the
# coding named to the client (chunked after it); an HTTP/1.0 client cannot be given it.
for framing in chunked close; do
  check "gzip transfer-coded ($framing): served" 200 "$(jt_get "/c/$framing/links.html" --tr-encoding)"
  check "gzip transfer-coded ($framing): the coding named" 1 \
    "$(grep -ci '^transfer-encoding: gzip, chunked' "$root/heads")"
  check "gzip transfer-coded ($framing): the page, unchanged" "" "$(cmp "$root/links.html" "$body" 2>&1)"
  check "gzip transfer-coded ($framing): nothing filtered" "0 0" \
    "$(grep -c KQ_JCT "$body") $(grep -ci '^x-old-content-length' "$root/heads")"
done
check "gzip transfer-coded to an HTTP/1.0 client: refused" 502 "$(jt_get /c/chunked/links.html -0)"

if command -v chromium >/dev/null; then
  timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$root/chromium" --virtual-time-budget=5000 \
    --dump-dom "http://127.0.0.1:$port/j/files/links.html" >"$root/dom" 2>"$root/chromium.err"
  check "chromium: the page's DOM" 1 "$(grep -c '<h1>Absolute links</h1>' "$root/dom")"
  check "chromium: the absolute link" 1 "$(grep -c 'id="absolute" href="/j/page-1k.html"' "$root/dom")"
  check "chromium: the image" 1 "$(grep -c 'id="image" src="/j/icons/back.gif"' "$root/dom")"
  check "chromium: the URL the page's script wrote" 1 \
    "$(grep -c '<p id="from-script">/j/page-1k.html</p>' "$root/dom")"
  check "chromium: document.cookie holds the junction cookie" 1 \
    "$(grep -cE '<span id="cookies">([^<]*; )?KQ_JCT=%2Fj(;[^<]*)?</span>' "$root/dom")"
  check "chromium: no address of nginx in the DOM" 0 "$(grep -c "127\.0\.0\.1:$app" "$root/dom")"
else
  echo "skip chromium: not installed"
fi
jt_stop
jt_finish
