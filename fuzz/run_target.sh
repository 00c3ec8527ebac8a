#!/usr/bin/env bash
# Runs one libFuzzer target: first on a single empty input and on its seeds alone (both
# without mutation), then for SECONDS on a scratch corpus plus the seeds. Prints one line:
#   <name> <executions> <cov> <ft> <seed cov> <empty cov> <library edges> <result>
# where result is "ok", "blind" (the seeds reach no more coverage than the empty input, or
# no edge in a source file outside fuzz/: the target cannot see the code it
# feeds), or "crash <reproducer>" for a crash, leak, timeout, out-of-memory or sanitizer
# report. Exits non-zero unless the result is "ok".
#
# usage: run_target.sh PROGRAM SECONDS SCRATCH_DIR [SEED_DIR ...]
#   New inputs go to SCRATCH_DIR/corpus, reproducers and logs to SCRATCH_DIR; the seed
#   directories are only read. SECONDS 0 runs the seed check only.
set -uo pipefail
prog=$1
seconds=$2
scratch=$3
shift 3
name=$(basename "$prog")
mkdir -p "$scratch/corpus" "$scratch/empty"

common=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "-artifact_prefix=$scratch/")

# The coverage libFuzzer reports at "INITED" (after the start-up inputs) or at the end.
cov_of() { grep -E "(INITED|DONE|NEW|REDUCE|pulse) .*cov: " "$1" | tail -n 1 | sed -nE 's/.*cov: ([0-9]+).*/\1/p'; }
ft_of() { grep -E "(INITED|DONE|NEW|REDUCE|pulse) .*ft: " "$1" | tail -n 1 | sed -nE 's/.*ft: ([0-9]+).*/\1/p'; }
execs_of() { sed -nE 's/^stat::number_of_executed_units: ([0-9]+).*/\1/p' "$1" | tail -n 1; }

# A failed run: the reproducer libFuzzer wrote, or the log when it wrote none.
failure() {
  local unit
  unit=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$1" | tail -n 1)
  echo "crash ${unit:-$1}"
}
report() { # execs cov ft seed_cov empty_cov lib_edges result
  printf '%-28s %10s %6s %7s %9s %9s %9s  %s\n' "$name" "$@"
}
# Edges the seeds cover in the project's own source files outside fuzz/ (headers do not
# count: their inline code is compiled into the target's own file too). -print_coverage=1
# lists "COVERED_FUNC: hits: H edges: covered/all function file:line".
library_edges() {
  awk '/^COVERED_FUNC:/ && $NF !~ /\/fuzz\// && $NF !~ /^\/usr\// && $NF ~ /\.(c|cc|cpp):[0-9]+$/ {
         split($5, e, "/"); n += e[1] } END { print n + 0 }' "$1"
}
# Any sanitizer or libFuzzer error in a log, also where the exit status hides it.
has_error() { grep -qE "^==[0-9]+==ERROR|^SUMMARY: [A-Za-z]+Sanitizer|runtime error:|ERROR: libFuzzer" "$1"; }

"$prog" "${common[@]}" -runs=0 "$scratch/empty" >"$scratch/empty.log" 2>&1
st=$?
empty_cov=$(cov_of "$scratch/empty.log")
if [ $st -ne 0 ] || has_error "$scratch/empty.log"; then
  report - - - - "${empty_cov:-0}" - "$(failure "$scratch/empty.log")"
  exit 1
fi
empty_cov=${empty_cov:-0}

seed_cov=0
lib_edges=0
: >"$scratch/seeds.log"
if [ $# -gt 0 ]; then
  "$prog" "${common[@]}" -runs=0 -print_coverage=1 "$@" >"$scratch/seeds.log" 2>&1
  st=$?
  seed_cov=$(cov_of "$scratch/seeds.log")
  seed_cov=${seed_cov:-0}
  lib_edges=$(library_edges "$scratch/seeds.log")
  if [ $st -ne 0 ] || has_error "$scratch/seeds.log"; then
    report - - - "$seed_cov" "$empty_cov" "$lib_edges" "$(failure "$scratch/seeds.log")"
    exit 1
  fi
fi
if [ "$seed_cov" -le "$empty_cov" ] || [ "$lib_edges" -eq 0 ]; then
  report - - - "$seed_cov" "$empty_cov" "$lib_edges" "blind"
  echo "$name: the seeds reach $seed_cov coverage points ($lib_edges edges outside fuzz/)," \
       "one empty input $empty_cov (no seeds, or the code it feeds is built without" \
       "-fsanitize=fuzzer-no-link)" >&2
  exit 1
fi
if [ "$seconds" -le 0 ]; then
  report - "$seed_cov" "$(ft_of "$scratch/seeds.log")" "$seed_cov" "$empty_cov" "$lib_edges" ok
  exit 0
fi

"$prog" "${common[@]}" -max_total_time="$seconds" "$scratch/corpus" "$@" >"$scratch/run.log" 2>&1
st=$?
execs=$(execs_of "$scratch/run.log")
cov=$(cov_of "$scratch/run.log")
ft=$(ft_of "$scratch/run.log")
if [ $st -ne 0 ] || has_error "$scratch/run.log"; then
  report "${execs:--}" "${cov:--}" "${ft:--}" "$seed_cov" "$empty_cov" "$lib_edges" \
    "$(failure "$scratch/run.log")"
  tail -n 60 "$scratch/run.log" >&2
  exit 1
fi
report "${execs:-0}" "${cov:-0}" "${ft:-0}" "$seed_cov" "$empty_cov" "$lib_edges" ok
