# The global sign-on store's credentials: the directory settings, the pool of directory and
# store handles, the registry path and the credential cache over the timed cache (sso/zorb/).
ks_library(vxdaemon_sso_vyqdb
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldap_client.cpp ${CMAKE_CURRENT_LIST_DIR}/sso_service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vyq_cache.cpp
  PUBLIC_LIBS vxdaemon_sso_zorb vxdaemon_junctions vxdaemon_init vyqmgmt kobr ksira)

ks_test(vxdaemon_sso_vyqdb_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sso_service_test.cpp
  LIBS vxdaemon_sso_vyqdb LABELS threads)
