# vrdsess-core's parsers of outside input: the command line with its response files, the
# routing file of its serviceability build, vrs_strtol and the string iterator.
ks_fuzz(vrdsess_cmd_line_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_cmd_line_fuzz.cpp
  LIBS sessionserver_core)
ks_fuzz(vrdsess_routing_file_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_routing_file_fuzz.cpp
  LIBS sessionserver_svcutl)
if(TARGET vrdsess_routing_file_fuzz)
  # It calls the reader inside the build, under the build's names.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/vrdsess_routing_file_fuzz.cpp
    TARGET_DIRECTORY vrdsess_routing_file_fuzz PROPERTIES
    COMPILE_OPTIONS "-include;${CMAKE_SOURCE_DIR}/sessionserver/core/svcutl/vrs_svc_build.h")
endif()
ks_fuzz(vrdsess_strtol_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_strtol_fuzz.cpp
  LIBS sessionserver_svcutl)
ks_fuzz(vrdsess_string_iter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_string_iter_fuzz.cpp
  LIBS sessionserver_core)
