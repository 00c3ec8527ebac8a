# The session management server: its request reader with the operations behind it (arbitrary
# envelopes of the eleven operations, several in one input over one store) and its stanza file.
ks_fuzz(ksksvd_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksksvd_request_fuzz.cpp
  LIBS sessionserver_server)
ks_fuzz(ksksvd_stanza_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksksvd_stanza_fuzz.cpp
  LIBS sessionserver_server)
