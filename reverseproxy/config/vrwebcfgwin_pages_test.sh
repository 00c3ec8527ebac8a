#!/usr/bin/env bash
# vrwebcfgwin as its user sees it: the program serves its windows as pages on loopback under
# a token, which headless chromium answers (tests/fixtures/page_driver.py, a screenshot of each
# page into the test's directory): the main window, an instance name refused, the instance
# "web1" through the wizard's pages (file registry: instance, server, administrator, HTTP),
# the run that makes, registers and starts it, the main window listing it as started, its
# removal through the administrator page, and Close, on the installation that
# vrwebcfgwin_layout.sh lays out. curl checks that requests without the
# token are refused; the instance's server answers on its HTTPS port while it runs, as the
# layout's account (nobody when root lays out and runs the program), not root.
#   vrwebcfgwin_pages_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
if ! command -v chromium >/dev/null; then
  echo "chromium is not installed: skipped"
  exit 0
fi
root=$(mktemp -d /tmp/vrwebcfgwin_pages.XXXXXX)
# Passable for the account that an instance made by root runs its server as.
chmod 711 "$root"
inst=$root/install
failures=0
program=

cleanup() {
  [ -n "$program" ] && kill -TERM "$program" 2>/dev/null && wait "$program" 2>/dev/null
  # The instance's supervisor, should the removal not have stopped it.
  local status=$inst/etc/services/VRWeb-web1.status
  if [ -f "$status" ]; then
    local sup
    sup=$(sed -n 's/^supervisor *= *//p' "$status")
    [ -n "$sup" ] && [ "$sup" -gt 0 ] 2>/dev/null && kill -TERM "$sup" 2>/dev/null
  fi
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
free_port() { "$src/scripts/free_port"; }

# The installation as its README lays it out: templates, pages, the server program and its
# libraries, the programs the checks start, a registry whose administrator zer_orozid has the
# password drawn into admin.pw, the policy store and the obfuscation key.
"$src/reverseproxy/config/vrwebcfgwin_layout.sh" "$inst" "$build" || exit 1
# shellcheck disable=SC1091
. "$inst/env.sh"
password=$(cat "$inst/admin.pw")

# The usage for any other start.
"$build/reverseproxy/vrwebcfgwin" -Interactive >/dev/null 2>"$root/usage"
check "another start: the usage and exit 2" "2 1" "$? $(grep -c 'Usage: vrwebcfgwin \[-interactive\]' "$root/usage")"

"$build/reverseproxy/vrwebcfgwin" -interactive >"$root/out" 2>"$root/err" &
program=$!
url=
for _ in $(seq 1 100); do
  url=$(sed -n 's|^Open \(http://127\.0\.0\.1:[0-9]*/[0-9a-f]*/\) in a browser.*|\1|p' "$root/out")
  [ -n "$url" ] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "FAIL the program printed no address"; cat "$root/out" "$root/err"; exit 1
fi
base=${url%/*/}
code() { curl -s --max-time 10 -o "$root/body" -w '%{http_code}' "$@"; }
check "a request without the token is refused" 403 "$(code "$base/")"
check "a request with another token is refused" 403 "$(code "$base/$(printf '%048d' 7)/")"
check "the token shows the main window" "200 1" "$(code "$url") $(grep -c 'Configuration tasks and status information' "$root/body")"
check "the address is printed once" 1 "$(grep -c '^Open http' "$root/out")"

http_port=$(free_port)
https_port=$(free_port)
while [ "$https_port" = "$http_port" ]; do https_port=$(free_port); done
val() { printf "document.getElementById('%s').value" "$1"; }
cat >"$root/steps.json" <<EOF
[
 {"name": "main-window", "wait": "Configuration tasks and status information",
  "checks": ["document.getElementById('1005').options.length === 0",
             "document.getElementById('b1008').disabled"],
  "do": "document.getElementById('b1007').click()"},
 {"name": "instance-refused", "wait": "Instance Identification",
  "checks": ["$(val 1025) === 'default'"],
  "do": "$(val 1025) = 'web 1'; document.getElementById('b1').click()"},
 {"name": "instance-name-box", "wait": "NTXCF0459E",
  "do": "document.getElementById('b1').click()"},
 {"name": "instance", "wait": "Instance Identification",
  "do": "$(val 1025) = 'web1'; document.getElementById('1064').checked = true; $(val 1070) = '127.0.0.1'; document.getElementById('b1').click()"},
 {"name": "server", "wait": "Vexgard Server Information",
  "checks": ["/^[0-9]+$/.test($(val 1015))", "$(val 1013) === $(val 1013).toLowerCase()"],
  "do": "document.getElementById('b1').click()"},
 {"name": "administrator", "wait": "Administrator Identification",
  "checks": ["$(val 1017) === 'zer_orozid'", "$(val 1019) === ''"],
  "do": "$(val 1019) = '$password'; document.getElementById('b1').click()"},
 {"name": "http", "wait": "HTTP/HTTPS/Document Root Properties",
  "checks": ["$(val 1055) === '$inst/www-web1/docs'", "document.getElementById('1047').checked"],
  "do": "$(val 1050) = '$http_port'; $(val 1051) = '$https_port'; document.getElementById('b1').click()"},
 {"name": "started", "wait": "Configuration tasks and status information",
  "checks": ["document.getElementById('1005').options.length === 1",
             "document.getElementById('1005').options[0].text === 'web1 \u2014 Started'"],
  "do": "const l = document.getElementById('1005'); l.options[0].selected = true; l.dispatchEvent(new Event('change')); document.getElementById('b1008').click()"},
 {"name": "removal", "wait": "Administrator Identification",
  "checks": ["$(val 1060) === 'zer_orozid'"],
  "do": "$(val 1062) = '$password'; document.getElementById('b1').click()"},
 {"name": "removed", "wait": "Configuration tasks and status information",
  "checks": ["document.getElementById('1005').options.length === 0"],
  "do": "document.getElementById('b1022').click()"}
]
EOF
# The run's server is asked while the main window shows it started, and the account its
# process runs as is noted.
(
  for _ in $(seq 1 1200); do
    if grep -q '^status *= *config' "$inst/etc/vexgardd-web1.conf" 2>/dev/null &&
      openssl s_client -connect "127.0.0.1:$https_port" </dev/null >"$root/s_client" 2>&1; then
      pid=$(sed -n 's/^pid=//p' "$inst/etc/services/VRWeb-web1.status")
      ps -o user= -p "$pid" >"$root/server_user"
      exit 0
    fi
    sleep 0.1
  done
  exit 1
) &
served=$!
python3 "$src/tests/fixtures/page_driver.py" "$url" "$root/steps.json" "$root/shots" >"$root/driver" 2>&1
driver=$?
cat "$root/driver"
check "the pages answered in chromium" 0 "$driver"
wait "$served"
check "the instance's server served its certificate while it ran" "0 1" \
  "$? $(grep -c '^subject=CN *= *[a-z0-9.-]*$' "$root/s_client")"
account=$(id -un)
[ "$(id -u)" = 0 ] && account=nobody
check "the instance's server runs as the layout's account ($account), not root" "$account" \
  "$(tr -d ' ' <"$root/server_user" 2>/dev/null)"
for _ in $(seq 1 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
wait "$program"
check "Close ends the program with 0" 0 "$?"
program=
check "a screenshot of each page" 10 "$(ls "$root/shots" 2>/dev/null | grep -c '\.png$')"
check "the removed instance's file is kept as .bak, marked unconfig" 1 \
  "$(grep -c '^status *= *unconfig' "$inst/etc/vexgardd-web1.conf.bak" 2>/dev/null)"
check "no instance file holds the administrator's password" 0 \
  "$(grep -rlF -- "$password" "$inst/etc"/vexgardd-web1.conf* "$inst/log" 2>/dev/null | wc -l)"
check "the configuration log tells the run and the removal" "1 1" \
  "$(grep -c "successfully configured" "$inst/log/msg__vrweb_config.log") $(grep -c "successfully unconfigured" "$inst/log/msg__vrweb_config.log")"

if [ "$failures" -ne 0 ]; then
  echo "--- program"; tail -30 "$root/out" "$root/err"
  echo "--- configuration log"; tail -40 "$inst/log/msg__vrweb_config.log" 2>/dev/null
fi
echo "failures: $failures"
[ "$failures" -eq 0 ]
