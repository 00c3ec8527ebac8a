# The web runtime's stanza reader, configuration loader, marshalling and base64 decoders,
# wildcard patterns and address checks.
ks_fuzz(vrwebrte_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrwebrte/vrwebrte_fuzz.cpp
  LIBS vrwebrte_core vrwebrte_msg)
