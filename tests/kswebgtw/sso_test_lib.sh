# The frame of the single-sign-on tests of the plug-in (source it after setting src, build and
# tmp, with the arrays pids and channels declared): the echo application and kswebgtw instances.
#   sso_app             starts the application: nginx serving /app/index.html, a page that
#                       shows the Cookie header it receives ("cookie=[...]"); sets app_port
#   sso_keys            the token key file $tmp/zorb.keys (password "key-pw"), the failover key
#                       file $tmp/fo.key and a TLS certificate $tmp/tls.crt, $tmp/tls.key
#   sso_instance NAME [ZORB-COOKIE-NAME]   lays out, configures and starts one instance: sets
#                       ports[NAME] and tls_ports[NAME]; its messages in $tmp/NAME/log/kswebgtw.out
#   sso_layout NAME     only lays out the root $tmp/NAME (a channel of its own), names the
#                       token maker ssomint.so for "sso-create" and adds the application's
#                       forwarding handler for /app/ to its site www.example
#   sso_fo_stanza       prints the failover module's stanza [fo] (cookie "KS-ID", $tmp/fo.key)
#   sso_start NAME      starts the instance laid out there (kswebgtw, then the web-server
#                       stand-in with HTTP and HTTPS on free ports): sets ports[NAME], tls_ports[NAME]
tool=$build/tests/kswebgtw/ks_sso_test_tool
declare -A ports tls_ports

sso_free_port() { "$src/scripts/free_port"; }

sso_app() {
  app_port=$(sso_free_port)
  mkdir -p "$tmp/app/app"
  echo 'cookie=[<!--# echo var="http_cookie" encoding="none" default="" -->]' >"$tmp/app/app/index.html"
  chmod 755 "$tmp" "$tmp/app" "$tmp/app/app"
  chmod 644 "$tmp/app/app/index.html"
  cat >"$tmp/app/nginx.conf" <<NGINX
worker_processes 1;
pid $tmp/app/nginx.pid;
error_log $tmp/app/error.log error;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/app;
  proxy_temp_path $tmp/app;
  fastcgi_temp_path $tmp/app;
  uwsgi_temp_path $tmp/app;
  scgi_temp_path $tmp/app;
  server { listen 127.0.0.1:$app_port; root $tmp/app; ssi on; }
}
NGINX
  nginx -c "$tmp/app/nginx.conf" -g 'daemon off;' 2>"$tmp/app/start.err" &
  pids+=($!)

  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
}

sso_keys() {
  "$tool" zorb-keyfile "$tmp/zorb.keys" key-pw example.com || { echo "no token key file"; exit 1; }
  "$tool" failover-keyfile "$tmp/fo.key" || { echo "no failover key file"; exit 1; }
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/tls.key" -out "$tmp/tls.crt" -days 1 \
    -subj /CN=www.example 2>/dev/null
}

# The failover module's stanza [fo] (cookie "KS-ID", the key file $tmp/fo.key).
sso_fo_stanza() {
  printf '\n[fo]\nfailover-cookies-keyfile = %s\nfailover-cookie-lifetime = 60\n%s\n' "$tmp/fo.key" \
    'enable-failover-cookie-for-domain = no
failover-update-cookie = -1
failover-require-lifetime-timestamp-validation = no
failover-require-activity-timestamp-validation = no
use-utf8 = yes
use-same-cookie = yes
http-cookie-name = KS-ID'
}

sso_layout() {
  local root=$tmp/$1 channel=kswsso.$1.$$
  channels+=("$channel")
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  printf '\n[authentication-mechanisms]\nsso-create = %s\n' \
    "$build/webruntime/authn/modules/ssoauthn/ssomint.so" >>"$root/etc/kswebgtw.conf"
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
}

sso_start() {
  local name=$1 root=$tmp/$1 channel=kswsso.$1.$$
  (
    . "$root/env.sh"
    "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
    echo $! >"$root/server.pid"
    for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" 0 --tls "$tmp/tls.crt" \
      "$tmp/tls.key" >"$root/port" &
    echo $! >"$root/host.pid"
  )
  pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
  grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
    { echo "kswebgtw $name did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  ports[$name]=$(awk '{print $2}' "$root/port")
  tls_ports[$name]=$(awk '{print $4}' "$root/port")
}

sso_instance() {
  local name=$1 cookie=${2:-} root=$tmp/$1
  sso_layout "$name"
  local conf=$root/etc/kswebgtw.conf mods=$build/webplugin/proxy/module/modules
  sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = v1.example/' \
    -e 's/^\[modules\]/[v1.example]\nid = v1.example\nprotocols = both\nmodules = v1-modules\n\n[v1-modules]\nauthentication = zorb1, ba\nsession = zorb1, ba\npost-authzn = zorb1\n\n&\nzorb = ksgtw-zorb2-module\nzorb1 = ksgtw-zorb-module\nfo = ksgtw-failovercookie-module/' \
    -e 's/^authentication = ba$/authentication = zorb, fo, ba/' \
    -e 's/^session = ba$/session = zorb, fo, ba\npost-authzn = zorb, fo/' \
    -e "s|^path = .*|&,$mods/zorb,$mods/failovercookie|" "$conf"
  local z
  for z in zorb zorb1; do
    printf '\n[%s]\nzorb-keyfile = %s\nzorb-password = key-pw\nzorb-lifetime = 600\n' \
      "$z" "$tmp/zorb.keys" >>"$conf"
    [ -z "$cookie" ] || printf 'zorb-cookie-name = %s\n' "$cookie" >>"$conf"
  done
  sso_fo_stanza >>"$conf"
  python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site v1.example --id 7 --host v1.example \
    --forward "/app/,$app_port"
  sso_start "$name"
}

