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

mapfile -t lines < <(readme_commands "$src/reverseproxy/config/README.md" "Running the program")
check "the README gives the command lines" 4 "${#lines[@]}"
cd "$src" || exit 1
n=0
for line in "${lines[@]}"; do
  n=$((n + 1))
  out=$work/line$n.out
  buttons=()
  case $line in
    *'/bin/vrwebcfgwin" -interactive')
      buttons=("1007@Configuration tasks and status information" "2@Instance Identification"
               "1022@Configuration tasks and status information") ;;
  esac
  run_readme_line "$line" "$out" "${buttons[@]}"
  rc=$?
  check "line $n ends with 0: $line" 0 "$rc"
  [ "$rc" = 0 ] || sed 's/^/     | /' "$out"
  case $line in
    *'/bin/vrwebcfgwin" -interactive')
      check "the address is printed once" 1 "$(grep -c '^Open http://127.0.0.1:' "$out")"
      check "no page was left unanswered" 0 "$(grep -c '^run_readme_line' "$out")"
      check "the configuration log was opened" 1 "$(ls "$root/log/msg__vrweb_config.log" 2>/dev/null | wc -l)"
      ;;
  esac
done
echo "failures: $failures"
[ "$failures" -eq 0 ]
