# The certificate-mapping add-on: the document writer over arbitrary certificate elements (its
# output always parses) and the registry-search parser over arbitrary rule results.
ks_fuzz(certmap_document_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap/document_fuzz.cpp
  LIBS certmapauthn_core)
ks_fuzz(certmap_search_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap/search_fuzz.cpp
  LIBS certmapauthn_core)
