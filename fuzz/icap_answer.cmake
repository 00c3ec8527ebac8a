# ICAP servers' answers: the ICAP head, the encapsulated request or response that replaces the
# exchange's message, and its chunked body read to the end.
ks_fuzz(vxdaemon_icap_answer_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/icap_answer_fuzz.cpp
  LIBS vxdaemon_icap)
