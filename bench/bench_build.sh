# Sourced by the load scripts (with $src the source tree): each builds what it runs.
# bench_build BUILD TARGET... configures BUILD when it holds no build yet (Release with the
# benchmarks; scripts/bench gives it the profile-guided tree of scripts/pgo-build) and keeps
# the configuration of a tree that exists (the main build of the smoke pass among them), then
# builds the targets.
# bench_work NAME: a scratch directory /tmp/NAME.XXXXXX in $work and an empty $pids; on exit
# the processes in $pids are stopped (peer_stop of scripts/junction_peers.sh, which the caller
# sources) and the directory removed, unless KS_BENCH_KEEP is set.
# bench_layout_targets: what scripts/vexgard_layout.sh takes from a build: the daemon (its
# code-set tables come with it), the administration service library, the token maker and the
# stash tool of the HTTPS key database.
bench_layout_targets=(vexgardd vxadmin ssomint trvstash)
# The roots a load script lays out (in its scratch directory, with the peers' files of its own)
# keep their daemon as the user that runs the script: the layouts' account is named here.
export KS_UNIX_USER=${KS_UNIX_USER:-$(id -un)}
bench_build() {  # build target...
  local build=$1
  shift
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j "${KS_JOBS:-4}" --target "$@" >/dev/null
}
# The build type of a tree, as the scripts print it beside their figures.
bench_build_type() {  # build
  local type pgo lto
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$1/CMakeCache.txt")
  pgo=$(sed -n 's/^KS_PGO:STRING=//p' "$1/CMakeCache.txt")
  lto=$(sed -n 's/^KS_LTO:BOOL=ON$/, link-time optimised/p' "$1/CMakeCache.txt")
  echo "${type:-no build type}${pgo:+, profile-guided: KS_PGO=$pgo}$lto"
}
bench_work() {  # name
  work=$(mktemp -d "/tmp/$1.XXXXXX") || exit 1
  pids=()
  trap _bench_work_cleanup EXIT
}
_bench_work_cleanup() {
  local p
  for p in "${pids[@]}"; do peer_stop "$p"; done
  [ -n "${KS_BENCH_KEEP:-}" ] || rm -rf "$work"
}
