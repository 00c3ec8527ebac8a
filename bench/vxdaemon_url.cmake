# HTTPUrl::set against libcurl's URL API over the request targets of captured curl and Chromium
# heads.
find_package(CURL QUIET)
if(CURL_FOUND)
  ks_bench(vxdaemon_url_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_url_bench.cpp
    LIBS vxdaemon_http_urls CURL::libcurl)
  if(TARGET vxdaemon_url_bench)
    target_compile_definitions(vxdaemon_url_bench PRIVATE
      VX_BENCH_DATA="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
  endif()
endif()
