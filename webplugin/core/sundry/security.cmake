# Security helpers: status maps, credential and authentication utilities, registry type,
# policy domain names and server names.
ks_library(gtw_security SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/authn_status_map.cpp
    ${CMAKE_CURRENT_LIST_DIR}/azn_creds_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/authn_util.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_type.cpp
    ${CMAKE_CURRENT_LIST_DIR}/domain_names.cpp
  PUBLIC_LIBS gtw_msg gtw_file gtw_stanza gtw_install_dirs gtw_buffers ksauthnv2 ksauthzn kobr
    ksira ksz ksutil kssvcutl nqs)
ks_test(gtw_security_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_test.cpp LIBS gtw_security)
