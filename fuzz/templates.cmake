# The response templates: the language directory of an Accept-Language value, the macro value
# encodings and the management page file-name check.
ks_fuzz(templates_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates/templates_fuzz.cpp
  LIBS vxdaemon_templates)
