# Forms single sign-on: the configuration file, the form fields and the login-page scan
# (a library of their own), and the exchange, which dispatches through the junction stage and
# so is part of it.
ks_library(vxdaemon_sso_forms
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsso_config.cpp ${CMAKE_CURRENT_LIST_DIR}/fsso_form.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fsso_filter.cpp ${CMAKE_CURRENT_LIST_DIR}/fsso_transaction.cpp
  PUBLIC_LIBS vxdaemon_filters_fsso vxdaemon_junctions vxdaemon_http_urls vrwebrte_msg
    vrwebrte_core)

ks_test(vxdaemon_fsso_config_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsso_config_test.cpp
  LIBS vxdaemon_sso_forms)
ks_test(vxdaemon_fsso_scan_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsso_filter_test.cpp
  LIBS vxdaemon_sso_forms vxdaemon_init)

target_sources(vxdaemon_jct_dispatch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fsso.cpp)
target_link_libraries(vxdaemon_jct_dispatch PUBLIC vxdaemon_sso_forms vxdaemon_filters_urlmap
  vxdaemon_jct_admin vxdaemon_sso_vyqdb)
ks_test(vxdaemon_fsso_exchange_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsso_test.cpp
  LIBS vxdaemon_jct_dispatch)
