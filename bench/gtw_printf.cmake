# The plug-in printf engine against glibc snprintf.
ks_bench(gtw_printf_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_printf_bench.cpp LIBS gtw_printf)
