ks_fuzz(gtw_buffers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_buffers_fuzz.cpp LIBS gtw_list)
