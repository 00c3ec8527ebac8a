#!/usr/bin/env bash
# The lockout as a visitor meets it: with [ksira] max-login-failures = 3, forms logins of
# alice (a user) and of a name the registry does not know, with wrong passwords, turn by turn:
# each try gets the same status and the same page for both (the name aside), the login page
# twice and then the account-locked page; alice's right password is locked out too. The time
# of each name's tries is measured and printed (the equal hash work is checked in-process by
# ksauthnv2_test, not by a time bound here).
#   login_lockout_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_lockout
printf '[ksira]\nmax-login-failures = 3\nlockout-seconds = 600\n' >>"$root/etc/ks-settings.conf"
jt_start

# One forms login: "status title" of the answer, its page (the name made NAME) in $root/page.$1
# and its time added to $root/time.$1.
try() {  # user password
  local out
  out=$(curl -s -o "$root/raw" -w '%{http_code} %{time_total}' --max-time 20 \
    -d "username=$1&password=$2&login-form-type=pwd" "http://127.0.0.1:$port/qvmslogin.form")
  echo "${out#* }" >>"$root/time.$1"
  sed "s/$1/NAME/g" "$root/raw" >"$root/page.$1"
  echo "${out%% *} $(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/raw" | head -1)"
}

want=("200 Login" "200 Login" "200 Account locked" "200 Account locked")
for i in 0 1 2 3; do
  user=$(try alice "wrong$i")
  unknown=$(try zed-nobody "wrong$i")
  check "try $((i + 1)): alice" "${want[$i]}" "$user"
  check "try $((i + 1)): the unknown name as alice" "$user" "$unknown"
  check "try $((i + 1)): the same page for both" "" \
    "$(diff "$root/page.alice" "$root/page.zed-nobody" | head -5)"
done
check "alice's right password after the lockout" "200 Account locked" "$(try alice secret)"
check "the unknown name after the lockout" "200 Account locked" "$(try zed-nobody secret)"
check "bob is not locked out" "200 Login successful" "$(try bob secret)"
sum() { awk '{ s += $1 } END { printf "%.4f", s }' "$root/time.$1"; }
echo "measured: alice's 5 tries took $(sum alice) s, the unknown name's $(sum zed-nobody) s"

jt_stop
jt_finish
