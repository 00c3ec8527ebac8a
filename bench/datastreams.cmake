# Reverse-proxy streams against bare sockets and curl on loopback.
ks_bench(datastreams_exchange_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/datastreams_exchange_bench.cpp
  LIBS vrweb_datastreams)
ks_bench(datastreams_chunked_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/datastreams_chunked_bench.cpp
  LIBS vrweb_datastreams)
