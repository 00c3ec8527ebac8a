# The certificate-mapping rule per evaluation, 8 threads, beside libxslt with the same sheet
# and document.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KS_BENCH_LIBXSLT IMPORTED_TARGET libxslt)
if(KS_BENCH_LIBXSLT_FOUND)
  ks_bench(certmap_rules_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap_rules_bench.cpp
    LIBS certmapauthn_core PkgConfig::KS_BENCH_LIBXSLT)
endif()
