#!/usr/bin/env bash
# scripts/ctest_runs.sh against a real ctest: a small project whose tests fail on their first
# run in each way ctest reports (exit status, time-out, crash, missing output) and pass on the
# second (a marker file left by the first run), beside tests that always pass, always fail or
# skip. The tests that passed only on their second run are listed by their full names, once.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=${1:-$here/../../scripts/ctest_runs.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
# shellcheck source=../../scripts/ctest_runs.sh
. "$runs"

mkdir -p "$work/src" "$work/marks"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(tiny NONE)
enable_testing()
# once NAME CMD: the test NAME runs CMD on its first run, and passes on the next.
function(once name cmd)
  add_test(NAME "${name}" COMMAND sh -c
    "m='${MARKS}/${name}'; [ -e \"$m\" ] && echo good && exit 0; touch \"$m\"; ${cmd}")
endfunction()
once(flaky "exit 1")
once(flaky_timeout "sleep 30")
set_tests_properties(flaky_timeout PROPERTIES TIMEOUT 2)
once(flaky_crash "kill -SEGV $$")
once(flaky_output "echo bad")
set_tests_properties(flaky_output PROPERTIES PASS_REGULAR_EXPRESSION good)
once("name with.dots ... Passed" "exit 1")
once(a_long_name_that_is_wider_than_the_column_ctest_pads_the_names_of_its_tests_to "exit 1")
add_test(NAME always_ok COMMAND true)
set_tests_properties(always_ok PROPERTIES LABELS good)
add_test(NAME always_bad COMMAND false)
add_test(NAME skipped COMMAND sh -c "exit 77")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 77 LABELS good)
CMAKE
cmake -S "$work/src" -B "$work/b" -DMARKS="$work/marks" >/dev/null || { echo "FAIL: configure"; exit 1; }

want="a_long_name_that_is_wider_than_the_column_ctest_pads_the_names_of_its_tests_to, flaky, \
flaky_crash, flaky_output, flaky_timeout, name with.dots ... Passed"

run_ctest first "$work/b" -j 4 >"$work/out1" 2>&1; rc=$?
[ $rc -ne 0 ] || fail "run_ctest returned 0 with always_bad failing twice"
grep -q 'always_bad (Failed)' "$work/out1" || fail "ctest's own output is not shown: $(cat "$work/out1")"
run_ctest second "$work/b" -L good >"$work/out2" 2>&1; rc=$?
[ $rc -eq 0 ] || fail "run_ctest on passing tests returned $rc"
got=$(print_second_runs)
expected="== passed only on their second run, first: $want
== passed only on their second run, second: none"
[ "$got" = "$expected" ] || fail "print_second_runs:
$got
expected:
$expected"

# The parser alone on ctest's log, and on the same log without its "Start" lines (names read
# from the result lines, padding removed).
rm -f "$work/marks"/*
ctest --test-dir "$work/b" --output-on-failure --repeat until-pass:2 -j 4 -O "$work/log" >/dev/null 2>&1
for variant in full no-start; do
  if [ $variant = full ]; then cp "$work/log" "$work/parsed"; else grep -v 'Start ' "$work/log" >"$work/parsed"; fi
  got=$(passed_on_second_run "$work/parsed" | sort | paste -sd, - | sed 's/,/, /g')
  [ "$got" = "$want" ] || fail "passed_on_second_run ($variant log): '$got', expected '$want'"
done

[ $failed -eq 0 ] && echo "all passed"
exit $failed
