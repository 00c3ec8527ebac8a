#!/usr/bin/env bash
# Local junctions through a started vexgardd (the demo layout), with curl: files of a copy of
# the installed Debian documentation with their types from mime.types, the directory redirect
# (the "/" before the query), If-Modified-Since, case-sensitive names, paths that try to leave
# the document root, PUT (a new file in a new directory, a failed upload keeping the old file),
# DELETE into the trash under its relative path, TRACE without credentials, unknown methods,
# the listing page (escaped names, sizes, directory links) and CGI programs (environment,
# Status and Location headers).
#   local_junction_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
root=$(mktemp -d /tmp/vexgard_local.XXXXXX)
failures=0
daemon=-1
cleanup() {
  if [ "$daemon" -gt 0 ]; then kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; fi
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
free_port() { "$src/scripts/free_port"; }
http_port=$(free_port)
"$src/scripts/vexgard_layout.sh" "$root" "$http_port" 0 "$build" >"$root/layout.out" 2>&1 ||
  { cat "$root/layout.out"; exit 1; }
conf=$root/etc/vexgardd-default.conf
srv=$root/www-default
docs=$srv/docs
export KS_INSTALL_ROOT=$root

# Test content under /lj/: the Debian documentation of a few packages, and a listing fixture.
lj=$docs/lj
mkdir -p "$lj/doc" "$lj/list/img" "$lj/cgi" "$lj/dir"
for p in bash coreutils curl; do
  [ -d "/usr/share/doc/$p" ] && cp -r "/usr/share/doc/$p" "$lj/doc/"
done
printf 'upper\n' >"$lj/A.html"
printf 'lower\n' >"$lj/a.html"
printf 'in dir\n' >"$lj/dir/index.html"
printf 'old content\n' >"$lj/keep.txt"
head -c 1024 /dev/zero >"$lj/list/k1024.txt"
head -c 1025 /dev/zero >"$lj/list/k1025.txt"
: >"$lj/list/<img src=x onerror=alert(1)>.txt"
printf 'secret\n' >"$root/outside.txt"
cat >"$lj/cgi/env.sh" <<'SH'
printf 'Content-Type: text/plain\r\n\r\n'
env
SH
cat >"$lj/cgi/status.sh" <<'SH'
printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnone here\n'
SH
cat >"$lj/cgi/badstatus.sh" <<'SH'
printf 'Status: 42 x\r\n\r\n'
SH
cat >"$lj/cgi/moved.sh" <<'SH'
printf 'Location: /x\r\n\r\n'
SH
cat >"$lj/cgi/hang.sh" <<'SH'
printf 'Content-Type: text/plain\r\n\r\nstarted\n'
exec sleep 60
SH
cat >"$lj/cgi/post.sh" <<'SH'
printf 'Content-Type: text/plain\r\n\r\n'
cat
SH
trash=$root/trash
mkdir -p "$trash"
# Laid out by root, the daemon writes as the layout's account: the content and the trash are its.
if [ "$(id -u)" = 0 ]; then
  chown -R "$(sed -n 's/^unix-user = //p' "$conf"):$(sed -n 's/^unix-group = //p' "$conf")" "$lj" "$trash"
fi

python3 - "$conf" "$trash" <<'PY'
import sys, re
path, trash = sys.argv[1], sys.argv[2]
text = open(path).read()
text = text.replace("#delete-trash-dir = \n", f"delete-trash-dir = {trash}\n", 1)
text = re.sub(r"^cgi-timeout = .*$", "cgi-timeout = 2", text, count=1, flags=re.M)
# TRACE, refused as shipped, is served here to show what its echo leaves out.
text = re.sub(r"^http-method-disabled-local = TRACE$", "http-method-disabled-local = ", text, count=1, flags=re.M)
text = re.sub(r"^\[cgi-types\]\n", "[cgi-types]\nsh = cmd\n", text, count=1, flags=re.M)
text = re.sub(r"^\[cgi-environment-variables\]\n", "[cgi-environment-variables]\nenv = LJ_UNSET_VARIABLE\n", text, count=1, flags=re.M)
# [content-mime-types] from Debian's mime.types (first type of each extension), deftype kept.
types = {}
for line in open("/etc/mime.types"):
    fields = line.split()
    if not fields or fields[0].startswith("#"):
        continue
    for ext in fields[1:]:
        types.setdefault(ext, fields[0])
entries = "".join(f"{ext} = {mime}\n" for ext, mime in sorted(types.items()))
text = re.sub(r"^\[content-mime-types\]\n(?:(?!deftype)[^\[\n][^\n]*\n)*",
              "[content-mime-types]\n" + entries, text, count=1, flags=re.M)
open(path, "w").write(text)
PY
grep -q "^delete-trash-dir = $trash" "$conf" || { echo "FAIL the trash setting"; exit 1; }
cat >>"$root/etc/ks-policy.conf" <<'POL'

[acl:vexgard-lj]
description = the local junction test's files: everything for everyone
any-other = Trmxld
unauthenticated = Trmxld

[object:/Vexgard/default-vexgardd/lj]
description = the local junction test's files
acl = vexgard-lj
POL

"$root/bin/vexgardd" -config "$conf" -foreground >>"$root/daemon.out" 2>&1 &
daemon=$!
for _ in $(seq 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
  kill -0 "$daemon" 2>/dev/null || { echo "vexgardd did not start"; cat "$root/daemon.out"; exit 1; }
  sleep 0.1
done
base=http://127.0.0.1:$http_port
get() {  # NAME CURL-ARGS...: the status; body and head in $root/NAME.{body,head}
  local name=$1; shift
  curl -sS --max-time 10 -o "$root/$name.body" -D "$root/$name.head" -w '%{http_code}' "$@" \
    2>"$root/$name.err"
}
head_of() { grep -i "^$2:" "$root/$1.head" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

# Files and their types from Debian's mime.types (the test's [content-mime-types]).
expected_type() {  # the type mime.types gives the extension
  awk -v ext="$1" '!/^#/ { for (i = 2; i <= NF; i++) if ($i == ext) { print $1; exit } }' /etc/mime.types
}
check "a file" 200 "$(get f1 "$base/lj/A.html")"
check "a file: body" "upper" "$(cat "$root/f1.body")"
check "a file: type" "$(expected_type html)" "$(head_of f1 content-type)"
check "a file: last-modified" 1 "$(grep -ci '^last-modified: ' "$root/f1.head")"
copyright=$(cd "$lj" && ls doc/*/copyright | head -1)
check "Debian documentation" 200 "$(get doc "$base/lj/$copyright")"
check "Debian documentation: bytes" "$(md5sum <"$lj/$copyright")" "$(md5sum <"$root/doc.body")"
# A name without a dot is looked up whole: Debian's "copyright" has its own type.
check "the type of a copyright file" "$(expected_type copyright)" "$(get cp "$base/lj/$copyright" >/dev/null; head_of cp content-type)"
gz=$(cd "$lj" && ls doc/*/*.gz 2>/dev/null | head -1)
if [ -n "$gz" ]; then
  get gz "$base/lj/$gz" >/dev/null
  check "a .gz file: bytes" "$(md5sum <"$lj/$gz")" "$(md5sum <"$root/gz.body")"
fi
check "case: a.html is its own file" "lower" "$(get f2 "$base/lj/a.html" >/dev/null; cat "$root/f2.body")"
check "a missing file" 404 "$(get miss "$base/lj/nothing.html")"
check "a name below a file" 404 "$(get below "$base/lj/A.html/x.html")"
check "a name below a missing directory" 404 "$(get below2 "$base/lj/nodir/x.html")"

# The directory redirect: the "/" goes before the query.
check "directory: redirect" 301 "$(get d1 "$base/lj/dir")"
check "directory: location" "$base/lj/dir/" "$(head_of d1 location)"
get d2 "$base/lj/dir?a=1" >/dev/null
check "directory with a query: location" "$base/lj/dir/?a=1" "$(head_of d2 location)"
check "directory: its index" "in dir" "$(get d3 "$base/lj/dir/" >/dev/null; cat "$root/d3.body")"

# If-Modified-Since.
since=$(head_of f1 last-modified)
check "if-modified-since the file's time" 304 "$(get ims "$base/lj/A.html" -H "If-Modified-Since: $since")"
check "if-modified-since: no body" 0 "$(cat "$root/ims.body" 2>/dev/null | wc -c)"
check "if-modified-since long ago" 200 "$(get ims2 "$base/lj/A.html" -H 'If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT')"

# Paths that try to leave the root never do.
for p in "lj/%2e%2e/%2e%2e/outside.txt" "lj/..%2f..%2foutside.txt" "%2e%2e/%2e%2e/outside.txt" \
         "lj/%2e%2e%2f%2e%2e%2f%2e%2e%2foutside.txt" "lj/a%5c..%5c..%5coutside.txt" "lj/%00A.html"; do
  get esc "$base/$p" --path-as-is >/dev/null
  check "never outside the root: $p" 0 "$(grep -c secret "$root/esc.body")"
done
ln -s "$root" "$lj/escape"
get link "$base/lj/escape/outside.txt" >/dev/null
check "a link out of the root is not followed" 0 "$(grep -c secret "$root/link.body")"
# A small file served twice is kept open; what later takes its name is served as it is then.
printf first >"$lj/kept.html"
get kept1 "$base/lj/kept.html" >/dev/null
check "a kept file" "first" "$(get kept2 "$base/lj/kept.html" >/dev/null; cat "$root/kept2.body")"
rm "$lj/kept.html"
ln -s "$root/outside.txt" "$lj/kept.html"
get kept3 "$base/lj/kept.html" >/dev/null
check "a kept file replaced by a link out of the root" 0 "$(grep -c secret "$root/kept3.body")"
rm "$lj/kept.html"
mkdir "$lj/kept.html"
check "a kept file replaced by a directory" 301 "$(get kept4 "$base/lj/kept.html")"
rmdir "$lj/kept.html"
check "a kept file removed" 404 "$(get kept5 "$base/lj/kept.html")"
printf second >"$lj/kept.html"
check "a kept file written again" "second" "$(get kept6 "$base/lj/kept.html" >/dev/null; cat "$root/kept6.body")"
# Written over in place, the same length (same inode): every worker serves the new bytes.
printf thirds >"$lj/kept.html"
for i in 1 2 3 4; do
  check "a kept file written over in place ($i)" "thirds" "$(get kept7 "$base/lj/kept.html" >/dev/null; cat "$root/kept7.body")"
done
# Changes to a kept file's path right after requests on many connections at once: each is
# served as it is then, by every worker (the status, then the body).
many() {  # URL: the answers to 16 requests made 8 at a time ("BODY 200" or the status), each once
  seq 16 | xargs -P 8 -I{} sh -c 'code=$(curl -sS --max-time 10 -o "$2.{}" -w "%{http_code}" "$1")
    if [ "$code" = 200 ]; then printf "%s %s\n" "$(cat "$2.{}")" "$code"; else echo "$code"; fi' \
    _ "$1" "$root/many" | sort -u
}
lk=$lj/w
while IFS='|' read -r label change expect; do
  rm -rf "$lk" "$lj/w.old" "$lj/w.other"
  mkdir -p "$lk/d" "$lj/w.other/d"
  printf before >"$lk/d/kept.html"
  printf other >"$lj/w.other/d/kept.html"
  many "$base/lj/w/d/kept.html" >/dev/null
  many "$base/lj/w/d/kept.html" >/dev/null
  (cd "$lj" && eval "$change")
  check "a kept file's path changed: $label" "$expect" "$(many "$base/lj/w/d/kept.html")"
done <<'CASES'
written over, same length|printf BEFORE >w/d/kept.html|BEFORE 200
cut short|: >w/d/kept.html| 200
renamed onto|printf after >w/d/new && mv w/d/new w/d/kept.html|after 200
removed|rm w/d/kept.html|404
its directory replaced|mv w/d w/d.old && mv w.other/d w/d|other 200
the directory above replaced|mv w w.old && mv w.other w|other 200
its directory a link to another|mv w/d w/d.old && ln -s ../w.other/d w/d|other 200
the file a link to another|rm w/d/kept.html && ln -s ../../w.other/d/kept.html w/d/kept.html|other 200
CASES
rm -rf "$lk" "$lj/w.old" "$lj/w.other"

# PUT: a new file in a new directory, then a replacement, then a failed upload.
check "PUT new" 201 "$(get put1 -X PUT --data-binary 'new text' "$base/lj/up/deep/new.txt")"
check "PUT new: putsuccess.html" "Upload complete" "$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/put1.body")"
check "PUT new: the file" "new text" "$(cat "$lj/up/deep/new.txt" 2>/dev/null)"
check "PUT replace" 200 "$(get put2 -X PUT --data-binary 'newer' "$base/lj/up/deep/new.txt")"
check "PUT replace: the file" "newer" "$(cat "$lj/up/deep/new.txt" 2>/dev/null)"
# An upload that announces more than it sends and breaks off keeps the old file.
python3 - "$http_port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"PUT /lj/keep.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\npartial")
s.shutdown(socket.SHUT_WR)
s.settimeout(10)
try:
    while s.recv(4096):
        pass
except OSError:
    pass
PY
check "a failed PUT keeps the old file" "old content" "$(cat "$lj/keep.txt")"
check "a failed PUT leaves no temporary file" 0 "$(ls -A "$lj" | grep -c '^\.put\.')"
check "PUT chunked" 200 "$(get putc -X PUT -H 'Transfer-Encoding: chunked' --data-binary 'chunked text' "$base/lj/up/deep/new.txt")"
check "PUT chunked: the file without the framing" "chunked text" "$(cat "$lj/up/deep/new.txt" 2>/dev/null)"
printf 'newer' >"$lj/up/deep/new.txt"
check "PUT with Content-Range" 501 "$(get put3 -X PUT -H 'Content-Range: bytes 0-1/2' --data-binary 'x' "$base/lj/up/r.txt")"

# DELETE into the trash, under the path below the document root.
check "DELETE" 200 "$(get del "$base/lj/up/deep/new.txt" -X DELETE)"
check "DELETE: gone" 0 "$(ls "$lj/up/deep" | wc -l)"
check "DELETE: in the trash under its path" "newer" "$(cat "$trash/lj/up/deep/new.txt" 2>/dev/null)"

# TRACE leaves the credentials out; an unknown method is not implemented.
get trace "$base/lj/A.html" -X TRACE -H 'Cookie: a=b' -H 'Authorization: Basic eDp5' \
  -H 'Proxy-Authorization: Basic eDp5' -H 'X-Seen: yes' >/dev/null
check "TRACE: type" "message/http" "$(head_of trace content-type)"
check "TRACE: other headers" 1 "$(grep -ci '^x-seen: yes' "$root/trace.body")"
check "TRACE: no credentials" 0 "$(grep -ciE '^(cookie|authorization|proxy-authorization):' "$root/trace.body")"
check "a method local junctions do not serve" 501 "$(get unk -X PATCH --data-binary x "$base/lj/A.html")"
check "OPTIONS" "HEAD, GET, PUT, DELETE, TRACE, OPTIONS" "$(get opt -X OPTIONS "$base/lj/A.html" >/dev/null; head_of opt allow)"

# The listing page.
check "listing" 200 "$(get list "$base/lj/list/")"
check "listing: the name escaped" 1 "$(grep -c '&lt;img src=x onerror=alert(1)&gt;.txt' "$root/list.body")"
check "listing: no raw tag" 0 "$(grep -c '<img src=x' "$root/list.body")"
check "listing: 1024 bytes" 1 "$(grep -c 'k1024.txt</A></TD><TD>1024</TD>' "$root/list.body")"
check "listing: 1025 bytes" 1 "$(grep -c 'k1025.txt</A></TD><TD>1KB</TD>' "$root/list.body")"
check "listing: a subdirectory" 1 "$(grep -c 'HREF="./img/">img</A>' "$root/list.body")"
check "listing: the link encoded" 1 "$(grep -c 'HREF="./%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt"' "$root/list.body")"

# CGI programs.
check "CGI" 200 "$(get env "$base/lj/cgi/env.sh?q=1" -H 'X-My-Header: mine' -H 'Authorization: Basic eDp5' \
  -H 'Proxy: http://evil.example:1/' -H 'kq-user: mallory' -H 'kq-creds: forged' \
  -b 'KS-SESSION-ID=the-session; app=1')"
env_of() { grep "^$1=" "$root/env.body" | head -1 | cut -d= -f2-; }
check "CGI: REMOTE_USER" "Unauthenticated" "$(env_of REMOTE_USER)"
check "CGI: HTTP_X_MY_HEADER" "mine" "$(env_of HTTP_X_MY_HEADER)"
check "CGI: HTTP_KQ_USER is the proxy's" "Unauthenticated" "$(env_of HTTP_KQ_USER)"
check "CGI: SCRIPT_NAME" "/lj/cgi/env.sh" "$(env_of SCRIPT_NAME)"
check "CGI: QUERY_STRING" "q=1" "$(env_of QUERY_STRING)"
check "CGI: an unset passed variable" " " "$(env_of LJ_UNSET_VARIABLE)"
check "CGI: no authorization" 0 "$(grep -ciE '^HTTP_(AUTHORIZATION|PROXY)=' "$root/env.body")"
check "CGI: no forged credentials" 0 "$(grep -c 'forged\|mallory' "$root/env.body")"
check "CGI: HTTP_COOKIE without the session" "app=1" "$(env_of HTTP_COOKIE)"
check "CGI: Status" 404 "$(get st "$base/lj/cgi/status.sh")"
check "CGI: Status body" "none here" "$(cat "$root/st.body")"
check "CGI: bad Status" 500 "$(get bst "$base/lj/cgi/badstatus.sh")"
check "CGI: Location" 302 "$(get mv "$base/lj/cgi/moved.sh")"
check "CGI: Location header" "/x" "$(head_of mv location)"
check "CGI: POST" 200 "$(get post -d 'posted=1' "$base/lj/cgi/post.sh")"
check "CGI: POST body" "posted=1" "$(cat "$root/post.body")"
check "CGI: chunked POST" 200 "$(get cpost -H 'Transfer-Encoding: chunked' --data-binary 'in chunks' "$base/lj/cgi/post.sh")"
check "CGI: chunked POST body without its framing" "in chunks" "$(cat "$root/cpost.body")"
# A program that keeps running: HEAD gives up its output at once, GET ends at [cgi]
# cgi-timeout; neither leaves the program running.
check "CGI HEAD of a hanging program" 200 "$(get hang1 -I "$base/lj/cgi/hang.sh")"
get hang2 "$base/lj/cgi/hang.sh" >/dev/null
check "CGI GET of a hanging program ends before curl gives up" 0 "$(grep -ci 'timed out' "$root/hang2.err")"
sleep 1
check "no hanging program left" 0 "$(pgrep -f "sleep 60" -P "$daemon" | wc -l)"
check "POST to a plain file" 405 "$(get post2 -d 'x=1' "$base/lj/A.html")"

kill -TERM "$daemon" 2>/dev/null
wait "$daemon"
daemon=-1
if [ "$failures" -ne 0 ]; then
  sed 's/^/daemon: /' "$root/daemon.out" | tail -40
  echo "$failures failed"
  exit 1
fi
echo "all passed"
