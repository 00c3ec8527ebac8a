#!/usr/bin/env bash
# ICAP end to end: vexgardd with a REQMOD and a RESPMOD server (Debian's c-icap and its echo
# service, run unprivileged on a free loopback port) named by the policy of the junctions
# /scan (nginx) and /body (icap_backend.py), and c-icap's url_check service blocking a host for
# the junction /deny:
# - a page arrives unchanged and c-icap logs both exchanges;
# - a REQMOD answer that is a response (url_check's 403) goes to the browser and the junction
#   is never asked; a host url_check lets pass gets nginx's page;
# - a chunked POST body and a response ended by the close of the back end reach the back end
#   and the browser whole through the ICAP server;
# - a policy naming an unconfigured server fails with NTXAD0415E; c-icap stopped fails the
#   request with NTXAD0419E (0x389831a3);
# - a bad [ICAP:...] stanza stops the start with its message.
#   icap_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
command -v c-icap >/dev/null || { echo "c-icap is not installed (scripts/install-deps)"; exit 1; }
jt_init vexgard_icap

# c-icap with the echo service; as root it runs as nobody in a directory open to it.
icap_port=$(peer_free_port)
icap_dir=$root/c-icap
mkdir -p "$icap_dir"
chmod 777 "$icap_dir"
chmod o+x "$root"
cat >"$icap_dir/c-icap.conf" <<CONF
PidFile $icap_dir/c-icap.pid
CommandsSocket $icap_dir/c-icap.ctl
Timeout 30
StartServers 1
MaxServers 1
MinSpareThreads 4
MaxSpareThreads 8
ThreadsPerChild 16
Port 127.0.0.1:$icap_port
TmpDir $icap_dir
MaxMemObject 131072
DebugLevel 1
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
ServerLog $icap_dir/server.log
AccessLog $icap_dir/access.log
Service echo srv_echo.so
Service url_check_module srv_url_check.so
url_check.LookupTableDB blocked host file:$icap_dir/blocked-hosts.txt "Blocked hosts"
url_check.Profile default block blocked
url_check.Profile default pass ALL
CONF
echo blocked.example >"$icap_dir/blocked-hosts.txt"
chmod 644 "$icap_dir/blocked-hosts.txt"
as_peer=()
[ "$(id -u)" != 0 ] || as_peer=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
"${as_peer[@]}" c-icap -N -f "$icap_dir/c-icap.conf" >"$icap_dir/out.log" 2>&1 &
icap_pid=$!
jt_peer "$icap_pid"
peer_wait_port "$icap_pid" "$icap_port" || { cat "$icap_dir/out.log" "$icap_dir/server.log"; exit 1; }

page=$root/page.html
python3 -c 'import sys; sys.stdout.write("".join("<p>line %d of the page</p>\n" % i for i in range(3000)))' >"$page"
app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app" "file=$page"
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
body_port=$(peer_free_port)
python3 "$src/tests/integration/icap_backend.py" "$body_port" "$root/backend" 2>"$root/backend.err" &
jt_peer "$!"
peer_wait_port "$!" "$body_port" || { cat "$root/backend.err"; exit 1; }

coded_port=$(peer_free_port)
mkdir -p "$root/coded"
cp "$page" "$root/coded/page.html"
python3 "$src/tests/integration/coded_backend.py" "$coded_port" "$root/coded" 2>"$root/coded.err" &
jt_peer "$!"
peer_wait_port "$!" "$coded_port" || { cat "$root/coded.err"; exit 1; }

jct_file "$jdb" /scan tcp "server=127.0.0.1:$app"
jct_file "$jdb" /coded tcp "server=127.0.0.1:$coded_port"
jct_file "$jdb" /body tcp "server=127.0.0.1:$body_port"
jct_file "$jdb" /ghost tcp "server=127.0.0.1:$app"
jct_file "$jdb" /deny tcp "server=127.0.0.1:$app"
jt_conf "ICAP:in" URL "icap://127.0.0.1:$icap_port/echo"
jt_conf "ICAP:in" transaction req
jt_conf "ICAP:in" timeout 10
jt_conf "ICAP:out" URL "icap://localhost:$icap_port/echo"
jt_conf "ICAP:out" transaction rsp
jt_conf "ICAP:out" timeout 10
jt_conf "ICAP:block" URL "icap://127.0.0.1:$icap_port/url_check"
jt_conf "ICAP:block" transaction req
jt_conf "ICAP:block" timeout 10
cat >>"$root/etc/ks-policy.conf" <<'POLICY'

[pop:icap-scan]
attr.ICAP = in
attr.ICAP = out

[pop:icap-ghost]
attr.ICAP = in
attr.ICAP = nowhere

[object:/Vexgard/default-vexgardd/scan]
pop = icap-scan

[object:/Vexgard/default-vexgardd/body]
pop = icap-scan

[object:/Vexgard/default-vexgardd/coded]
pop = icap-scan

[object:/Vexgard/default-vexgardd/ghost]
pop = icap-ghost

[pop:icap-block]
attr.ICAP = block
attr.ICAP = out

[object:/Vexgard/default-vexgardd/deny]
pop = icap-block
POLICY
jt_start

messages() { cat "$msglog" "$root/vexgardd.out" 2>/dev/null; }
icap_logged() { log_count "$1" "$icap_dir/access.log" "$2"; }

check "the page through REQMOD and RESPMOD" 200 "$(jt_get /scan/files/page.html)"
check "the page arrives unchanged" "$(sha256sum <"$page")" "$(sha256sum <"$root/body")"
check "c-icap logs the REQMOD exchange" 1 "$(icap_logged 'REQMOD echo 200' 1)"
check "c-icap logs the RESPMOD exchange" 1 "$(icap_logged 'RESPMOD echo 200' 1)"
check_grep "the echo service's mark on the response" '^[Vv]ia: .*C-ICAP' "$root/heads"
check "HEAD through RESPMOD: nginx's length, no body" 200 "$(jt_get /scan/files/page.html -I)"

# A chunked POST: curl sends the 200000 bytes in chunks; the ICAP server and the back end
# must see every one of them.
python3 -c 'import sys; sys.stdout.write("".join(chr(97 + i * 7 % 26) for i in range(200000)))' >"$root/post"
check "a chunked POST through REQMOD" 200 \
  "$(jt_get /body/form -H 'Transfer-Encoding: chunked' --data-binary @"$root/post")"
check "the chunked POST body reaches the back end whole" \
  "body-length: 200000|body-sha256: $(sha256sum <"$root/post" | cut -d' ' -f1)" \
  "$(sed -n 's/^\(body-length\|body-sha256\): /&/p' "$root/body" | paste -sd'|')"
check "a POST with a length through REQMOD" 200 \
  "$(jt_get /body/form --data-binary @"$root/post")"
check_grep "its body reaches the back end whole" '^body-length: 200000$' "$root/body"

# A response without a length, ended by the back end's close, through RESPMOD.
python3 -c '
import sys
sys.stdout.write("".join(chr(97 + (i * 7 + i // 251) % 26) for i in range(300000)))' >"$root/closed"
check "a response ended by the close through RESPMOD" 200 "$(jt_get /body/close/300000)"
check "it reaches the browser whole" "$(sha256sum <"$root/closed")" "$(sha256sum <"$root/body")"

check_grep "the back end saw both POSTs and the GET" 'GET /close/300000 300000' "$root/backend/requests.log"

# A body the back end gzip-coded as a transfer coding would reach the RESPMOD server as text it
# is not: the response is refused, not passed by unexamined.
respmods=$(grep -c RESPMOD "$icap_dir/access.log")
check "a transfer-coded body is refused before RESPMOD" 502 "$(jt_get /coded/chunked/page.html --tr-encoding)"
check_grep "the back end answered it" '^/chunked/page\.html$' "$root/coded/requests.log"
check "no RESPMOD exchange for it" "$respmods" "$(grep -c RESPMOD "$icap_dir/access.log")"

# url_check answers REQMOD with its own 403 for the blocked host: nginx never sees the request,
# and no RESPMOD exchange follows.
before=$(grep -c . "$root/nginx/access.log")
respmods=$(grep -c RESPMOD "$icap_dir/access.log")
check "a blocked host gets url_check's answer" 403 \
  "$(jt_get /deny/files/page.html -H 'Host: blocked.example')"
check_grep "its page" "Access denied" "$root/body"
check "the junction is never asked" "$before" "$(grep -c . "$root/nginx/access.log")"
check "url_check logged the REQMOD exchange" 1 "$(icap_logged 'REQMOD url_check 200' 1)"
check "no RESPMOD exchange after it" "$respmods" "$(grep -c RESPMOD "$icap_dir/access.log")"
check "a host url_check lets pass" 200 "$(jt_get /deny/files/page.html -H 'Host: fine.example')"
check "gets nginx's page" "$(sha256sum <"$page")" "$(sha256sum <"$root/body")"

# A policy naming a server that no stanza defines.
before=$(grep -c . "$root/nginx/access.log" 2>/dev/null)
status=$(jt_get /ghost/files/page.html)
check "an unknown ICAP server fails the request" 1 "$([ "$status" -ge 500 ] && echo 1 || echo "$status")"
messages >"$root/messages"
check_grep "its name is logged" "NTXAD0415E.*'nowhere'" "$root/messages"

# c-icap stopped.
peer_stop "$icap_pid"
status=$(jt_get /scan/files/page.html)
check "c-icap stopped fails the request" 1 "$([ "$status" -ge 500 ] && echo 1 || echo "$status")"
messages >"$root/messages"
check_grep "the connect failure names the server" "NTXAD0418E.*127\.0\.0\.1:$icap_port" "$root/messages"
check_grep "the error page gives NTXAD0419E" "NTXAD0419E|0x389831a3" "$root/body"
jt_stop

# A bad stanza stops the start with its message and status.
jt_conf "ICAP:out" URL "icap://localhost:12x4/echo"
KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground >"$root/bad.out" 2>&1
check "a port with a letter stops the start, status 1 (a refused file)" 1 "$?"
check_grep "with 'Invalid URL'" "NTXWA1087E" "$root/bad.out"
jt_conf "ICAP:out" URL "icap://localhost:$icap_port/echo"
python3 - "$conf" <<'PY'
import sys
path = sys.argv[1]
lines = [l for l in open(path).read().splitlines() if not l.startswith("timeout = 10") ]
open(path, "w").write("\n".join(lines) + "\n")
PY
KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground >"$root/bad.out" 2>&1
check "a stanza without timeout stops the start" 1 "$([ "$?" -ne 0 ] && echo 1 || echo 0)"
check_grep "naming the stanza and the key" "NTXKQ0156E.*ICAP:in.*timeout" "$root/bad.out"
jt_finish
