ks_bench(gtw_urc_stats_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_urc_stats_bench.cpp
  LIBS ksgtw-proxy)
