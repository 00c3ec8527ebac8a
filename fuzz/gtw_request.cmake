# Arbitrary bytes as a web-request question to the question handler of a configured
# authorization server (a protected and an unprotected host, the scripted module library).
ks_fuzz(gtw_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_request_fuzz.cpp
  LIBS ksgtw-proxy GTest::gtest)
if(TARGET gtw_request_fuzz)
  add_dependencies(gtw_request_fuzz gtw-scripted-module ksgtw-unauth-module)
  target_compile_definitions(gtw_request_fuzz PRIVATE
    GTW_SCRIPTED_MODULE_DIR="$<TARGET_FILE_DIR:gtw-scripted-module>"
    GTW_UNAUTH_MODULE_DIR="$<TARGET_FILE_DIR:ksgtw-unauth-module>"
    GTW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
