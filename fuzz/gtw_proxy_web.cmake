# The server-side request over outside input: raw request text and question items of a
# web-request question, through the raw-request view and every reader of the request.
ks_fuzz(gtw_proxy_web_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_proxy_web_fuzz.cpp
  LIBS gtw_proxy_web
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/gtw_proxy_web_corpus)
