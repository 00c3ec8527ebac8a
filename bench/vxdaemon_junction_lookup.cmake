# Junction look-up and release through the junction tables service against a longest-prefix
# search in a std::map under a std::shared_mutex, over 1 and 500 junction points, from 1 and 8
# threads, also while a previous table generation drains.
ks_bench(vxdaemon_junction_lookup_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_junction_lookup_bench.cpp LIBS vxdaemon_jct_admin)
