#!/usr/bin/env bash
# The training load of a profile-guided build: runs the servers of an instrumented build
# directory (configured with KS_PGO=generate) through the load benchmarks' requests, briefly
# and ours only, so that the profile sees the road of each kind of request. scripts/pgo-build
# calls it; the servers write their counts into the build's KS_PGO_DIR when they exit.
#   $1                 the instrumented build directory
#   KS_PGO_SECONDS     seconds of load per mode (default 2)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?"pgo_train: the instrumented build directory"}
case $build in /*) ;; *) build=$src/$build ;; esac
grep -q '^KS_PGO:STRING=generate$' "$build/CMakeCache.txt" ||
  { echo "pgo_train: $build is not configured with KS_PGO=generate" >&2; exit 1; }
seconds=${KS_PGO_SECONDS:-2}
# Each mode checks its answers before the load starts, so a road that fails stops the training.
for mode in file session missing junction cache gzip failover dsess vyq dynurl; do
  echo "== pgo_train: vexgardd, $mode"
  KS_BENCH_DIR=$build KS_BENCH_ONLY=ours KS_BENCH_ROUNDS=1 KS_BENCH_DURATION=${seconds}s \
    KS_BENCH_MODE=$mode bash "$src/bench/vexgardd_wrk.sh" >/dev/null
done
for mode in basic dsess; do
  echo "== pgo_train: plug-in, $mode"
  KS_BENCH_DIR=$build KS_BENCH_ONLY=plugin KS_BENCH_ROUNDS=1 KS_BENCH_SECONDS=$seconds \
    KS_BENCH_IDLE_SECONDS=0 KS_BENCH_MODE=$mode bash "$src/bench/plugin_load.sh" >/dev/null
done
