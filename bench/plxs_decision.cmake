# Decisions through plxseas as the authorization runtime loads it, against the test decision
# point, beside wrk posting the same XACML envelope to that peer.
ks_bench(plxs_decision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plxs_decision_bench.cpp
  LIBS ksauthzn-shared vrwsoap-shared vrwebrte trvkit-shared)
if(TARGET plxs_decision_bench)
  target_compile_definitions(plxs_decision_bench PRIVATE PLXSEAS_MODULE="$<TARGET_FILE:plxseas>"
    KS_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
  add_dependencies(plxs_decision_bench plxseas)
endif()
