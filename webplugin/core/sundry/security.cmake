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
# The single-sign-on token response (over the transaction objects of request processing).
ks_library(gtw_sso_token SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_token_response.cpp
  PUBLIC_LIBS gtw_security gtw_http gtw_html gtw_macro gtw_plugin_core gtw_proxy_web gtw_proxy_i18n
    gtw_list ksauthnv2)
add_library(gtw_sso_create_test_addon MODULE ${CMAKE_CURRENT_LIST_DIR}/sso_create_test_addon.cpp)
set_target_properties(gtw_sso_create_test_addon PROPERTIES PREFIX "")
target_include_directories(gtw_sso_create_test_addon PRIVATE ${CMAKE_SOURCE_DIR})
ks_test(gtw_sso_token_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_token_response_test.cpp
  LIBS gtw_sso_token gtw_msg_init)
set_target_properties(gtw_sso_token_test PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(gtw_sso_token_test gtw_sso_create_test_addon)
set_property(TEST gtw_sso_token_test APPEND PROPERTY ENVIRONMENT
  "KS_SSO_ADDON=$<TARGET_FILE:gtw_sso_create_test_addon>")
