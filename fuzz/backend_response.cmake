# Back-end response heads through a web-server junction: the accounted exchange with the
# response-code rules, then processServerResponse (401 decision and resend, cookies into the
# browser's form, stateful cookie, Location remapping over a URL map) and the writer.
ks_fuzz(vxdaemon_backend_response_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_response_fuzz.cpp
  LIBS vxdaemon_jct_remote vxdaemon_jct_admin vxdaemon_authn_road)
