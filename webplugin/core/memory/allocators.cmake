# Block allocator, caching allocator, allocator pool, class memory managers and memory debugging.
ks_library(gtw_allocators
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_allocator.cpp ${CMAKE_CURRENT_LIST_DIR}/caching_allocator.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mem_debug.cpp ${CMAKE_CURRENT_LIST_DIR}/mem_debug_config.cpp
  PUBLIC_LIBS gtw_memory gtw_threads gtw_file gtw_msg gtw_config_mgr gtw_trace vraudutl kspthread)
ks_test(gtw_allocators_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/block_allocator_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/caching_allocator_test.cpp
  LIBS gtw_allocators LABELS threads)

# Shared-memory object types; the segment and element operations are the proxy interface's
# (webplugin/proxyif/ipc), which links this library.
ks_library(gtw_shared_mem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_mem.cpp
  PUBLIC_LIBS gtw_allocators)
