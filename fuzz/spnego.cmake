# The SPNEGO negotiation token decoder, on raw bytes and on base64 text.
ks_fuzz(spnego_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/spnego/spnego_fuzz.cpp
  LIBS vrwebrte_authn CORPUS ${CMAKE_CURRENT_LIST_DIR}/spnego/corpus)
