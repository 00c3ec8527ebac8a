ks_fuzz(gtw_shared_mem_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_shared_mem_fuzz.cpp
  LIBS gtw_proxyif_ipc)
# Writes the seeds above with the element writer itself (see fuzz/README.md).
if(KS_FUZZ)
  add_executable(gtw_shared_mem_seeds ${CMAKE_CURRENT_LIST_DIR}/tools/shared_mem_seeds.cpp)
  target_link_libraries(gtw_shared_mem_seeds PRIVATE gtw_proxyif_ipc)
endif()
