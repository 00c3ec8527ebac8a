# Sourced by scripts/test: ctest with a second run of each failing test, and the list of the
# tests that passed only on that second run, by pass, for the end of the run.
second_runs=()

# run_ctest PASS DIR ARGS...: ctest in DIR with ARGS (a failing test is run once more); the
# tests of DIR that passed only on their second run are noted under PASS. Returns ctest's status.
run_ctest() {
  local pass=$1 dir=$2 log rc=0 names
  shift 2
  log=$(mktemp "${TMPDIR:-/tmp}/ks-ctest.XXXXXX")
  # -O copies what ctest prints into the log, the result line of each run of a test among it.
  ctest --test-dir "$dir" --output-on-failure --repeat until-pass:2 -O "$log" "$@" || rc=$?
  names=$(passed_on_second_run "$log" | sort | paste -sd, - | sed 's/,/, /g')
  rm -f "$log"
  second_runs+=("$pass: ${names:-none}")
  return $rc
}

# passed_on_second_run LOG: the tests whose result lines in LOG, ctest's output, show a run
# that did not pass (failed, timed out, crashed) followed by one that passed. A test is known by
# its number; its name is the one its "Start" line gives in full (the result line pads it with
# dots, and a name may hold dots and spaces itself).
passed_on_second_run() {
  awk '
    { sub(/\r$/, "") }
    # "      Start 12: name"
    match($0, /^ *Start +[0-9]+: /) {
      number = substr($0, 1, RLENGTH - 2)
      sub(/^ *Start +/, "", number)
      name[number] = substr($0, RLENGTH + 1)
      next
    }
    # " 3/120 Test  #12: name ......   Passed    0.02 sec"; a second run has no "3/120".
    match($0, /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: /) {
      number = substr($0, 1, RLENGTH - 2)
      sub(/^.*#/, "", number)
      rest = substr($0, RLENGTH + 1)
      if (rest !~ /   Passed +[0-9.]+ sec *$/) {
        failed[number] = 1
      } else if ((number in failed) && !(number in seen)) {
        seen[number] = 1
        if (!(number in name)) {
          name[number] = rest
          sub(/   Passed +[0-9.]+ sec *$/, "", name[number])
          sub(/ \.+$/, "", name[number])
        }
        print name[number]
      }
    }' "$1"
}

# print_second_runs: one line for each pass that ran tests.
print_second_runs() {
  local line
  for line in "${second_runs[@]}"; do
    echo "== passed only on their second run, $line"
  done
}
