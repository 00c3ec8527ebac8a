# The reverse proxy's header-name trie against std::unordered_map of lower-cased names.
ks_bench(vrweb_token_table_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_token_table_bench.cpp
  LIBS vrweb_datastructures)
