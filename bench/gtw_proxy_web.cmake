# The server-side request over questions of captured curl and Chromium heads, against Debian's
# libhttp-parser tokenising the same heads with header callbacks.
ks_bench(gtw_proxy_web_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_proxy_web_bench.cpp
  LIBS gtw_proxy_web http_parser)
if(TARGET gtw_proxy_web_bench)
  target_compile_definitions(gtw_proxy_web_bench PRIVATE
    GTW_BENCH_DATA="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
endif()
