# Client requests through the request checks and credential parsers of the authentication road:
# Host, Authorization, authentication header and cookie, form bodies, "kq-creds" and the
# object name of the path.
ks_fuzz(vxdaemon_authn_checks_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_authn_checks/authn_checks_fuzz.cpp
  LIBS vxdaemon_authn_road vxdaemon_azn)
