#!/usr/bin/env bash
# The switch-user module end to end: kswebgtw with the forms login, cookie sessions (the
# scripted session module), the switch-user module and the tag/value module passing the
# credential's user to an nginx application that echoes it, behind the IIS module in the
# web-server stand-in (the account-management module answers the logout URI). admin (of su-admins) switches to bob and works as bob, and bob's logout
# returns to the page the switch began from; a protected target, another site's post and
# another host's dest_url are refused or not followed.
#   kswebgtw_su_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin su kswsu
here=http://www.example
ask() {  # jar path [curl options...]: the status; head and body in $root/head, $root/body
  local jar=$1 path=$2; shift 2
  curl -s --max-time 10 -D "$root/head" -o "$root/body" -w '%{http_code}' -H "Host: www.example" \
    -b "$root/$jar" -c "$root/$jar" "$@" "http://127.0.0.1:$port$path"
}
login() {  # jar user
  rm -f "$root/$1"
  ask "$1" /qvmslogin.form --data-urlencode "username=$2" --data-urlencode password=secret >/dev/null
}
switch() {  # jar target dest_url [curl options...]: the status of the post
  local jar=$1 target=$2 dest=$3; shift 3
  ask "$jar" "/switchuser.html?/qvmssu.form" --data-urlencode "username=$target" \
    --data-urlencode "dest_url=$dest" --data-urlencode auth_method=su-password "$@"
}
user() {  # jar: who the application sees
  ask "$1" /app/a >/dev/null
  sed -n 's/^user=\[\(.*\)\]$/\1/p' "$root/body"
}
location() { tr -d '\r' <"$root/head" | sed -n 's/^[Ll]ocation: //p'; }

app_port=$(free_port)
module_test_app <<NGINX
  server { listen 127.0.0.1:$app_port; location / { return 200 "user=[\$http_x_user]\n"; } }
NGINX

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_INSTALL_ROOT=$root KS_KSIRA_CHECK_SECONDS=0 KS_KOBR_IS_REGISTRY=yes
conf=$root/etc/kswebgtw.conf
sed -i -e 's/^\[common-modules\]/[www-modules]\nauthentication = forms\npre-authzn = forms, su, am\npost-authzn = forms, tv\nsession = scripted\n\n&/' \
  -e 's/^\[www.example\]/&\nmodules = www-modules/' \
  -e 's/^\[modules\]/&\nscripted = gtw-scripted-module\nforms = ksgtw-forms-module\nsu = ksgtw-su-module\nam = ksgtw-acct-mgmt-module\ntv = ksgtw-tag-value-module/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/forms,$build/webplugin/proxy/module/modules/su,$build/webplugin/proxy/module/modules/tag-value,$build/webplugin/proxy/module/modules/acct-mgmt|" \
  "$conf"
printf '\n[forms]\ncreate-ba-hdr = false\n\n[tv]\nuse-uri-encoding = no\n\n[authentication-mechanisms]\nsu-password = built-in\n' >>"$conf"
# The account-management module answers the logout URI.
printf '\n[am]\npassword-change-form = pwdchange.html\npassword-change-form-uri = /pkmspasswd.form\npassword-change-uri = /pkmspasswd\npassword-change-success = pwdchange_ok.html\npassword-change-failure = pwdchange_failed.html\nlogout-success = logout.html\nhelp-uri = /pkmshelp\nhelp-page = acct_help.html\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
sed -i 's/^\[user:alice\]/&\ngroup = su-excluded/' "$root/etc/registry.conf"
{
  printf '\n[user:admin]\ndn = cn=admin,o=example\nuuid = 11111111-2222-4333-8444-555555555588\npassword = %s\ngroup = su-admins\n' "$hash"
  printf '\n[group:su-admins]\ndn = cn=su-admins,o=example\nuuid = 0a0b0c0d-2222-4333-8444-000000000001\n'
  printf '\n[group:su-excluded]\ndn = cn=su-excluded,o=example\nuuid = 0a0b0c0d-2222-4333-8444-000000000002\n'
  printf '\n[group:SecurityGroup]\ndn = cn=SecurityGroup,o=example\nuuid = 0a0b0c0d-2222-4333-8444-000000000003\n'
} >>"$root/etc/registry.conf"
printf '\n[object:/KSWebGTW/www.example]\nattr.HTTP-Tag-Value = AZN_CRED_PRINCIPAL_NAME=X-User\n' \
  >>"$root/etc/policy.conf"

module_test_start

login jar admin
check "admin logged in" admin "$(user jar)"
check "bob gets no form" "0" "$(login bob bob; ask bob /switchuser.html >/dev/null; grep -c su-password "$root/body")"
check "the form offers the mechanism" "200 1" \
  "$(ask jar /switchuser.html -H "Referer: $here/start") $(grep -c '<OPTION>su-password' "$root/body")"
check "the switch" "302 /app/a" "$(switch jar bob /app/a -H "Origin: $here") $(location | sed "s|^$here||")"
check "works as bob" bob "$(user jar)"
check "bob's logout returns to where the switch began" "$here/start" \
  "$(ask jar /qvmslogout >/dev/null; location)"

login jar admin
ask jar /switchuser.html -H "Referer: http://evil.example/start" >/dev/null
check "another host's dest_url is not followed" "302 /" \
  "$(switch jar bob http://evil.example/x -H "Origin: $here") $(location | sed "s|^$here||")"
check "nor the stored Referer of another host" "$here/" "$(ask jar /qvmslogout >/dev/null; location)"

login jar admin
check "another site's post is refused" "403 admin" \
  "$(switch jar bob /app/a -H "Origin: http://evil.example") $(user jar)"
check "a post naming no origin is refused" "403 admin" "$(switch jar bob /app/a) $(user jar)"
check "a target in su-excluded is refused" "403 admin" \
  "$(switch jar alice /app/a -H "Origin: $here") $(user jar)"

if [ "$failures" -ne 0 ]; then
  echo "--- kswebgtw"; tail -40 "$root/log/kswebgtw.out"
fi
module_test_end
