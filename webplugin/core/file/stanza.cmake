# Stanza files: syntax and C API, item tables and option scanner, stash files.
ks_library(gtw_stanza SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/config_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stanza.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stash.cpp
  PUBLIC_LIBS gtw_assert PRIVATE_LIBS gtw_msg ksutil)

ks_test(gtw_stanza_test SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stanza_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_item_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stash_test.cpp
  LIBS gtw_stanza ksutil)

# The messages' way to the serviceability routing, after the message start-up.
ks_test(gtw_config_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_log_test.cpp
  LIBS gtw_stanza gtw_msg_init)
add_dependencies(gtw_config_log_test gtw_msg_cat_pic_C gtw_msg_cat_pco_C)
