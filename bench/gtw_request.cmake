# Whole web requests through the question handler (session by cookie, permitted, audit on) on
# 8 threads, against the bare access decisions that the same requests make.
ks_bench(gtw_request_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_request_bench.cpp
  LIBS ksgtw-proxy)
if(TARGET gtw_request_bench)
  add_dependencies(gtw_request_bench gtw-scripted-module ksgtw-unauth-module)
  target_compile_definitions(gtw_request_bench PRIVATE
    GTW_SCRIPTED_MODULE_DIR="$<TARGET_FILE_DIR:gtw-scripted-module>"
    GTW_UNAUTH_MODULE_DIR="$<TARGET_FILE_DIR:ksgtw-unauth-module>"
    GTW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(gtw_request_bench PRIVATE GTest::gtest)
endif()
