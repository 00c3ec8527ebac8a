ks_bench(gtw_proxyif_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_proxyif_bench.cpp
  LIBS gtw_proxyif_client gtw_msg_proxy)
