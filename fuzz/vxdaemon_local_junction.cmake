# Local junctions: CGI program output, junction archives and request paths beneath the root.
ks_fuzz(vxdaemon_local_junction_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_local_junction_fuzz.cpp
  LIBS vxdaemon_jct_local)
