# Install directory tables of the plug-in side.
ks_library(gtw_install_dirs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_dirs.cpp
  PUBLIC_LIBS gtw_file ksutil nqs Threads::Threads)
ks_test(gtw_install_dirs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_dirs_test.cpp
  LIBS gtw_install_dirs)
