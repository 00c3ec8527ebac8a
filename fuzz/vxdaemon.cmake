# Readers of outside input in the reverse-proxy daemon: the configuration item tables over
# arbitrary stanza files, and the name/value records of configuration values.
ks_fuzz(vxdaemon_config_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/config_fuzz.cpp LIBS vxdaemon_init
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/config_corpus)
ks_fuzz(vxdaemon_nvlist_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/nvlist_fuzz.cpp LIBS vxdaemon_init
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vxdaemon/nvlist_corpus)
