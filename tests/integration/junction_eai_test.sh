#!/usr/bin/env bash
# The external authentication interface with nginx as the EAI application behind /eapp, whose
# answers under the trigger URL /eapp/eai/* carry the configured headers:
# - /eapp/eai/login names alice: the visitor is logged in as alice, and nginx's page gives way
#   to the login's answer; the same headers outside the trigger are passed on untouched;
# - with "am-eai-flags: stream" nginx's own body reaches the browser;
# - an empty user id (from a small Python application: nginx drops empty headers) gives
#   NTXWA2077E;
# - "vr-eai-server-task: terminate session <id>" ends the session the id names; the id is
#   alice's "tagvalue_user_session_id" and holds no bytes of her session cookie;
# - an auth level with markup after its number shows as "unknown" on the login-success page;
# - a user id given twice (nginx sends both headers) is refused with NTXWA2077E, logged, and
#   logs nobody in.
#   junction_eai_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_eai
jt_conf eai eai-auth both
jt_conf session user-session-ids yes
jt_conf authentication-mechanisms ext-auth-interface built-in
jt_conf eai eai-user-id-header am-eai-user-id
jt_conf eai eai-flags-header am-eai-flags
for h in pac pac-svc session-id auth-level xattrs redir-url; do jt_conf eai "eai-$h-header" "am-eai-$h"; done
jt_conf eai-trigger-urls eapp /eapp/eai/*
jt_conf eai-trigger-urls eempty /eempty/*
# The user session identifier shows on the help page (which an EAI session gets for the
# password page).
page=$root/www-default/lib/html/C/help.html
sed -i 's:</body>:<p id="usid">%CREDATTR{tagvalue_user_session_id}%</p>\n</body>:' "$page"

app=$(peer_free_port)
empty=$(peer_free_port)
mkdir -p "$root/nginx/tmp"
cat >"$root/nginx/nginx.conf" <<CONF
master_process off; worker_processes 1;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $root/nginx/access.log;
  client_body_temp_path $root/nginx/tmp; proxy_temp_path $root/nginx/tmp;
  fastcgi_temp_path $root/nginx/tmp; uwsgi_temp_path $root/nginx/tmp; scgi_temp_path $root/nginx/tmp;
  default_type text/plain;
  server {
    listen 127.0.0.1:$app;
    location /eai/login { add_header am-eai-user-id alice; return 200 "nginx login page\n"; }
    location /eai/stream {
      add_header am-eai-user-id alice; add_header am-eai-flags stream;
      return 200 "nginx streamed body\n";
    }
    location /eai/terminate {
      add_header vr-eai-server-task "terminate session \$arg_id"; return 200 "done\n";
    }
    location /eai/level {
      add_header am-eai-user-id alice; add_header am-eai-auth-level "1<b>x</b>";
      return 200 "nginx login page\n";
    }
    location /eai/twice {
      add_header am-eai-user-id alice; add_header am-eai-user-id mallory;
      return 200 "nginx login page\n";
    }
    location /outside { add_header am-eai-user-id alice; return 200 "outside\n"; }
  }
}
CONF
# An application that sends an empty user-id header (nginx's add_header drops empty values).
python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("am-eai-user-id", ""); self.send_header("content-length", "6")
        self.end_headers(); self.wfile.write(b"empty\n")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()' "$empty" &
jt_peer $!
peer_wait_port "$!" "$empty" || exit 1
nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" -g 'daemon off;' 2>"$root/nginx/start.err" &
jt_peer $!
peer_wait_port "$!" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /eapp tcp "server=127.0.0.1:$app"
jct_file "$jdb" /eempty tcp "server=127.0.0.1:$empty"
jt_start

jar=$root/alice.cookies
check "EAI login: the login's answer" 200 "$(jt_get /eapp/eai/login -c "$jar" -b "$jar")"
check_grep "EAI login: logged in as alice" 'logged in as alice' "$root/body"
check "EAI login: nginx's page gives way" 0 "$(grep -c 'nginx login page' "$root/body")"
check "EAI login: the header does not reach the browser" 0 "$(grep -ci '^am-eai-user-id' "$root/heads")"
check "EAI login: \"Go on\" leads to the trigger URL under one junction prefix" \
  '<a href="/eapp/eai/login">Go on</a>' "$(grep -o '<a href="[^"]*">Go on</a>' "$root/body")"
check "alice's help page" 200 "$(jt_get /qvmspasswd -b "$jar")"
usid=$(sed -n 's:.*<p id="usid">\([^<]*\)</p>.*:\1:p' "$root/body")
check "alice has a user session id" 1 "$(case $usid in ""|Unknown) echo 0 ;; *) echo 1 ;; esac)"
cookie=$(awk -F'\t' '$6 == "KS-SESSION-ID" { print $7 }' "$jar" | tail -1)
check "alice has a session cookie" 1 "$([ -n "$cookie" ] && echo 1 || echo 0)"
check "the id holds nothing of the session cookie" 0 "$(printf '%s' "$usid" | grep -cF -- "${cookie: -16}")"
check "alice reads her private page" 0 \
  "$(jt_get /private/page-1k.html -b "$jar" >/dev/null; grep -c 'qvmslogin.form' "$root/body")"

check "outside the trigger: nginx's page" 200 "$(jt_get /eapp/outside -b "$jar")"
check_grep "outside the trigger: the header is passed on" '^am-eai-user-id: alice' "$root/heads"

# The login-success page shows a level only as a number: markup in the answer's level is not
# copied into the page.
check "EAI level with markup: the login's answer" 200 "$(jt_get /eapp/eai/level)"
check_grep "EAI level with markup: the page says unknown" 'logged in as alice \(level unknown\)' \
  "$root/body"

twice=$root/twice.cookies
jt_get /eapp/eai/twice -c "$twice" -b "$twice" >/dev/null
check_grep "a user id given twice: NTXWA2077E" 'NTXWA2077E|0x38cf081d|38cf081d' "$root/body"
check "a user id given twice: nobody logged in" 0 "$(grep -c 'logged in as' "$root/body")"
check_grep "a user id given twice: logged" 'NTXWA2077E' "$root/vexgardd.out"
check "a user id given twice: the private page asks for a login" 1 \
  "$(jt_get /private/page-1k.html -b "$twice" >/dev/null; grep -c 'qvmslogin.form' "$root/body" | sed 's/^[1-9][0-9]*$/1/')"

check "stream: nginx's body" 200 "$(jt_get /eapp/eai/stream)"
check_grep "stream: nginx's body" 'nginx streamed body' "$root/body"

jt_get /eempty/x >/dev/null
check_grep "empty user id: NTXWA2077E" 'NTXWA2077E|0x38cf081d|38cf081d' "$root/body"

enc=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$usid")
check "server task: answered" 200 "$(jt_get "/eapp/eai/terminate?id=$enc")"
check_grep "server task: nginx got the identifier" "GET /eai/terminate\\?id=[^ ]+ " "$root/nginx/access.log"
check "terminated: alice is asked to log in again" 1 \
  "$(jt_get /private/page-1k.html -b "$jar" >/dev/null; grep -c 'qvmslogin.form' "$root/body" | sed 's/^[1-9][0-9]*$/1/')"
jt_stop
jt_finish
