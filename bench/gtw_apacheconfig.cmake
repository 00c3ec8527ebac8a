# The Apache configuration model over a copy of the system's apache2 configuration with 1,000
# sites added, against apache2ctl -t -D DUMP_INCLUDES on the same tree.
ks_bench(gtw_apacheconfig_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_apacheconfig_bench.cpp
  LIBS gtw_apacheconfig)
