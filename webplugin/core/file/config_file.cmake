# Editable configuration-file model and the line file editor.
ks_library(gtw_config_file
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_file.cpp ${CMAKE_CURRENT_LIST_DIR}/line_file_editor.cpp
  PUBLIC_LIBS gtw_stanza gtw_file gtw_list gtw_buffers)
ks_test(gtw_config_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_file_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/line_file_editor_test.cpp
  LIBS gtw_config_file)
