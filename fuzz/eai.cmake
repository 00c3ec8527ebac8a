# The external authentication interface module over outside input: the application's response
# header values (percent decoding, level, extended-attribute list, server task) and the
# replication strings of its session data.
set(eai_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/ext-auth-int)
ks_fuzz(gtw_eai_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/eai/eai_fuzz.cpp
  ${eai_dir}/ext_auth_int_module.cpp ${eai_dir}/ext_auth_int_data.cpp
  ${eai_dir}/ext_auth_int_auth_module.cpp ${eai_dir}/ext_auth_int_post_authzn_module.cpp
  ${eai_dir}/ext_auth_int_response_module.cpp
  LIBS ksgtw-proxy ksauthnv2 ksauthzn ksutil)
