# The compression filter fed arbitrary bytes in arbitrary pieces (inflated back with zlib and
# compared), and the document cache's readers of request and response caching directives.
find_package(ZLIB REQUIRED)
ks_fuzz(vxdaemon_gzip_filter_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_cache/gzip_filter_fuzz.cpp
  LIBS vxdaemon_filters_compression ZLIB::ZLIB)
ks_fuzz(vxdaemon_cache_directives_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/content_cache/cache_directives_fuzz.cpp
  LIBS vxdaemon_doccache)
