find_package(OpenSSL REQUIRED)
ks_bench(cdsso_token_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdsso_token_bench.cpp
  LIBS vrwebrte_cdsso OpenSSL::Crypto)
