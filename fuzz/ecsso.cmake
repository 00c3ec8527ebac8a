# The e-community module over outside input: the vouch-for request's query, the "KS-ECC" value
# split and decoded, the token argument of a returned query or posted body, and the replication
# strings of both session-data kinds.
set(ecsso_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/ecsso)
ks_fuzz(gtw_ecsso_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecsso/ecsso_fuzz.cpp
  ${ecsso_dir}/ecsso_module.cpp ${ecsso_dir}/ecsso_session_data.cpp
  ${ecsso_dir}/ecsso_auth_module.cpp ${ecsso_dir}/ecsso_pre_authzn_module.cpp
  LIBS ksgtw-proxy vrwebrte ropq ksauthzn ksauthnv2)
