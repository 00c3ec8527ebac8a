# Dynamic-URL matching of request texts against patterns, beside fnmatch.
ks_fuzz(gtw_dynurl_match_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_dynurl_match_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/dynurl/dynurl_match.cpp
  LIBS gtw_buffers vrwebrte_core)
