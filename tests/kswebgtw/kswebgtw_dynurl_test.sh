#!/usr/bin/env bash
# Dynamic URLs end to end: kswebgtw with the dynamic-URL module behind the IIS module in the
# web-server stand-in, an nginx application behind the forwarding handler, curl logging alice
# and bob in with Basic, ksadmin sending "dynurl show" and "dynurl update" as "admin" (who may
# administer www.example). The mapping "/app/sales = /cgi-bin/app?dept=sales*" decides such
# requests on /app/sales, which only alice may read; every other URL is decided on its own path.
#   kswebgtw_dynurl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin dynurl kswdynurl
ask() {  # user path: the status
  curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H "Host: www.example" -u "$1:secret" \
    --path-as-is "http://127.0.0.1:$port$2"
}
task() {  # command: ksadmin's exit status; its output in $root/out
  "$build/programs/ksadmin/ksadmin" -u admin -P "$root/pw" server task "$gtwname" "$1" \
    >"$root/out" 2>&1
  echo $?
}
object() {  # list|show NAME: ksadmin's exit status; the mapped names below the branch
  "$build/programs/ksadmin/ksadmin" -u admin -P "$root/pw" object "$1" "$gtwname" "$2" \
    >"$root/out" 2>&1
  echo "$? $(sed -n 's|^/KSWebGTW/www.example\(/app[^ ]*\) .*|\1|p' "$root/out" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
}

app_port=$(free_port)
module_test_app <<NGINX
  server { listen 127.0.0.1:$app_port; location / { return 200 "app\n"; } }
NGINX

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_INSTALL_ROOT=$root KS_KSIRA_CHECK_SECONDS=0
conf=$root/etc/kswebgtw.conf
gtwname=$(sed -n 's/^azn-server-name = //p' "$conf")
sed -i -e 's/^\[modules\]/&\ndu = ksgtw-dynurl-module/' \
  -e 's/^\[common-modules\]/&\npre-authzn = du/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/dynurl|" "$conf"
# The document root's names come from the web server's own object-space handler.
sed -i 's/^\[www.example\]$/&\nweb-server = apache/' "$conf"
printf '\n[apache:/KSWebGTW/www.example]\ndoc-root = %s\n' "$root/www" >>"$conf"
printf '\n[du]\n/app/sales = /cgi-bin/app?dept=sales*\n/app/first = /cgi-bin/first*\n/app/second = /cgi-bin/first*\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /cgi-bin/ "$app_port"
hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
printf '\n[user:admin]\ndn = cn=admin,o=example\nuuid = 11111111-2222-4333-8444-555555555588\npassword = %s\n' \
  "$hash" >>"$root/etc/registry.conf"
{
  printf '\n[acl:admin-www]\nuser:admin = Trs\nany-other = Tr\nunauthenticated = T\n'
  printf '\n[object:/KSWebGTW/www.example]\nacl = admin-www\n'
  printf '\n[acl:alice-only]\nuser:alice = Tr\nany-other = T\nunauthenticated = T\n'
  for o in sales hr first; do printf '\n[object:/KSWebGTW/www.example/app/%s]\nacl = alice-only\n' "$o"; done
} >>"$root/etc/policy.conf"
umask 077
printf 'secret\n' >"$root/pw"
umask 022

module_test_start

# Which object decides: bob may read everything but the objects the mappings name.
while IFS=';' read -r name path alice bob; do
  check "$name" "$alice $bob" "$(ask alice "$path") $(ask bob "$path")"
done <<'CASES'
mapped: the sales query decides on /app/sales;/cgi-bin/app?dept=sales;200;403
mapped: the pattern's wildcard after the query;/cgi-bin/app?dept=sales&x=1;200;403
not mapped: another query;/cgi-bin/app?dept=hr;200;200
not mapped: the path without the query;/cgi-bin/app;200;200
mapped: on a host without case, another case is the same path;/cgi-bin/APP?dept=sales;200;403
mapped: repeated separators are the same path;/cgi-bin//app?dept=sales;200;403
mapped: dot segments are the same path;/cgi-bin/x/../app?dept=sales;200;403
first of two matching mappings decides;/cgi-bin/first;200;403
CASES

# dynurl show: the mappings of the last load.
check "show: exit" 0 "$(task 'dynurl show')"
check "show: the host" 1 "$(grep -c 'Host name: www.example$' "$root/out")"
check "show: the mappings in stanza order" "$(printf '/app/sales\t/cgi-bin/app?dept=sales*\n/app/first\t/cgi-bin/first*\n/app/second\t/cgi-bin/first*')" \
  "$(grep -P '^/app/\w+\t' "$root/out")"
check "show: the modification time" 1 \
  "$(grep -c "^File modification timestamp: $(TZ=UTC date -r "$conf" '+%a %b %e %H:%M:%S %Y')$" "$root/out")"

# The mapped objects in the object space, beside the document root's: a key sharing its first
# segment with others is listed once, as a directory.
check "object list of the branch" "0 /app" "$(object list /KSWebGTW/www.example)"
check "object list below it" "0 /app/first /app/sales /app/second" \
  "$(object list /KSWebGTW/www.example/app)"
check "object show of a mapped object" "0 /app/sales" "$(object show /KSWebGTW/www.example/app/sales)"

# dynurl update applies an edit; a broken one fails and keeps the mappings in force.
printf '/app/hr = /cgi-bin/app?dept=hr*\n' >>"$conf"
check "update: exit" 0 "$(task 'dynurl update -vhost www.example')"
check "update: reported" 1 "$(grep -c 'QLBIC1103I' "$root/out")"
check "update: the new mapping decides" "200 403" "$(ask alice '/cgi-bin/app?dept=hr') $(ask bob '/cgi-bin/app?dept=hr')"
sed -i 's/^\[du\]$/[du-gone]/' "$conf"
check "broken update: the command fails" 1 "$(task 'dynurl update')"
check "broken update: reported" 1 "$(grep -c 'QLBIC1104W' "$root/out")"
check "broken update: the mappings in force stay" "403 403" \
  "$(ask bob '/cgi-bin/app?dept=hr') $(ask bob '/cgi-bin/app?dept=sales')"
task 'dynurl show' >/dev/null
check "broken update: show keeps the last good load" 1 "$(grep -cP '^/app/hr\t' "$root/out")"
sed -i 's/^\[du-gone\]$/[du]/' "$conf"
check "update after the repair" 0 "$(task 'dynurl update')"

module_test_end
