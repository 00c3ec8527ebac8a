# Apache-style configuration files: the raw reader that expands includes, the line model with
# its directive registry, the writer that applies line edits, and the server model with its
# virtual-host records and the plug-in's own lines.
ks_library(gtw_apacheconfig
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_raw.cpp ${CMAKE_CURRENT_LIST_DIR}/config_parsed.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/vhost_config.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_model.cpp
  PUBLIC_LIBS gtw_config_file gtw_file gtw_security gtw_install_dirs gtw_msg gtw_buffers
              vrwebrte_core)
ks_test(gtw_apacheconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_raw_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_parsed_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_writer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_model_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/vhost_config_test.cpp
  LIBS gtw_apacheconfig)
# Against apache2ctl on a copy of the system's apache2 configuration.
ks_test(gtw_apacheconfig_debian_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/debian_config_test.cpp
  LIBS gtw_apacheconfig)
