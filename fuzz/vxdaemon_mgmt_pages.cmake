# The management pages' checks of client text: the page code of a URI, the Referer against
# [acnt-mgt] allowed-referers and the temporary session's "url=" target.
ks_fuzz(vxdaemon_mgmt_pages_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_mgmt_pages/mgmt_pages_fuzz.cpp
  LIBS vxdaemon_authn_road)
