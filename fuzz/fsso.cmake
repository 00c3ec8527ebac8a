# The forms single sign-on module over outside input: the login-page scan and harvest over
# arbitrary HTML, the hidden-field list of replicated login records and the field-rule texts.
set(fsso_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/fsso)
ks_fuzz(gtw_fsso_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fsso/fsso_fuzz.cpp
  ${fsso_dir}/fsso_module.cpp ${fsso_dir}/fsso_session_data.cpp
  ${fsso_dir}/fsso_post_authzn_module.cpp ${fsso_dir}/fsso_response_module.cpp
  LIBS ksgtw-proxy ksauthzn ksutil)
