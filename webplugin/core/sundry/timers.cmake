# High-precision timer, epoch version stamps and object-name parents.
ks_library(gtw_timer SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
  PUBLIC_LIBS gtw_buffers gtw_file gtw_msg ksutil)
ks_test(gtw_timer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/timer_test.cpp LIBS gtw_timer
  LABELS threads)
