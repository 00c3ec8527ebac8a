# The plug-in's assertion writer, below every other room.
ks_library(gtw_assert SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_assert.cpp)
ks_test(gtw_assert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_assert_test.cpp LIBS gtw_assert)
