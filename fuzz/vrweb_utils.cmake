# Readers of outside input among the reverse proxy's utilities: configuration files (the
# stanza-file properties and the duplicate-stanza repair), MIME patterns from the
# configuration, and request paths through the alias check.
ks_fuzz(vrweb_stanza_properties_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/stanza_properties_fuzz.cpp LIBS vrweb_cfgfile
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/stanza_corpus)
ks_fuzz(vrweb_mimetable_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/mimetable_fuzz.cpp LIBS vrweb_datastructures
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/mimetable_corpus)
ks_fuzz(vrweb_tildewall_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/tildewall_fuzz.cpp LIBS vrweb_datastructures
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/vrweb_utils/tildewall_corpus)
