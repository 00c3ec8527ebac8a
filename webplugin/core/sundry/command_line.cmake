# Command line and response files of the configuration programs.
ks_library(gtw_cmdline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  PUBLIC_LIBS gtw_stanza gtw_list gtw_buffers)
ks_test(gtw_cmdline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
  LIBS gtw_cmdline)
