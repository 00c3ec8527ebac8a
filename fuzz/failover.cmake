find_package(OpenSSL REQUIRED)
# The failover cookie reader: MAC check, decryption and decoding of the token.
ks_fuzz(failover_cookie_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/failover/failover_cookie_fuzz.cpp
  LIBS vrwebrte_failover OpenSSL::Crypto CORPUS ${CMAKE_CURRENT_LIST_DIR}/failover/corpus)
