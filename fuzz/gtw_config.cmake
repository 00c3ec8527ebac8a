# The stanza parser (sequential and indexed), the configuration manager's loads and dump, the
# configuration-file model and the command line's response files.
ks_fuzz(gtw_config_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_config_fuzz.cpp
  LIBS gtw_config_mgr gtw_config_file gtw_cmdline)
