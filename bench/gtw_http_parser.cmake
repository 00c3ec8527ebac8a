# The request parser against Debian's libhttp-parser over captured curl and Chromium heads.
ks_bench(gtw_http_parser_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_http_parser_bench.cpp
  LIBS gtw_http http_parser)
if(TARGET gtw_http_parser_bench)
  target_compile_definitions(gtw_http_parser_bench PRIVATE
    GTW_BENCH_DATA="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
endif()
