# The IIS configuration classes of the authorization server's library: the object model over
# the metabase's directory service interfaces, the IIS 6 web service, the plug-in's virtual
# directories and log-directory access list, and the site-list lines that the IIS site lister
# writes and the object space reads.
ks_library(gtw_iis_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adsi_object.cpp ${CMAKE_CURRENT_LIST_DIR}/iis6_web_service.cpp
          ${CMAKE_CURRENT_LIST_DIR}/iis_utils.cpp ${CMAKE_CURRENT_LIST_DIR}/ls_cmd_xml.cpp
  PUBLIC_LIBS adsi gtw_msg gtw_buffers gtw_list gtw_system gtw_install_dirs kssvcutl acl)
ks_test(gtw_iis_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adsi_object_test.cpp ${CMAKE_CURRENT_LIST_DIR}/iis_utils_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ls_cmd_xml_test.cpp
  LIBS gtw_iis_config gtw_msg_init)
