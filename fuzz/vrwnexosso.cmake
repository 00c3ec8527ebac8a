# The federated client's reading of token-service answers (envelopes, faults, token
# collections, token texts and expiries).
ks_fuzz(vrwnexosso_answer_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrwnexosso_answer_fuzz.cpp
  LIBS vrwnexosso)
