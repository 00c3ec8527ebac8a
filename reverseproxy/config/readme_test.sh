#!/usr/bin/env bash
# vrwebcfgwin as README.md of this room runs it, line by line from the top of the tree: the
# layout and the program, whose pages curl answers as a user in a browser would: Configure...
# on the main window (the policy server's ping finds what it needs in the layout), Cancel on
# the wizard's first page, and Close. Each line must end with 0.
#   readme_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
export KS_BUILD_DIR=$2
. "$src/tests/docs/readme_commands.sh"
work=$(mktemp -d /tmp/vrwebcfgwin_readme.XXXXXX)
root=

cleanup() {
  if [ -z "${KS_TEST_KEEP:-}" ]; then
    rm -rf "$work"
    [ -n "$root" ] && rm -rf "$root"
  fi
}
trap cleanup EXIT

readme_buttons() {  # line
  case $1 in
    *'/bin/vrwebcfgwin" -interactive')
      buttons=("1007@Configuration tasks and status information" "2@Instance Identification"
               "1022@Configuration tasks and status information") ;;
  esac
}
readme_checks() {  # line out
  case $1 in
    *'/bin/vrwebcfgwin" -interactive')
      check "the address is printed once" 1 "$(grep -c '^Open http://127.0.0.1:' "$2")"
      check "no page was left unanswered" 0 "$(grep -c '^run_readme_line' "$2")"
      check "the configuration log was opened" 1 "$(ls "$root/log/msg__vrweb_config.log" 2>/dev/null | wc -l)"
      ;;
  esac
}
cd "$src" || exit 1
run_readme_section "$src/reverseproxy/config/README.md" "Running the program" 4
echo "failures: $failures"
[ "$failures" -eq 0 ]
