#!/usr/bin/env bash
# Federated single sign-on through TCP junctions, with tokens from the test security-token
# service (tests/sts_peer), which only answers the daemon's Basic credentials:
# - /h (header, always-send-tokens off, tokens kept): alice's first request reaches nginx
#   without a token, its 401 makes the junction fetch a collection and resend once; on her next
#   request's 401 the session's token goes again and nothing is fetched;
# - /c (cookie, always-send-tokens on): the token goes as a cookie on the first request;
# - /k (Kerberos profile, one-time tokens): the junction sends "Negotiate <AP-REQ>" on the
#   401 of apache2 with mod_auth_gssapi, which accepts it as alice of the test realm; the next
#   request gets the collection's second token;
# - a service that faults gives no token and the request fails (NTXWA0636E logged).
# Run by junction_nexo_test (the KDC fixture): NEXO_KRB5_DIR holds krb5.conf and
# service.keytab; NEXO_PASSWORDS the "user=password" lines of the realm's users.
#   junction_nexo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_nexo

# The token service.
stspw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The system python3: its python3-gssapi makes the Kerberos tokens.
/usr/bin/python3 "$src/tests/sts_peer/sts_peer.py" --port-file "$root/sts.port" --basic "proxy:$stspw" \
  --kerberos-passwords "$NEXO_PASSWORDS" 2>"$root/sts.err" &
jt_peer $!
for _ in $(seq 200); do [ -s "$root/sts.port" ] && break; sleep 0.05; done
sts=$(cat "$root/sts.port")
stats() { curl -s "http://127.0.0.1:$sts/stats" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
control() { curl -s -o /dev/null -d "$1" "http://127.0.0.1:$sts/control"; }
# The answers of nginx to the requests matching PATTERN: status/where the token was.
answers() {
  grep -F -- "$1" "$2" | awk '{w = "-"; if ($6 ~ /^"tok\./) w = "header"; if ($7 ~ /^"tok\./) w = "cookie"; print $5 "/" w}' | tr '\n' ' '
}

# nginx: /h's back end wants the header, /c's the cookie; 401 without.
ng=$root/nginx hport=$(peer_free_port) cport=$(peer_free_port)
mkdir -p "$ng/tmp"
cat >"$ng/nginx.conf" <<CONF
master_process off; worker_processes 1;
pid $ng/nginx.pid;
error_log $ng/error.log;
events { worker_connections 64; }
http {
  log_format nexo '\$server_port "\$request" \$status "\$http_x_fed_token" "\$cookie_fedtok"';
  access_log $ng/access.log nexo;
  client_body_temp_path $ng/tmp; proxy_temp_path $ng/tmp; fastcgi_temp_path $ng/tmp;
  uwsgi_temp_path $ng/tmp; scgi_temp_path $ng/tmp;
  default_type text/plain;
  server {
    listen 127.0.0.1:$hport;
    location / {
      if (\$http_x_fed_token !~ "^tok\.") { return 401 "no token\n"; }
      return 200 "header page\n";
    }
  }
  server {
    listen 127.0.0.1:$cport;
    location / {
      if (\$cookie_fedtok !~ "^tok\.") { return 401 "no token\n"; }
      return 200 "cookie page\n";
    }
  }
}
CONF
nginx -p "$ng" -c "$ng/nginx.conf" -g 'daemon off;' 2>>"$ng/start.err" &
jt_peer $!
peer_wait_port "$!" "$hport" || { cat "$ng/start.err"; exit 1; }

# apache2 with GSS-API authentication for HTTP/localhost of the test realm.
ap=$root/apache kport=$(peer_free_port)
mkdir -p "$ap/www" "$ap/rcache"
_peer_open_dir "$ap"
cp "$NEXO_KRB5_DIR/krb5.conf" "$NEXO_KRB5_DIR/service.keytab" "$ap/"
chmod 755 "$ap" "$ap/www"
chmod 777 "$ap/rcache"
chmod 644 "$ap/krb5.conf" "$ap/service.keytab"
echo "kerberos page" >"$ap/www/index.html"
chmod 644 "$ap/www/index.html"
m=/usr/lib/apache2/modules
if [ "$(id -u)" = 0 ]; then user=nobody group=nogroup; else user=$(id -un) group=$(id -gn); fi
cat >"$ap/httpd.conf" <<CONF
ServerRoot $ap
ServerName localhost
Listen 127.0.0.1:$kport
PidFile $ap/httpd.pid
Mutex file:$ap default
User $user
Group $group
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_gssapi_module $m/mod_auth_gssapi.so
LoadModule dir_module $m/mod_dir.so
ErrorLog $ap/error.log
LogFormat "%u \"%r\" %>s" nexo
CustomLog $ap/access.log nexo
DocumentRoot $ap/www
DirectoryIndex index.html
<Location />
    AuthType GSSAPI
    AuthName "kerberos"
    GssapiCredStore keytab:$ap/service.keytab
    GssapiAllowedMech krb5
    Require valid-user
</Location>
CONF
KRB5_CONFIG=$ap/krb5.conf KRB5RCACHEDIR=$ap/rcache apache2 -f "$ap/httpd.conf" -DFOREGROUND \
  2>>"$ap/start.err" &
jt_peer $!
peer_wait_port "$!" "$kport" || { cat "$ap/start.err"; exit 1; }

fed() {  # point always one-time size type name token-type
  jt_conf "nexosso:$1" token-collection-size "$4"
  jt_conf "nexosso:$1" always-send-tokens "$2"
  jt_conf "nexosso:$1" one-time-token "$3"
  jt_conf "nexosso:$1" token-transmit-type "$5"
  jt_conf "nexosso:$1" token-transmit-name "$6"
  jt_conf "nexosso:$1" sts-url "http://127.0.0.1:$sts/sts"
  jt_conf "nexosso:$1" token-type "$7"
  jt_conf "nexosso:$1" sts-basic-auth-user proxy
  jt_conf "nexosso:$1" sts-basic-auth-passwd "$stspw"
  jt_conf "nexosso:$1" renewal-window 30
}
fed /h no no 3 header X-Fed-Token urn:test:opaque
fed /c yes no 3 cookie fedtok urn:test:opaque
fed /k no yes 2 header Authorization \
  "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1#GSS_Kerberosv5_AP_REQ"
jt_conf "nexosso:/k" applies-to "http://localhost:$kport/"
jct_file "$jdb" /h tcp "server=127.0.0.1:$hport" flag=NEXOJCTSSO
jct_file "$jdb" /c tcp "server=127.0.0.1:$cport" flag=NEXOJCTSSO
jct_file "$jdb" /k tcp "server=127.0.0.1:$kport" flag=NEXOJCTSSO
jt_start

jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_login alice secret "$jar")"

check "header: the page through the junction" "200 header page" "$(jt_get /h/p1 -b "$jar") $(cat "$root/body")"
log_count '"GET /p1 ' "$ng/access.log" 2 >/dev/null
check "header: the first request went without a token, then with one" "401/- 200/header " \
  "$(answers '"GET /p1 ' "$ng/access.log")"
check "header: one collection fetched for alice" "1 3 ['alice', 'alice', 'alice']" \
  "$(stats requests) $(stats tokens) $(stats users)"
first=$(sed -n "s/^$hport \"GET \/p1 HTTP\/1.1\" 200 \"\(tok[^\"]*\)\".*/\1/p" "$ng/access.log")
check "header: the next request" "200" "$(jt_get /h/p2 -b "$jar")"
check_grep "header: the same token" "^$hport \"GET /p2 HTTP/1.1\" 200 \"$first\"" "$ng/access.log"
check "header: the next request also goes first without one, the 401 takes the session's" \
  "401/- 200/header " "$(answers '"GET /p2 ' "$ng/access.log")"
check "header: nothing fetched again" 1 "$(stats requests)"

check "cookie: the page on the first request" "200 cookie page" "$(jt_get /c/q -b "$jar") $(cat "$root/body")"
log_count '"GET /q ' "$ng/access.log" 1 >/dev/null
check "cookie: the token went as a cookie, without a 401" "200/cookie " "$(answers '"GET /q ' "$ng/access.log")"
check "cookie: no cookie of the token reaches alice" 0 "$(grep -ci '^set-cookie: fedtok' "$root/heads")"

control '{"reset": true}'
kseen=$(wc -l <"$ap/access.log")  # the start-up probe's line
kerberos_answers() { tail -n "+$((kseen + 1))" "$ap/access.log" | awk '{print $1 "/" $5}' | tr '\n' ' '; }
check "Kerberos: apache2 accepts the token" "200 kerberos page" "$(jt_get /k/ -b "$jar") $(cat "$root/body")"
log_count '"GET / ' "$ap/access.log" $((kseen + 2)) >/dev/null
check "Kerberos: as alice of the test realm, after the 401" "-/401 alice@KS.TEST/200 " \
  "$(kerberos_answers)"
check "Kerberos: a second request, the second one-time token" "200" "$(jt_get /k/ -b "$jar")"
log_count '"GET / ' "$ap/access.log" $((kseen + 4)) >/dev/null
check "Kerberos: accepted again" "-/401 alice@KS.TEST/200 -/401 alice@KS.TEST/200 " \
  "$(kerberos_answers)"
check "Kerberos: both one-time tokens of one collection" "1 2" "$(stats requests) $(stats tokens)"

# A fresh session against a service that faults: no token, the request fails.
control '{"fault": true}'
jar2=$root/alice2.cookies
check "alice logs in again" 200 "$(jt_login alice secret "$jar2")"
status=$(jt_get /c/q -b "$jar2")
check "a faulting service: the request is refused" "yes" "$([ "$status" -ge 500 ] && echo yes || echo "$status")"
check_grep "a faulting service: its failure logged" \
  "NTXWA0308W .*vrw_nexosso_request_security_token failed" "$root/vexgardd.out"
control '{"fault": false}'

jt_stop
[ "$failures" = 0 ] || { echo "--- token service:"; tail -20 "$root/sts.err"; }
jt_finish
