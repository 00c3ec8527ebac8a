find_package(OpenSSL REQUIRED)
ks_bench(vrdsess_validate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_validate_bench.cpp
  LIBS vrdsess_core OpenSSL::Crypto)
