# Change documents of transformation rules, applied to a request and to a response.
ks_fuzz(vxdaemon_xform_changes_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xform_changes_fuzz.cpp
  LIBS vxdaemon_http_transformation)
