# The BER layer: ASN.1 classes through loadObject and the reader primitives.
ks_fuzz(vrserutl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrserutl/vrserutl_fuzz.cpp
  LIBS vrserutl CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrserutl/corpus)
