#!/usr/bin/env bash
# The odd-requests table (tests/integration/odd_requests.py), the fuzz corpora's requests and
# odd Host headers against the plug-in demo's frame: kswebgtw behind the IIS module in the
# stand-in on the demonstration's root, with a forms site beside the Basic one and an
# application behind /app/ of both. Each request goes to the Basic site anonymously and as
# alice, to the forms site anonymously and with alice's session, and to the unprotected site
# (plug-in_odd_requests.py): a client's mistake is a client's answer (below 500, 501 for a
# method not served; a Host that names no host is 400), and no request makes kswebgtw, the
# plug-in or the stand-in log an ERROR, WARNING or FATAL line.
#   kswebgtw_odd_requests_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin odd_requests oddreq

app_port=$(free_port)
module_test_app <<NGINX
  server {
    listen 127.0.0.1:$app_port;
    default_type text/plain;
    location / { return 200 "app\n"; }
  }
NGINX
"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel" >/dev/null
. "$root/env.sh"
conf=$root/etc/kswebgtw.conf
# forms.example: forms logins with the cookie sessions of the scripted module.
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = forms.example/' \
  -e 's/^\[modules\]/[forms.example]\nid = forms.example\nprotocols = both\nmodules = cookie-modules\n\n[cookie-modules]\nauthentication = forms\npre-authzn = forms\nsession = scripted\n\n&\nscripted = gtw-scripted-module\nforms = ksgtw-forms-module/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/forms|" "$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site forms.example --id 3 \
  --host forms.example --forward "/app/,$app_port"
module_test_start

python3 "$src/tests/kswebgtw/plugin_odd_requests.py" "$src" "$port" "$root/log"
rc=$?
[ "$rc" = 0 ] || failures=$((failures + 1))
module_test_end
