# Cached clock, expiring list and the light-weight lock pool.
ks_library(gtw_threads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock.cpp ${CMAKE_CURRENT_LIST_DIR}/lwlock.cpp
  PUBLIC_LIBS gtw_memory gtw_file vrw_clock kspthread Threads::Threads)
ks_test(gtw_threads_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lwlock_test.cpp
  LIBS gtw_threads LABELS threads)
