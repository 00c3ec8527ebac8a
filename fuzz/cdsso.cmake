# Single-sign-on token texts of every type, and the record decoders on raw BER.
ks_fuzz(cdsso_token_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdsso/cdsso_token_fuzz.cpp
  LIBS vrwebrte_cdsso CORPUS ${CMAKE_CURRENT_LIST_DIR}/cdsso/corpus)
