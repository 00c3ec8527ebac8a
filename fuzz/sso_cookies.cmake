# Token cookie values (both token versions) and failover-cookie replication strings of the
# single-sign-on cookie modules.
ks_fuzz(gtw_sso_cookies_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_cookies/sso_cookies_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/zorb/zorb_cookie.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/failovercookie/failover_auth_level.cpp
  LIBS ksgtw-proxy zorbtoken ksauthzn)
