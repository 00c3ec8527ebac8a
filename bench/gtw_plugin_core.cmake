ks_bench(gtw_plugin_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_plugin_core_bench.cpp
  LIBS gtw_plugin_mt_core)
if(TARGET gtw_plugin_core_bench)
  target_compile_definitions(gtw_plugin_core_bench PRIVATE
    GTW_PLUGIN_PEER="$<TARGET_FILE:gtw_plugin_peer>")
  target_include_directories(gtw_plugin_core_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/plugin_peer)
  add_dependencies(gtw_plugin_core_bench gtw_plugin_peer)
endif()
