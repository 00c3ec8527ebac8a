# One request's statistics from 8 threads against relaxed increments of shared counters.
ks_bench(vxstats_record_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxstats_record_bench.cpp
  LIBS vxstats_core)
