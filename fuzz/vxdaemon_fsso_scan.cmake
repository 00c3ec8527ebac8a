# Login pages of forms single sign-on: arbitrary HTML in arbitrary pieces through the
# page-capture filter and the login-page scan.
ks_fuzz(vxdaemon_fsso_scan_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_fsso_scan_fuzz.cpp
  LIBS vxdaemon_sso_forms vxdaemon_init)
