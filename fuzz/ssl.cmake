# The key database's stash files and the quality-of-protection entries.
ks_fuzz(trv_stash_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl/stash_fuzz.cpp
  LIBS trvkit
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ssl/stash_corpus)
ks_fuzz(ssl_qop_entry_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl/qop_entry_fuzz.cpp
  LIBS vxdaemon_ssl
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ssl/qop_corpus)
# A server connection's first flight: the client's hello and the per-version cipher lists.
ks_fuzz(trv_client_hello_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssl/client_hello_fuzz.cpp
  LIBS trvkit OpenSSL::Crypto)
