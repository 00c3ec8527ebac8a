# Session cookie values through the remote cache key's parser, and item sets, versions and
# depths from the session server through the change event and the session comparison.
ks_fuzz(vrweb_remote_cache_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_remote_cache/remote_cache_fuzz.cpp
  LIBS vrweb_session)
