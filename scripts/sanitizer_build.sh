# Sourced by scripts/test and scripts/fuzz: the clang builds with sanitizers.
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/tmp}/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The ASan+UBSan build of the unit tests and fuzz targets, beside the main build.
sanitizer_build_dir() { echo "${KS_BUILD_DIR:-build}-asan"; }

# configure_sanitizer_build SRC DIR WERROR
configure_sanitizer_build() {
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKS_SANITIZE=ON -DKS_FUZZ=ON -DKS_UNIT_ONLY=ON -DKS_WERROR="$3" >/dev/null
}

# configure_tsan_build SRC DIR WERROR: ThreadSanitizer, unit tests only.
configure_tsan_build() {
  CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKS_TSAN=ON -DKS_UNIT_ONLY=ON -DKS_WERROR="$3" >/dev/null
}
