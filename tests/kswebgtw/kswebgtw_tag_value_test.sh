#!/usr/bin/env bash
# Credential attributes as request headers end to end: kswebgtw with the tag/value module behind
# the IIS module in the web-server stand-in, alice (groups g1 and g2) logged in with Basic, an
# nginx application behind the forwarding handler that echoes the headers it receives. The
# policy's "HTTP-Tag-Value" of each host's object names the headers: www.example reads the
# definitions for every request, cache.example keeps them and empties its cache every second.
# Headers the policy defines never come from the browser.
#   kswebgtw_tag_value_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin tag_value kswtagval
ask() {  # host path [curl options...]: the status and what the application saw
  local h=$1 path=$2; shift 2
  local code
  code=$(curl -s --max-time 10 -o "$root/body" -w '%{http_code}' -H "Host: $h" -u alice:secret "$@" \
    "http://127.0.0.1:$port$path")
  echo "$code $(sed -n 's/^app //p' "$root/body")"
}

app_port=$(free_port)
module_test_app <<NGINX
  server {
    listen 127.0.0.1:$app_port;
    default_type text/plain;
    location / {
      return 200 "app user=[\$http_x_user] groups=[\$http_x_groups] email=[\$http_x_email] teams=[\$http_x_teams]\n";
    }
  }
NGINX

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_KSIRA_CHECK_SECONDS=0 KS_KSAUTHZN_POLICY_POLL_MS=100
conf=$root/etc/kswebgtw.conf
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = cache.example/' \
  -e 's/^\[modules\]/[cache.example]\nid = cache.example\nprotocols = both\n\n&\ntv = ksgtw-tag-value-module/' \
  -e 's/^\[common-modules\]/&\npost-authzn = tv/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/tag-value|" "$conf"
printf '\n[tv]\nuse-utf8 = yes\n\n[tv:www.example]\nuse-uri-encoding = no\n' >>"$conf"
printf '\n[tv:cache.example]\ncache-definitions = yes\ncache-refresh-interval = 1\ndefault-header-value = none\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site cache.example --id 3 --host cache.example --forward "/app/,$app_port"
sed -i 's/^\[user:alice\]/&\ngroup = g1\ngroup = g2/' "$root/etc/registry.conf"
printf '\n[group:g1]\ndn = cn=g1,o=example\n[group:g2]\ndn = cn=g2,o=example\n' >>"$root/etc/registry.conf"
definitions() {  # groups-header: the policy's definitions of both hosts
  for h in www.example cache.example; do
    printf '\n[object:/KSWebGTW/%s]\nattr.HTTP-Tag-Value = AZN_CRED_PRINCIPAL_NAME=X-User\n' "$h"
    printf 'attr.HTTP-Tag-Value = AZN_CRED_GROUPS=%s\nattr.HTTP-Tag-Value = email=X-Email\n' "$1"
    printf 'attr.HTTP-Tag-Value = no-header-here\n'
  done
}
cp "$root/etc/policy.conf" "$root/etc/policy.base"
{ cat "$root/etc/policy.base"; definitions X-Groups; } >"$root/etc/policy.conf"

module_test_start

forged=(-H 'x-email: forged' -H 'X-USER: bob' -H 'x-groups: admins')
www="200 user=[alice] groups=[g1::g2] email=[] teams=[]"
cached="200 user=[alice] groups=[g1%3A%3Ag2] email=[none] teams=[]"
check "www: alice's attributes, groups joined" "$www" "$(ask www.example /app/a)"
check "www: the browser's own headers of those names never reach the application" "$www" \
  "$(ask www.example /app/a "${forged[@]}")"
check "cache: URI-encoded, the default for an attribute alice lacks" "$cached" \
  "$(ask cache.example /app/a "${forged[@]}")"
check "a header the policy does not define passes" "200 user=[alice] groups=[g1::g2] email=[] teams=[mine]" \
  "$(ask www.example /app/a -H 'x-teams: mine')"

# The policy file unreadable: the runtime keeps the last good policy, and so the definitions.
mv "$root/etc/policy.conf" "$root/etc/policy.away"
sleep 0.5
check "www, policy unreadable: forged headers still removed" "$www" \
  "$(ask www.example /app/a "${forged[@]}")"
sleep 1.2
check "cache, policy unreadable, after a refresh: forged headers still removed" "$cached" \
  "$(ask cache.example /app/a "${forged[@]}")"

# A change of the definitions reaches the cached host within a refresh; headers defined before
# and after never come from the browser meanwhile.
{ cat "$root/etc/policy.base"; definitions X-Teams; } >"$root/etc/policy.conf"
rm -f "$root/etc/policy.away"
new="200 user=[alice] groups=[] email=[none] teams=[g1%3A%3Ag2]"
got=
for _ in $(seq 40); do
  got=$(ask cache.example /app/a -H 'x-email: forged' -H 'X-USER: bob')
  case "$got" in *forged*|*bob*) break ;; esac
  [ "$got" = "$new" ] && break
  sleep 0.1
done
check "cache: the new definitions after a refresh, nothing forged on the way" "$new" "$got"
check "www: the new definitions at once; the header no longer defined passes" \
  "200 user=[alice] groups=[admins] email=[] teams=[g1::g2]" \
  "$(ask www.example /app/a -H 'x-teams: forged' -H 'x-groups: admins')"

# A cache that would be emptied without pause is refused at start.
kill -TERM "$server"; wait "$server" 2>/dev/null
sed -i 's/^cache-refresh-interval = 1$/cache-refresh-interval = 0/' "$conf"
timeout 20 "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/interval.out" 2>&1 &
server=$!
pids+=($server)
for _ in $(seq 100); do
  grep -q "serving on $channel\|QLBIC0219E" "$root/log/interval.out" && break
  sleep 0.1
done
check "an interval of 0 is refused" "1 0" \
  "$(grep -c "QLBIC0219E.*cache-refresh-interval.*'0'" "$root/log/interval.out") $(grep -c "serving on" "$root/log/interval.out")"

module_test_end
