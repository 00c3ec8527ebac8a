ks_fuzz(ks_svc_spec_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_svc_spec_fuzz.cpp LIBS kssvcutl)
