ks_bench(gtw_ipc_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_ipc_roundtrip.cpp
  LIBS gtw_proxyif_client gtw_msg_proxy)
