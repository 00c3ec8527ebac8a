# HTTPParser::parseRequest over captured curl and Chromium heads from memory streams, against
# Debian's libhttp-parser with callbacks that copy each field and value.
ks_bench(vxdaemon_http_parser_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_http_parser_bench.cpp
  LIBS vxdaemon_http_io http_parser)
if(TARGET vxdaemon_http_parser_bench)
  target_compile_definitions(vxdaemon_http_parser_bench PRIVATE
    VX_BENCH_DATA="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
endif()
