# Session cookie values through the local key's parser and the shared-cookie merge, and item
# texts from the session server through the session-data readers.
ks_fuzz(vrweb_session_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_session/session_fuzz.cpp
  LIBS vrweb_session)
