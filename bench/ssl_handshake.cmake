# SSL junction handshakes against openssl s_server, with openssl s_time as the reference.
ks_bench(ssl_handshake_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl_handshake_bench.cpp
  LIBS vrweb_datastreams)
