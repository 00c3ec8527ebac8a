ks_fuzz(gtw_shared_mem_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_shared_mem_fuzz.cpp
  LIBS gtw_proxyif_ipc)
