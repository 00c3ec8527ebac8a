# The client of negotiate_logins.sh (run by the script with its servers, not on its own).
if(KS_BENCH AND NOT KS_UNIT_ONLY)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KS_BENCH_GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
  add_executable(negotiate_client ${CMAKE_CURRENT_LIST_DIR}/negotiate_client.cpp)
  target_link_libraries(negotiate_client PRIVATE PkgConfig::KS_BENCH_GSSAPI Threads::Threads)
endif()
