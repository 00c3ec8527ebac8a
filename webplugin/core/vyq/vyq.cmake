# Global sign-on resource credentials over the registry adapter or a pool of directory
# connections.
ks_library(gtw_vyq SOURCES ${CMAKE_CURRENT_LIST_DIR}/vyq.cpp
  PUBLIC_LIBS gtw_security vyqmgmt kobr ksira vrwebrte_core Threads::Threads)
# The fetch of the global sign-on library and the nothrow operator new are wrapped so the test
# can hold callers inside the library and make a pool start fail part-way.
ks_test(gtw_vyq_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vyq_test.cpp
  LIBS gtw_vyq ks_slapd_fixture LABELS threads)
target_link_options(gtw_vyq_test PRIVATE -Wl,--wrap=Vyq_getCredential
  -Wl,--wrap=_ZnwmRKSt9nothrow_t)
set_property(TEST gtw_vyq_test APPEND PROPERTY ENVIRONMENT "KS_TEST_REGISTRY=directory")
add_test(NAME gtw_vyq_adapter_test COMMAND gtw_vyq_test)
set_tests_properties(gtw_vyq_adapter_test PROPERTIES LABELS "unit;threads"
  ENVIRONMENT "KS_TEST_REGISTRY=adapter")
