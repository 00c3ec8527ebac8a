# Memory per idle kept-alive connection: the persistent-connection pool against nginx.
ks_bench(vxdaemon_idle_connections_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_idle_connections_bench.cpp
  LIBS vxdaemon_http_road)
