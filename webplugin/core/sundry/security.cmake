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
ks_test(gtw_domain_names_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/domain_names_test.cpp
  LIBS gtw_security)
ks_test(gtw_registry_type_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_type_test.cpp
  LIBS gtw_security)
set_property(TEST gtw_registry_type_test APPEND PROPERTY ENVIRONMENT "KS_TEST_REGISTRY=adapter")
add_test(NAME gtw_registry_type_directory_test COMMAND gtw_registry_type_test)
set_tests_properties(gtw_registry_type_directory_test PROPERTIES LABELS unit
  ENVIRONMENT "KS_TEST_REGISTRY=directory")
