# The EAI application and a kswebgtw instance that logs users in through it, for the tests of
# the external authentication interface (source it after setting src and build).
#   eai_app_start DIR         apache2 with mod_cgi (DIR's parents searchable by www-data) on a
#                             free port ($eai_app_port, pid $eai_app_pid) serving DIR/cgi
#                             under /app/ and its login
#                             application also under /eai/: /app/eai/login.cgi answers with the
#                             headers of DIR/cgi/trigger.headers; /app/echo.cgi (also under
#                             /app/open/ and /app/secure/) shows the method, content type,
#                             body, query and identity headers it received and copies the
#                             client's vr-eai-user-id request header into its response
#   eai_trigger DIR HEADER... the headers of the next trigger answers
#   eai_plugin_start ROOT APP_PORT CHANNEL [kq-creds]   a plug-in root with the module on
#                             www.example at every kind (with kq-creds, the identity-header
#                             module hands the application the user's PAC in "kq-creds"),
#                             sessions per client address, PACs under
#                             $KS_KSAUTHZN_PAC_KEY_FILE; kswebgtw ($eai_server) and the
#                             stand-in host ($eai_host) started, the host's port in $eai_port

eai_app_start() {
  local dir=$1 mods=/usr/lib/apache2/modules
  eai_app_port=$("$src/scripts/free_port")
  mkdir -p "$dir/cgi/eai" "$dir/cgi/secure" "$dir/cgi/open" "$dir/apache"
  cat >"$dir/cgi/echo.cgi" <<'CGI'
#!/bin/sh
body=$(head -c "${CONTENT_LENGTH:-0}")
printf 'Content-Type: text/plain\r\n'
[ -n "$HTTP_VR_EAI_USER_ID" ] && printf 'vr-eai-user-id: %s\r\n' "$HTTP_VR_EAI_USER_ID"
printf '\r\n'
printf 'method=[%s]\ntype=[%s]\nbody=[%s]\nquery=[%s]\nuser-hdr=[%s]\npac-hdr=[%s]\ncookie=[%s]\ncreds=[%s]\n' \
  "$REQUEST_METHOD" "$CONTENT_TYPE" "$body" "$QUERY_STRING" "$HTTP_VR_EAI_USER_ID" "$HTTP_VR_EAI_PAC" "$HTTP_COOKIE" \
  "$HTTP_KQ_CREDS"
CGI
  cat >"$dir/cgi/eai/login.cgi" <<CGI
#!/bin/sh
printf 'Content-Type: text/plain\r\nSet-Cookie: app=from-login; Path=/\r\n'
while IFS= read -r h; do [ -n "\$h" ] && printf '%s\r\n' "\$h"; done <"$dir/cgi/trigger.headers"
printf '\r\nthe login application\n'
CGI
  cp "$dir/cgi/echo.cgi" "$dir/cgi/secure/echo.cgi"
  cp "$dir/cgi/echo.cgi" "$dir/cgi/open/echo.cgi"
  : >"$dir/cgi/trigger.headers"
  chmod 755 "$dir" "$dir/cgi" "$dir/cgi/eai" "$dir/cgi/secure" "$dir/cgi/open" "$dir"/cgi/*.cgi "$dir"/cgi/*/*.cgi
  chmod 644 "$dir/cgi/trigger.headers"
  cat >"$dir/apache/httpd.conf" <<APACHE
ServerName localhost
ServerRoot $dir/apache
Listen 127.0.0.1:$eai_app_port
PidFile $dir/apache/httpd.pid
ErrorLog $dir/apache/error.log
User www-data
Group www-data
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule alias_module $mods/mod_alias.so
LoadModule cgi_module $mods/mod_cgi.so
ScriptAlias /app/ $dir/cgi/
ScriptAlias /eai/ $dir/cgi/eai/
<Directory $dir/cgi>
  Options +ExecCGI
  Require all granted
</Directory>
APACHE
  # Its own process group: apache2 signals its whole group when it stops.
  setsid apache2 -f "$dir/apache/httpd.conf" -DFOREGROUND 2>"$dir/apache/start.err" &
  eai_app_pid=$!
  local _
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$eai_app_port/app/echo.cgi" && return 0; sleep 0.1; done
  echo "apache2 did not start"; cat "$dir/apache/start.err"
  return 1
}

eai_trigger() {
  local dir=$1; shift
  printf '%s\n' "$@" >"$dir/cgi/trigger.headers"
}

eai_plugin_start() {
  local root=$1 app_port=$2 channel=$3 creds=${4:-}
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  . "$root/env.sh"
  local mods=$build/webplugin/proxy/module/modules
  sed -i -e 's/^authentication = ba/authentication = ip, eai\npre-authzn = eai\npost-authzn = eai\nresponse = eai/' \
    -e 's/^session = ba/session = ip/' \
    -e 's/^\[modules\]/&\neai = ksgtw-ext-auth-int-module\nip = ksgtw-ipaddr-module/' \
    -e 's/^max-cached-http-body = .*/max-cached-http-body = 64/' \
    -e "s|^path = .*|&,$mods/ext-auth-int,$mods/ipaddr|" "$root/etc/kswebgtw.conf"
  if [ "$creds" = kq-creds ]; then
    sed -i -e 's/^post-authzn = eai$/post-authzn = eai, kq/' \
      -e 's/^\[modules\]/&\nkq = ksgtw-kq-headers-module/' \
      -e "s|^path = .*|&,$mods/kq-headers|" "$root/etc/kswebgtw.conf"
    printf '\n[kq]\ngenerate = kq-creds\n' >>"$root/etc/kswebgtw.conf"
  fi
  cat >>"$root/etc/kswebgtw.conf" <<CONF

[eai]
trigger-url = */app/eai/login*
auth-url = /app/eai/login.cgi

[http-request]
table-file = $root/etc/header.table
CONF
  : >"$root/etc/header.table"
  cat >>"$root/etc/policy.conf" <<'POLICY'

[acl:open]
any-other = Tr
unauthenticated = Tr

[object:/KSWebGTW/www.example/app/eai]
acl = open

[object:/KSWebGTW/www.example/app/open]
acl = open

[pop:level2]
auth-level = 2

[object:/KSWebGTW/www.example/app/secure]
acl = web
pop = level2
POLICY
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
  "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
  eai_server=$!
  local _
  for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
  grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; return 1; }
  "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
  eai_host=$!
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  eai_port=$(awk '{print $2}' "$root/port")
}
