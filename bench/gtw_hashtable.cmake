ks_bench(gtw_hashtable_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_hashtable_bench.cpp LIBS gtw_list)
