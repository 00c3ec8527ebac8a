# System error texts and statuses, command pipes and queues, and the signaller.
ks_library(gtw_system
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_error.cpp ${CMAKE_CURRENT_LIST_DIR}/command.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signaller.cpp
  PUBLIC_LIBS gtw_msg Threads::Threads)
ks_test(gtw_system_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sys_error_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/signaller_test.cpp
  LIBS gtw_system)
