# The request arena against glibc's malloc and free for one request's strings.
ks_bench(vxdaemon_arena_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_arena_bench.cpp
  LIBS vxdaemon_http_server)
