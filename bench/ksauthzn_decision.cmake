ks_bench(ksauthzn_decision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksauthzn_decision_bench.cpp LIBS ksauthzn)
