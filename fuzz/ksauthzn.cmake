# The authorization layer's readers of outside input: PACs (request headers) and the policy file.
ks_fuzz(ksauthzn_pac_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksauthzn/pac_fuzz.cpp LIBS ksauthzn
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ksauthzn_pac_corpus)
ks_fuzz(ksauthzn_policy_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksauthzn/policy_fuzz.cpp LIBS ksauthzn
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ksauthzn_policy_corpus)
