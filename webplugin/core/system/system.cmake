# System error texts and statuses, command pipes and queues, and the signaller.
ks_library(gtw_system
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_error.cpp ${CMAKE_CURRENT_LIST_DIR}/command.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signaller.cpp
  PUBLIC_LIBS gtw_msg gtw_buffers Threads::Threads)
ks_test(gtw_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_error_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signaller_test.cpp
  LIBS gtw_system LABELS threads)

# Shared-library loading.
ks_library(gtw_shlib SOURCES ${CMAKE_CURRENT_LIST_DIR}/shlib.cpp
  PUBLIC_LIBS gtw_msg gtw_buffers gtw_list ${CMAKE_DL_LIBS})
add_library(gtw_shlib_test_module MODULE ${CMAKE_CURRENT_LIST_DIR}/shlib_test_module.cpp)
ks_test(gtw_shlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shlib_test.cpp LIBS gtw_shlib)
target_compile_definitions(gtw_shlib_test PRIVATE
  GTW_SHLIB_TEST_MODULE="$<TARGET_FILE:gtw_shlib_test_module>")
add_dependencies(gtw_shlib_test gtw_shlib_test_module)
