# The session client's answer reader (envelopes, faults, the typed returns of every operation)
# and the import and check of external session identifiers (cookies).
ks_fuzz(vrdsess_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_answer_fuzz.cpp
  LIBS vrdsess_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrdsess_answer_corpus)
ks_fuzz(vrdsess_id_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrdsess_id_fuzz.cpp
  LIBS vrdsess_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrdsess_id_corpus)
