# Response language and charset chooser, request-data charset decoder.
ks_library(gtw_locale SOURCES ${CMAKE_CURRENT_LIST_DIR}/locale_chooser.cpp
  PUBLIC_LIBS gtw_buffers gtw_list gtw_config_mgr gtw_svc_handles gtw_trace gtw_msg nqs
              vrwebrte_core)
ks_test(gtw_locale_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/locale_chooser_test.cpp
  LIBS gtw_locale)
