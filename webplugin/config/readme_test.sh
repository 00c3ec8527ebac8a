#!/usr/bin/env bash
# The plug-in's configuration programs as README.md of this room runs them, line by line from
# the top of the tree: the layout, -help, a configuration that starts kswebgtw as the service
# KSWebGTW, its unconfiguration, the same through ksgtwcfg with its result page answered
# (curl pressing OK, as a user in a browser), and the last unconfiguration. Each line must end
# with 0; the checks look at what each printed and at the files it left.
#   readme_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
export KS_BUILD_DIR=$2
. "$src/tests/docs/readme_commands.sh"
work=$(mktemp -d /tmp/gtwcfg_readme.XXXXXX)
root=

cleanup() {
  # A service that a failed line left running: its supervisor stops it.
  local status
  for status in "${root:-/nonexistent}"/etc/services/*.status; do
    [ -f "$status" ] || continue
    local sup
    sup=$(sed -n 's/^supervisor=//p' "$status")
    [ -n "$sup" ] && [ "$sup" -gt 0 ] 2>/dev/null && kill -TERM "$sup" 2>/dev/null
  done
  if [ -z "${KS_TEST_KEEP:-}" ]; then
    rm -rf "$work"
    [ -n "$root" ] && rm -rf "$root"
  fi
}
trap cleanup EXIT

has() {  # file text
  grep -qF -- "$2" "$1" && echo 1 || echo 0
}

# The authorization server's channel is the machine's: another server on it would keep this
# one from starting.
if "$KS_BUILD_DIR/programs/kswebgtw/kswebgtw" -status 2>/dev/null | grep -q "is running on proxy.sm"; then
  echo "FAIL another kswebgtw serves proxy.sm on this machine"
  exit 1
fi

# The dialog program shows its result on a page; its OK ends the run.
readme_buttons() {  # line
  case $1 in
    *'/bin/ksgtwcfg" '*) buttons=("1@QLBCO0153I") ;;
  esac
}
readme_checks() {  # line out
  local out=$2
  case $1 in
    *'ksgtwcfg-cl" -help')
      check "-help names the options" "1 1" \
        "$(has "$out" "Configuration Options:") $(has "$out" "-admin_pwd      A file")" ;;
    *'ksgtwcfg-cl" -action config'*)
      check "the configuration succeeds" 1 \
        "$(has "$out" "QLBCO0153I   The plug-in configuration was successful.")"
      check "the service file holds the description" 1 \
        "$(has "$root/etc/services/KSWebGTW.service" "description=This service provides the authorization and authentication capabilities of Orvane Security Sentrix Plug-in for Web Servers.")"
      ;;
    *'kswebgtw" -status')
      check "kswebgtw serves as the service" 1 "$(has "$out" "kswebgtw is running on proxy.sm")" ;;
    *'-action unconfig'*)
      check "the unconfiguration succeeds" 1 \
        "$(has "$out" "QLBCO0154I   The plug-in unconfiguration was successful.")"
      check "the service is gone" 0 "$(ls "$root/etc/services/"*.service 2>/dev/null | wc -l)"
      check "the configuration file is gone" 0 "$(ls "$root/etc/kswebgtw.conf" 2>/dev/null | wc -l)"
      ;;
    *'/bin/ksgtwcfg" '*)
      check "ksgtwcfg prints its address once" 1 "$(grep -c '^Open http://127.0.0.1:' "$out")"
      check "ksgtwcfg configured" 1 "$(grep -c '^virtual-host = Default Web Site$' "$root/etc/kswebgtw.conf")"
      ;;
  esac
}
cd "$src" || exit 1
run_readme_section "$src/webplugin/config/README.md" "Running the programs" 9
check "no password in the logs" 0 \
  "$(grep -rlF -- "$(cat "$root/etc/admin.pw" 2>/dev/null)" "$root/log" "$work" 2>/dev/null | wc -l)"
echo "failures: $failures"
[ "$failures" -eq 0 ]
