# The distributed-session module over outside input: the session cookie's value, the items of
# sessions the session management server hands out and a held-back response's text.
set(dsess_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/dsess)
ks_fuzz(gtw_dsess_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsess/dsess_fuzz.cpp
  ${dsess_dir}/dsess_module.cpp ${dsess_dir}/dsess_session_data.cpp
  LIBS ksgtw-proxy vrdsess)
