# The instance configuration program's template substitution (the routing and list templates).
ks_fuzz(vrwebcfg_template_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vrwebcfg_template_fuzz.cpp
  LIBS vrwebcfg_common)
