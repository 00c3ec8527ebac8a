# The dynamic-URL module's pattern matching against glibc's fnmatch.
set(dynurl_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/dynurl)
ks_bench(gtw_dynurl_match_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_dynurl_match_bench.cpp
  ${dynurl_dir}/dynurl_match.cpp LIBS ksgtw-proxy)
