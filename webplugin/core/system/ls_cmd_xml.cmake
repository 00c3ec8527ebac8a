# The site-list lines of the IIS site lister and the object space: writer and reader.
ks_library(gtw_ls_cmd_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/ls_cmd_xml.cpp
  PUBLIC_LIBS gtw_msg kssvcutl)
ks_test(gtw_ls_cmd_xml_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ls_cmd_xml_test.cpp
  LIBS gtw_ls_cmd_xml gtw_msg_init)
