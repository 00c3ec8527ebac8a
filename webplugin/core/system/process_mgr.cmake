# Process manager: daemon start-up, child start and restart.
ks_library(gtw_process_mgr SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_mgr.cpp
  PUBLIC_LIBS gtw_system gtw_file gtw_install_dirs)
ks_test(gtw_process_mgr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_mgr_test.cpp
  LIBS gtw_process_mgr LABELS threads)
