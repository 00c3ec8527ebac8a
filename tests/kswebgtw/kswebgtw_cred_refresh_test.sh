#!/usr/bin/env bash
# Credential refresh end to end: kswebgtw with the credential refresh module behind the IIS
# module in the web-server stand-in, alice logged in with Basic on two hosts, the tag/value
# module passing her credential's groups to an nginx application that echoes them, ksadmin
# sending "refresh all_sessions" as "admin". After alice joins a group in the registry, her
# sessions keep their credential until the refresh; pres.example's rules preserve the groups.
#   kswebgtw_cred_refresh_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin cred_refresh kswcredref
groups() {  # host: the status and the groups the application saw
  local code
  code=$(curl -s --max-time 10 -o "$root/body" -w '%{http_code}' -H "Host: $1" -u alice:secret \
    "http://127.0.0.1:$port/app/a")
  echo "$code $(sed -n 's/^groups=\[\(.*\)\]$/\1/p' "$root/body")"
}
task() {  # command: ksadmin's exit status and its output's first line
  "$build/programs/ksadmin/ksadmin" -u admin -P "$root/pw" server task "$gtwname" "$1" \
    >"$root/out" 2>&1
  echo "$? $(head -1 "$root/out")"
}

app_port=$(free_port)
module_test_app <<NGINX
  server { listen 127.0.0.1:$app_port; location / { return 200 "groups=[\$http_x_groups]\n"; } }
NGINX

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_INSTALL_ROOT=$root KS_KSIRA_CHECK_SECONDS=0
conf=$root/etc/kswebgtw.conf
gtwname=$(sed -n 's/^azn-server-name = //p' "$conf")
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = pres.example/' \
  -e 's/^\[modules\]/[pres.example]\nid = pres.example\nprotocols = both\n\n&\ntv = ksgtw-tag-value-module\ncr = ksgtw-cred-refresh-module/' \
  -e 's/^\[common-modules\]/&\npre-authzn = cr\npost-authzn = tv/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/tag-value,$build/webplugin/proxy/module/modules/credrefresh|" \
  "$conf"
printf '\n[tv]\nuse-uri-encoding = no\n\n[cr]\n\n[cr:pres.example]\nazn_cred_group* = preserve\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site pres.example --id 3 --host pres.example --forward "/app/,$app_port"
hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
sed -i 's/^\[user:alice\]/&\ngroup = g1/' "$root/etc/registry.conf"
printf '\n[group:g1]\ndn = cn=g1,o=example\n[group:g2]\ndn = cn=g2,o=example\n' >>"$root/etc/registry.conf"
printf '\n[user:admin]\ndn = cn=admin,o=example\nuuid = 11111111-2222-4333-8444-555555555588\npassword = %s\n' \
  "$hash" >>"$root/etc/registry.conf"
{
  printf '\n[acl:admin]\nuser:admin = Trs\nany-other = Tr\nunauthenticated = T\n'
  printf '\n[object:/KSWebGTW]\nacl = admin\n'
  for h in www.example pres.example; do
    printf '\n[object:/KSWebGTW/%s]\nattr.HTTP-Tag-Value = AZN_CRED_GROUPS=X-Groups\n' "$h"
  done
} >>"$root/etc/policy.conf"
umask 077
printf 'secret\n' >"$root/pw"
umask 022

module_test_start

check "www: alice's groups at login" "200 g1" "$(groups www.example)"
check "pres: alice's groups at login" "200 g1" "$(groups pres.example)"
# alice joins g2 in the registry (listed first): her sessions keep the credential they were
# given.
sed -i 's/^\[user:alice\]/&\ngroup = g2/' "$root/etc/registry.conf"
check "www: the session's credential until the refresh" "200 g1" "$(groups www.example)"

check "refresh of a user without a session" "0 QLBIC1129I   User bob was not logged in to the virtual host: www.example" \
  "$(task 'refresh all_sessions bob -vhost www.example')"
check "refresh of alice in another case: no session" "0 1" \
  "$(task 'refresh all_sessions ALICE -vhost www.example' | cut -d' ' -f1) $(grep -c QLBIC1129I "$root/out")"
check "refresh of alice on www" "0 QLBIC1118I   Credential refresh operation succeeded for the virtual host: www.example" \
  "$(task 'refresh all_sessions alice -vhost www.example')"
check "www: the session has the new groups" "200 g2::g1" "$(groups www.example)"
check "pres: untouched by a refresh of www" "200 g1" "$(groups pres.example)"
check "refresh of alice on every host" 0 "$(task 'refresh all_sessions alice' | cut -d' ' -f1)"
check "pres: the rules preserve the groups" "200 g1" "$(groups pres.example)"
check "www: still the new groups" "200 g2::g1" "$(groups www.example)"

module_test_end
