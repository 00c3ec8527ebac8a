# Bearer-token decisions through vrwoautheas as the authorization runtime loads it, cached and
# uncached, against the test token service, beside wrk posting the same RST to that peer.
ks_bench(oauth_decision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth_decision_bench.cpp
  LIBS ksauthzn-shared vrwsoap-shared vrwebrte trvkit-shared)
if(TARGET oauth_decision_bench)
  target_compile_definitions(oauth_decision_bench PRIVATE
    VRWOAUTHEAS_MODULE="$<TARGET_FILE:vrwoautheas>" KS_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
  add_dependencies(oauth_decision_bench vrwoautheas)
endif()
