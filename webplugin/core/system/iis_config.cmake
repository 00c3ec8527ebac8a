# The IIS configuration classes of the authorization server's library: the object model over
# the metabase's directory service interfaces.
ks_library(gtw_iis_config
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adsi_object.cpp
  PUBLIC_LIBS adsi gtw_msg gtw_buffers gtw_list)
ks_test(gtw_iis_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/adsi_object_test.cpp
  LIBS gtw_iis_config gtw_msg_init)
