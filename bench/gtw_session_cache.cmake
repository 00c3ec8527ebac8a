ks_bench(gtw_session_cache_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_session_cache_bench.cpp
  LIBS gtw_session gtw_msg_init)
