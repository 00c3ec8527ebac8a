# Readers of outside input in the request server: the custom request-log format (its check at
# load and its expansion for a request), and interface definitions of [interfaces].
ks_fuzz(vxdaemon_httplog_format_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/httplog_format_fuzz.cpp LIBS vxdaemon_httplog
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/httplog_format_corpus)
ks_fuzz(vxdaemon_interface_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/interface_fuzz.cpp LIBS vxdaemon_http_server
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/interface_corpus)
