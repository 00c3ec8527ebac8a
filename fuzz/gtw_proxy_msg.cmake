# The readers of the proxy interface's questions and answers.
ks_fuzz(gtw_proxy_msg_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_proxy_msg_fuzz.cpp
  LIBS gtw_proxyif_framework gtw_msg_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/gtw_proxy_msg_corpus)
