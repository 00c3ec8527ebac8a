# The in-server plug-in's readers of the authorization server's answers: a web-transaction
# answer applied to a test transaction, a configuration answer read into the core's tables,
# and a cache-version answer read into the cache's copy.
ks_fuzz(gtw_plugin_trans_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_plugin_trans_answer_fuzz.cpp
  LIBS gtw_msg_plugin gtw_msg_init)
ks_fuzz(gtw_plugin_config_answer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_plugin_config_answer_fuzz.cpp LIBS gtw_msg_plugin gtw_msg_init)
ks_fuzz(gtw_plugin_urc_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_plugin_urc_answer_fuzz.cpp
  LIBS gtw_plugin_mt_core gtw_msg_init)
# Writes their seeds with the server's own answer writers (see fuzz/README.md).
if(KS_FUZZ)
  add_executable(gtw_plugin_answer_seeds ${CMAKE_CURRENT_LIST_DIR}/tools/plugin_answer_seeds.cpp)
  target_link_libraries(gtw_plugin_answer_seeds PRIVATE gtw_msg_proxy gtw_msg_init)
endif()
