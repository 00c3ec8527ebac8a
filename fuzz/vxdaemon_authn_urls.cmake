# The URLs the authentication road keeps and sends: set_last_url, redirect_to_url and the
# macros of redirect_after_login, fed a client's Host header and URL.
ks_fuzz(vxdaemon_authn_urls_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_authn_urls/authn_urls_fuzz.cpp
  LIBS vxdaemon_authn_road)
