ks_bench(gtw_alloc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_alloc.cpp LIBS gtw_allocators)
