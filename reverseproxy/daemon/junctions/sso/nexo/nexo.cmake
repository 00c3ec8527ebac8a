# Federated single sign-on of web-server junctions: the [nexosso:<point>] settings with their
# client of the token service (webruntime/nexosso) and the token step of the back-end request.
ks_library(vxdaemon_sso_nexo SOURCES ${CMAKE_CURRENT_LIST_DIR}/nexo_sso.cpp
  PUBLIC_LIBS vrwnexosso vxdaemon_junctions vxdaemon_credscache vxdaemon_userinfo
    vxdaemon_http_protocol vxdaemon_init vrwebrte_core)
target_sources(vxdaemon_jct_remote PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nexo_junction.cpp)
target_link_libraries(vxdaemon_jct_remote PUBLIC vxdaemon_sso_nexo)

ks_test(vxdaemon_sso_nexo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/nexo_sso_test.cpp
  LIBS vxdaemon_jct_remote LABELS threads)
