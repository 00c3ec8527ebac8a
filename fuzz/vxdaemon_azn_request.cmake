# A client request through the authorization's request readers: the dynamic-URL match texts
# and map, the decision information of [azn-decision-info] (form and JSON bodies), and the
# rules-data containers (header, query, form arguments, the whole body, unquoted XML).
ks_fuzz(vxdaemon_azn_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_azn_request/azn_request_fuzz.cpp
  LIBS vxdaemon_azn vxdaemon_junctions)
