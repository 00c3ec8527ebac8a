# The captured back-end response over outside input: arbitrary raw responses through
# initialisation (metadata recovery) and every reader.
ks_fuzz(gtw_captured_response_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_captured_response_fuzz.cpp
  LIBS gtw_proxy_web
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/gtw_captured_response_corpus)
