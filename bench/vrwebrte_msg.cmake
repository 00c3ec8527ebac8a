ks_bench(vrwebrte_msg_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrwebrte_msg_bench.cpp
  LIBS vrwebrte_msg)
