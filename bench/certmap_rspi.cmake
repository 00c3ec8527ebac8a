# The directory adapter's user search (rspi_search_for_user, 8 threads over 16 pooled
# connections) beside the same searches made directly with libldap over 16 bound connections,
# both against one slapd.
find_library(KS_BENCH_LIBLDAP NAMES ldap)
if(KS_BENCH_LIBLDAP AND TARGET certmap_ldap)
  ks_bench(certmap_rspi_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap_rspi_bench.cpp
    LIBS certmap_ldap ks_slapd_fixture ${KS_BENCH_LIBLDAP})
  if(TARGET certmap_rspi_bench)
    target_compile_definitions(certmap_rspi_bench PRIVATE
      KS_BENCH_LDAP_HOME="${CMAKE_BINARY_DIR}/xrmldap")
    add_dependencies(certmap_rspi_bench xrmldap)
  endif()
endif()
