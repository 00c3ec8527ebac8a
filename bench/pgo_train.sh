#!/usr/bin/env bash
# The training load of a profile-guided build: runs the servers of an instrumented build
# directory (configured with KS_PGO=generate) through the load benchmarks' requests, briefly
# and ours only, so that the profile sees the road of each kind of request. scripts/pgo-build
# calls it; the servers write their counts into the build's KS_PGO_DIR when they exit.
# bench-modes: none (the training load of scripts/pgo-build, on an instrumented build)
#   $1                 the instrumented build directory
#   KS_PGO_SECONDS     seconds of load per mode (default 2)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?"pgo_train: the instrumented build directory"}
case $build in /*) ;; *) build=$src/$build ;; esac
grep -q '^KS_PGO:STRING=generate$' "$build/CMakeCache.txt" ||
  { echo "pgo_train: $build is not configured with KS_PGO=generate" >&2; exit 1; }
seconds=${KS_PGO_SECONDS:-2}
log=$(mktemp "${TMPDIR:-/tmp}/pgo_train.XXXXXX")
trap 'rm -f "$log"' EXIT
# train NAME COMMAND...: one mode's load, its output kept; a mode that fails (a busy machine's
# time-out) is tried once more, and its output is shown when that fails too.
train() {
  local name=$1 try
  shift
  for try in 1 2; do
    echo "== pgo_train: $name"
    "$@" >"$log" 2>&1 && return 0
    echo "pgo_train: $name failed (try $try); the end of its output:" >&2
    tail -n 30 "$log" >&2
  done
  return 1
}
# Each mode checks its answers before the load starts, so a road that fails stops the training.
for mode in file session missing junction cache gzip failover dsess vyq dynurl; do
  train "vexgardd, $mode" env KS_BENCH_DIR="$build" KS_BENCH_ONLY=ours KS_BENCH_ROUNDS=1 \
    KS_BENCH_DURATION="${seconds}s" KS_BENCH_MODE=$mode bash "$src/bench/vexgardd_wrk.sh"
done
for mode in basic dsess; do
  train "plug-in, $mode" env KS_BENCH_DIR="$build" KS_BENCH_ONLY=plugin KS_BENCH_ROUNDS=1 \
    KS_BENCH_SECONDS="$seconds" KS_BENCH_IDLE_SECONDS=0 KS_BENCH_MODE=$mode \
    bash "$src/bench/plugin_load.sh"
done
