# Junction files (cluster import ships them from other servers): the reader and the junction
# entry, then the writer over what was read.
ks_fuzz(vxdaemon_junction_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_junction_file_fuzz.cpp
  LIBS vxdaemon_junctions)
# Writes the seeds with the junction file writer itself (see fuzz/README.md).
if(KS_FUZZ)
  add_executable(vxdaemon_junction_file_seeds ${CMAKE_CURRENT_LIST_DIR}/tools/junction_file_seeds.cpp)
  target_link_libraries(vxdaemon_junction_file_seeds PRIVATE vxdaemon_junctions)
endif()
