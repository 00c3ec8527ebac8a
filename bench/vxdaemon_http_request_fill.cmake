# Filling a reused HTTPRequest from captured curl and Chromium heads, against Debian's
# libhttp-parser tokenising the same heads.
ks_bench(vxdaemon_http_request_fill_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_http_request_fill_bench.cpp
  LIBS vxdaemon_http_protocol http_parser)
if(TARGET vxdaemon_http_request_fill_bench)
  target_compile_definitions(vxdaemon_http_request_fill_bench PRIVATE
    VX_BENCH_DATA="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
endif()
