#!/usr/bin/env bash
# The account-management module end to end: kswebgtw with the module behind the IIS module in
# the web-server stand-in, Basic logins against a test directory (slapd with the
# password-policy overlay), an nginx application behind the site's forwarding handler. alice
# changes her password through the form (ldapwhoami confirms it in the directory); "old",
# whose password has expired, is sent to the form and kept from the application until the
# change.
#   kswebgtw_acct_mgmt_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin acct_mgmt kswacct
ask() {  # path user:password [curl options...]: the status; the body in $root/body
  local path=$1 user=$2; shift 2
  curl -s --max-time 10 -o "$root/body" -w '%{http_code}' -H "Host: www.example" -u "$user" "$@" \
    "http://127.0.0.1:$port$path"
}
change() {  # user:password old new new2: the status of the post
  ask /pkmspasswd.form "$1" --data-urlencode "old=$2" --data-urlencode "new=$3" \
    --data-urlencode "new2=$4"
}
has() { grep -c -- "$1" "$root/body"; }
whoami() { ldapwhoami -x -H "$KS_TEST_SLAPD_URI" -D "uid=$1,o=example" -w "$2" 2>/dev/null; }

. "$src/tests/kswebgtw/test_directory.sh"

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_INSTALL_ROOT=$root KS_KSIRA_CHECK_SECONDS=0 KS_KOBR_IS_REGISTRY=yes

# The directory: the fixture's users (alice, old with an expired password), all "secret".
: >"$root/users.ldif"
start_test_directory "$build" "$root" "$root/users.ldif" || exit 1
pids+=("$TEST_DIRECTORY_PID")

app_port=$(free_port)
module_test_app <<NGINX
  server { listen 127.0.0.1:$app_port; location / { return 200 "application page\n"; } }
NGINX

conf=$root/etc/kswebgtw.conf
sed -i -e 's/^\[modules\]/&\nam = ksgtw-acct-mgmt-module/' \
  -e 's/^\[common-modules\]/&\npre-authzn = am/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/acct-mgmt|" \
  "$conf"
printf '\n[am]\npassword-change-form = pwdchange.html\npassword-change-form-uri = /pkmspasswd.form\npassword-change-uri = /pkmspasswd\npassword-change-success = pwdchange_ok.html\npassword-change-failure = pwdchange_failed.html\nlogout-success = logout.html\nhelp-uri = /pkmshelp\nhelp-page = acct_help.html\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"

module_test_start

check "the form" "200 1" "$(ask /pkmspasswd alice:secret) $(has 'name="new2"')"
check "the help page names the user" "200 1" "$(ask /pkmshelp alice:secret) $(has 'logged in as alice')"
check "new2 unlike new: the failure page" 1 \
  "$(change alice:secret secret renewed-pw-1 renewed-pw-2 >/dev/null; has 0x35F02194)"
check "a wrong current password: the failure page" 1 \
  "$(change alice:secret wrong renewed-pw-1 renewed-pw-1 >/dev/null; has '<h1>Password not changed')"
check "the directory keeps alice's password" "dn:uid=alice,o=example" "$(whoami alice secret)"
check "the change" "200 1" "$(change alice:secret secret renewed-pw-1 renewed-pw-1) $(has 'has been changed')"
check "the directory has alice's new password" "dn:uid=alice,o=example" "$(whoami alice renewed-pw-1)"
check "the old password no longer binds" "" "$(whoami alice secret)"
check "alice logs in with the new password" "200 1" "$(ask /app/a alice:renewed-pw-1) $(has 'application page')"

# old's password has expired: the form in place of the page, the application out of reach
# until the change.
check "expired: the form" 1 "$(ask /app/a old:secret >/dev/null; has 'name="new2"')"
check "expired: no application page" 0 "$(ask /app/a old:secret >/dev/null; has 'application page')"
# A Basic session cannot be logged out: the logout URI answers with the help page.
check "expired: the logout URI" "200 1" "$(ask /qvmslogout old:secret) $(has 'logged in as old')"
check "expired: the change" "200 1" "$(change old:secret secret renewed-pw-3 renewed-pw-3) $(has 'has been changed')"
check "expired: the directory has the new password" "dn:uid=old,o=example" "$(whoami old renewed-pw-3)"
check "expired: the application after the change" "200 1" "$(ask /app/a old:renewed-pw-3) $(has 'application page')"

if [ "$failures" -ne 0 ]; then
  echo "--- kswebgtw"; tail -40 "$root/log/kswebgtw.out"
fi
module_test_end
