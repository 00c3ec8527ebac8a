# The OAuth service: the request-data loader over the Authorization header, the request URI's
# query string and a framed form body, and its decoder.
ks_fuzz(oauth_data_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth/oauth_data_fuzz.cpp
  LIBS vrwoautheas_core)
# The token service's answer reader over arbitrary text.
ks_fuzz(oauth_rstr_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth/oauth_rstr_fuzz.cpp
  LIBS vrwoautheas_core)
