#!/usr/bin/env bash
# gzip and the document cache in vexgardd in front of nginx (whose own gzip is off):
# - gzip: curl --compressed gets a body that gzip -t accepts and zcat turns into nginx's file,
#   through a "Text/HTML" entry, with "Vary: Accept-Encoding" and without the internal
#   x-old-content-length (a vary of nginx's keeps its own name too); an empty body is a
#   20-byte member; a page below the minimum size and a body nginx marks as encoded pass
#   unchanged;
# - the cache, seen in nginx's access log: a second GET of a page leaves no log line and
#   carries age; a gzip client gets the gzip variant; a POST removes every variant; a query
#   string, vary, private and a 404 are never stored; a page made for alice (identity headers)
#   with only expires is not served to bob, nor a page fetched with one Host for another;
#   a client that stops reading does not hold up a second client of the same URL;
# - the encoding follows the Accept-Encoding of the request answered (weights, q=0 refusals,
#   "*", case, x-gzip), for a body the compression makes, a page the cache has not seen and a
#   page the cache holds in the other variant only; also when a GET interrupted by a login is
#   replayed for a request that accepts otherwise;
# - a bad [compress-mime-types] entry stops the start with its message.
#   content_cache_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_content
jt_conf compress-mime-types "Text/HTML" "1000:6"
jt_conf compress-mime-types "text/plain" "0"
jt_conf content-cache "text/html" "memory:262144"

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app"
python3 - "$root/nginx/nginx.conf" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
s = s.replace("  server {", "  types { text/html html; text/plain txt; }\n  server {", 1)
s = s.replace("location /files/ { }", "location /files/ { }\n"
    "    location /files/enc/ { add_header Content-Encoding x-test; }\n"
    "    location /files/vary/ { add_header Vary Accept-Language; }\n"
    "    location /files/priv/ { add_header Cache-Control private; }\n"
    "    location /files/exp/ { expires 1h; }", 1)
open(p, "w").write(s)
PY
files=$root/nginx/www/files
mkdir -p "$files/enc" "$files/vary" "$files/priv" "$files/exp"
python3 - "$files" <<'PY'
import os, sys
d = sys.argv[1]
line = "<p>The quick brown fox jumps over the lazy dog, again and again.</p>\n"
def put(name, text):
    with open(os.path.join(d, name), "w") as f:
        f.write(text)
page = "<html><body>\n" + line * 1600 + "</body></html>\n"
put("page.html", page)
put("cached.html", page)
put("host.html", page)
put("small.html", "<html><body>short</body></html>\n")
put("empty.txt", "")
put("enc/x.html", page)
put("vary/x.html", page)
put("vary/gz.html", page)
put("priv/x.html", page)
put("exp/x.html", page)
put("plain.txt", line * 100)
os.makedirs(os.path.join(d, "neg"), exist_ok=True)
for n in range(1, 21):
    put("neg/miss%d.html" % n, page)
    put("neg/hit%d.html" % n, page)
put("big.html", "<html><body>\n" + line * 180000 + "</body></html>\n")
PY
chmod -R a+rX "$files"
# Changed two days ago: nginx's last-modified gives the copies hours of freshness.
find "$files" -type f -exec touch -d '2 days ago' {} +
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /open tcp "server=127.0.0.1:$app"
jct_file "$jdb" /ids tcp "server=127.0.0.1:$app" clientid=insert_pass_user
jct_file "$jdb" /app tcp "server=127.0.0.1:$app"  # alice's only: a visitor is asked to log in
jt_start
log=$root/nginx/access.log
hits() { grep -cF "\"$1 $2 HTTP" "$log"; }  # method path
raw() {  # path [curl options]: the body as sent, in $root/raw; prints the status
  local p=$1
  shift
  curl -s -o "$root/raw" -D "$root/heads" -w '%{http_code}' --max-time 60 "$@" "http://127.0.0.1:$port$p"
}
header() { sed -n "s/^$1: *//Ip" "$root/heads" | tr -d '\r' | head -1; }
# The content encoding of the last answer and the md5 of its body decoded.
decoded() {
  local enc
  enc=$(header content-encoding)
  if [ "$enc" = gzip ]; then echo "gzip|$(zcat <"$root/raw" | md5sum)"; else echo "$enc|$(md5sum <"$root/raw")"; fi
}

# gzip
check "gzip: a page" 200 "$(raw /open/files/page.html -H 'Accept-Encoding: gzip')"
check "gzip: content-encoding" gzip "$(header content-encoding)"
check "gzip: gzip -t accepts it" 0 "$(gzip -t <"$root/raw" 2>&1; echo $?)"
check "gzip: zcat gives nginx's file" "$(md5sum <"$files/page.html")" "$(zcat <"$root/raw" | md5sum)"
check "gzip: curl --compressed" "$(md5sum <"$files/page.html")" \
  "$(curl -s --compressed -D "$root/heads" --max-time 30 "http://127.0.0.1:$port/open/files/page.html" | md5sum)"
check "gzip: vary names accept-encoding" Accept-Encoding "$(header vary)"
check "gzip: no internal length header" "" "$(header x-old-content-length)"
raw /open/files/vary/gz.html -H 'Accept-Encoding: gzip' >/dev/null
check "gzip: nginx's vary, with accept-encoding after it" "gzip|Accept-Language, Accept-Encoding" \
  "$(header content-encoding)|$(header vary)"
check "gzip: an empty body" 200 "$(raw /open/files/empty.txt -H 'Accept-Encoding: gzip')"
check "gzip: an empty body is a 20-byte member" "20 gzip" "$(stat -c %s "$root/raw") $(header content-encoding)"
check "gzip: the empty member is valid" "0" "$(gzip -t <"$root/raw" 2>&1; echo $?)"
raw /open/files/small.html -H 'Accept-Encoding: gzip' >/dev/null
check "gzip: below the minimum size unchanged" "|$(md5sum <"$files/small.html")" \
  "$(header content-encoding)|$(md5sum <"$root/raw")"
raw /open/files/enc/x.html -H 'Accept-Encoding: gzip' >/dev/null
check "gzip: an encoded body unchanged" "x-test|$(md5sum <"$files/enc/x.html")" \
  "$(header content-encoding)|$(md5sum <"$root/raw")"
raw /open/files/page.html >/dev/null
check "gzip: not without accept-encoding" "|$(md5sum <"$files/page.html")" \
  "$(header content-encoding)|$(md5sum <"$root/raw")"
check "gzip: ... nor with an internal length header" "" "$(header x-old-content-length)"

# The document cache
check "cache: first GET" 200 "$(raw /open/files/cached.html)"
check "cache: reaches nginx" 1 "$(log_count '"GET /files/cached.html HTTP' "$log" 1)"
check "cache: second GET" 200 "$(raw /open/files/cached.html)"
check "cache: the copy's body" "$(md5sum <"$files/cached.html")" "$(md5sum <"$root/raw")"
check "cache: an age header" yes "$([ -n "$(header age)" ] && echo yes)"
raw /open/files/cached.html -H 'Accept-Encoding: gzip' >/dev/null
check "cache: a gzip client gets gzip" gzip "$(header content-encoding)"
check "cache: ... of the page" "$(md5sum <"$files/cached.html")" "$(zcat <"$root/raw" | md5sum)"
raw /open/files/cached.html -H 'Accept-Encoding: gzip' >/dev/null
check "cache: the gzip variant again" "gzip|$(md5sum <"$files/cached.html")|Accept-Encoding" \
  "$(header content-encoding)|$(zcat <"$root/raw" | md5sum)|$(header vary)"
check "cache: nginx saw one GET" 1 "$(hits GET /files/cached.html)"
raw /open/files/cached.html -X POST -d x=1 >/dev/null
raw /open/files/cached.html -H 'Accept-Encoding: gzip' >/dev/null
raw /open/files/cached.html >/dev/null
check "cache: a POST removes every variant" 3 "$(log_count '"GET /files/cached.html HTTP' "$log" 3)"

for p in "/files/page.html?x=1" /files/vary/x.html /files/priv/x.html /files/missing.html; do
  raw "/open$p" >/dev/null
  raw "/open$p" >/dev/null
  check "cache: never stored: $p" 2 "$(log_count "\"GET ${p//\?/\\?} HTTP" "$log" 2)"
done

# Each Accept-Encoding value (- : none) and the encoding its answers get: gzip only when the
# value accepts gzip and weighs it no lower than identity. Each is tried on a body the
# compression makes (text/plain, which no cache keeps), on a page the cache has not seen, and
# on a page the cache holds only in the other variant (filled until a copy answers).
n=0
for c in "-|" "gzip|gzip" "gzip;q=0|" "gzip;q=0, identity|" "*;q=0, identity|" \
  "GZIP;Q=0.5|gzip" "identity;q=0|" "identity;q=0, gzip|gzip" "x-gzip|gzip" "*|gzip" \
  "gzip;q=0.5, identity|" "identity, gzip;q=0.9|" "deflate, br|" "gzip;q=2|"; do
  v=${c%|*} want=${c##*|} n=$((n + 1))
  ae=()
  [ "$v" = - ] || ae=(-H "Accept-Encoding: $v")
  other=(-H 'Accept-Encoding: gzip')
  [ -z "$want" ] || other=()
  raw /open/files/plain.txt "${ae[@]}" >/dev/null
  check "accept-encoding '$v': a compressed body" "$want|$(md5sum <"$files/plain.txt")" "$(decoded)"
  raw "/open/files/neg/miss$n.html" "${ae[@]}" >/dev/null
  check "accept-encoding '$v': a cache miss" "$want|$(md5sum <"$files/page.html")" "$(decoded)"
  for _ in $(seq 50); do
    raw "/open/files/neg/hit$n.html" "${other[@]}" >/dev/null
    [ -n "$(header age)" ] && break
  done
  check "accept-encoding '$v': the other variant is cached" yes "$([ -n "$(header age)" ] && echo yes)"
  raw "/open/files/neg/hit$n.html" "${ae[@]}" >/dev/null
  check "accept-encoding '$v': a cache hit of the other variant" \
    "$want|$(md5sum <"$files/page.html")" "$(decoded)"
done

# A GET interrupted by a login, replayed after it: the answer follows what the request that
# came back accepts (stored|back|encoding), as with the README's curl --compressed after its
# login.
n=0
for c in "gzip|-|" "-|gzip|gzip" "gzip;q=0|gzip|gzip" "gzip|gzip;q=0|"; do
  IFS='|' read -r stored back want <<<"$c"
  n=$((n + 1)) jar=$root/replay$n.jar
  ae=()
  [ "$stored" = - ] || ae=(-H "Accept-Encoding: $stored")
  raw /app/files/plain.txt -c "$jar" -b "$jar" "${ae[@]}" >/dev/null
  check "replay '$stored' then '$back': the login page first" 1 \
    "$( (if [ "$(header content-encoding)" = gzip ]; then zcat; else cat; fi) <"$root/raw" |
      grep -c '<title>Login</title>')"
  check "replay '$stored' then '$back': alice's login sends her back" 302 "$(jt_login alice secret "$jar")"
  ae=()
  [ "$back" = - ] || ae=(-H "Accept-Encoding: $back")
  check "replay '$stored' then '$back': the page" 200 "$(raw /app/files/plain.txt -c "$jar" -b "$jar" "${ae[@]}")"
  check "replay '$stored' then '$back': its encoding" "$want|$(md5sum <"$files/plain.txt")" "$(decoded)"
done

alice=$root/alice.cookies bob=$root/bob.cookies
check "alice logs in" 200 "$(jt_login alice secret "$alice")"
check "bob logs in" 200 "$(jt_login bob secret "$bob")"
raw /ids/files/exp/x.html -b "$alice" >/dev/null
check "cache: alice's page has expires" yes "$([ -n "$(header expires)" ] && echo yes)"
raw /ids/files/exp/x.html -b "$bob" >/dev/null
check_grep "cache: bob's request reaches nginx" '"GET /files/exp/x.html HTTP/1\.1" 200 "bob"' "$log"

raw /open/files/host.html -H 'Host: one.example' >/dev/null
raw /open/files/host.html -H 'Host: two.example' >/dev/null
check "cache: another Host is another page" 2 "$(log_count '"GET /files/host.html HTTP' "$log" 2)"
raw /open/files/host.html -H 'Host: ONE.example' >/dev/null
check "cache: the same Host in another case" 2 "$(hits GET /files/host.html)"

# A client that stops reading (a small receive buffer, then nothing) fills big.html (12 MB,
# more than the socket buffers hold), so the fill stays unfinished; a second client of the URL
# is answered meanwhile, from nginx.
python3 - "$port" "$root/slow.started" <<'PY' &
import socket, sys, time
port, started = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
s.connect(("127.0.0.1", port))
s.sendall(b"GET /open/files/big.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
s.recv(4096)
open(started, "w").close()
time.sleep(120)
PY
slow=$!
jt_peer "$slow"
for _ in $(seq 200); do [ -e "$root/slow.started" ] && break; sleep 0.05; done
check "cache: the stalled client got the head" yes "$([ -e "$root/slow.started" ] && echo yes)"
check "cache: a second client is not held up" 200 "$(raw /open/files/big.html --max-time 20)"
check "cache: ... and gets the whole page" "$(md5sum <"$files/big.html")" "$(md5sum <"$root/raw")"
check "cache: ... from nginx, not from the unfinished copy" "" "$(header age)"
check "cache: ... while the first still fills" yes "$(kill -0 "$slow" 2>/dev/null && echo yes)"
peer_stop "$slow"
jt_stop

# A bad entry stops the start with its message.
jt_conf compress-mime-types "text/css" "big"
KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground >"$root/bad.out" 2>&1
check "a bad [compress-mime-types] entry: exit code 1" 1 "$?"
check_grep "... with its message" 'NTXWA0306E.*\[compress-mime-types\] text/css = big' "$root/bad.out"
jt_finish
