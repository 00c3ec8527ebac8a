# Session data received from a session store: named-value sets rebuilt into a fresh session.
ks_fuzz(session_unmarshal_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/session/session_unmarshal_fuzz.cpp
  LIBS gtw_session gtw_msg_init CORPUS ${CMAKE_CURRENT_LIST_DIR}/session/corpus)
