# Remote junctions: the junction and its servers, the web-server junction base with the back-end
# request and response, the servers' connection pool, the TCP/SSL/proxy kinds; the timed cache
# of the junctions' tokens (sso/zorb/, a library of its own: the global sign-on cache uses it
# too).
ks_library(vxdaemon_sso_zorb SOURCES ${CMAKE_CURRENT_LIST_DIR}/../sso/zorb/zorb_cache.cpp)
ks_library(vxdaemon_jct_remote
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/remote_junction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/junction_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/third_party_junction.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/backend_request.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/backend_response.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/third_party_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/connection_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/tcp_junctions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framework/mutual_junction.cpp
  PUBLIC_LIBS vxdaemon_sso_zorb vxdaemon_sso_vyqdb vxdaemon_sso_forms zorbtoken vxdaemon_icap vxdaemon_junctions vxdaemon_remap
    vxdaemon_filters_urlmap vxdaemon_templates vxdaemon_credscache vxdaemon_userinfo
    vxdaemon_http_io vrweb_datastreams vrweb_datastructures vrweb_threads vrweb_filesystem)

# --- tests: remote junction and servers (owner: remote)
ks_test(vxdaemon_remote_junction_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/remote_junction_test.cpp
  LIBS vxdaemon_jct_remote LABELS threads)
# --- tests: back-end request and response (owner: request)
ks_test(vxdaemon_jct_backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/backend_test.cpp
  LIBS vxdaemon_jct_remote)
# --- tests: servers, pool and kinds (owner: pool)
ks_test(vxdaemon_jct_servers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/third_party_server_test.cpp
  LIBS vxdaemon_jct_remote LABELS threads TIMEOUT 600)
# --- tests: web-server junction base, timed cache (owner: base)
ks_test(vxdaemon_jct_web_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/third_party_junction_test.cpp
  LIBS vxdaemon_jct_remote)
ks_test(vxdaemon_zorb_cache_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/../sso/zorb/zorb_cache_test.cpp
  LIBS vxdaemon_sso_zorb)
# --- tests: mutual junctions (owner: mutual)
ks_test(vxdaemon_jct_mutual_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framework/mutual_junction_test.cpp
  LIBS vxdaemon_jct_remote LABELS threads)
