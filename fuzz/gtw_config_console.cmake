# The console answer parsers of the plug-in configuration programs.
ks_fuzz(gtw_config_console_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_config_console_fuzz.cpp
  LIBS gtw_config_engine)
