ks_fuzz(gtw_cert_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_cert_fuzz.cpp LIBS gtw_cert)
