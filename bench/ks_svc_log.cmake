# Logging throughput: eight threads against one thread writing catalogue messages to one log file.
set(ks_svc_bench_cats ${CMAKE_CURRENT_BINARY_DIR}/ks_svc_log_cat)
nqs_add_catalogue(ks_svc_log_bench_cat NAME ksbnc LANG C
                  SOURCE ${CMAKE_CURRENT_LIST_DIR}/ks_svc_log_bench.msg DIR ${ks_svc_bench_cats})
ks_bench(ks_svc_log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_svc_log_bench.cpp LIBS kssvcutl)
if(TARGET ks_svc_log_bench)
  add_dependencies(ks_svc_log_bench ks_svc_log_bench_cat)
  target_compile_definitions(ks_svc_log_bench PRIVATE KS_SVC_BENCH_CATS="${ks_svc_bench_cats}")
endif()
