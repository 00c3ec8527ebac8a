# Directory listings, file helpers and path tests; assertions come with gtw_assert.
ks_library(gtw_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths.cpp PUBLIC_LIBS gtw_system gtw_assert)
ks_test(gtw_file_paths_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp LIBS gtw_file)
