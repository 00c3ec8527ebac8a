# Sourced by scripts/test and scripts/fuzz: the clang builds with sanitizers, beside the main
# build directory (KS_BUILD_DIR, default build).
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The fuzz build: ASan+UBSan, every library compiled with coverage feedback (KS_FUZZ). The
# unit tests have their own ASan build: coverage instrumentation trips the ASan runtime in
# a cancelled thread's unwinding (kspthread_exc_test).
fuzz_build_dir() { echo "${KS_BUILD_DIR:-build}-fuzz"; }

# configure_asan_build SRC DIR WERROR: ASan+UBSan, unit tests only.
configure_asan_build() {
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKS_SANITIZE=ON -DKS_FUZZ=OFF -DKS_TSAN=OFF -DKS_UNIT_ONLY=ON -DKS_WERROR="$3" >/dev/null
}

# configure_fuzz_build SRC DIR WERROR
configure_fuzz_build() {
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKS_SANITIZE=ON -DKS_FUZZ=ON -DKS_TSAN=OFF -DKS_UNIT_ONLY=ON -DKS_WERROR="$3" >/dev/null
}

# fuzz_targets DIR: the fuzz targets of a configured fuzz build.
fuzz_targets() { ls "$1/fuzz-targets"; }

# configure_tsan_build SRC DIR WERROR: ThreadSanitizer, unit tests only.
configure_tsan_build() {
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKS_TSAN=ON -DKS_SANITIZE=OFF -DKS_FUZZ=OFF -DKS_UNIT_ONLY=ON -DKS_WERROR="$3" >/dev/null
}
