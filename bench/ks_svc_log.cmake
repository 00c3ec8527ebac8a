# Logging throughput: eight threads against one thread writing catalogue messages to one log file.
ks_bench(ks_svc_log_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_svc_log_bench.cpp LIBS kssvcutl)
