# The Apache configuration reader with its line model: arbitrary configuration text split into a
# main file and three included files of a private directory, read with every directive kept.
ks_fuzz(gtw_apacheconfig_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_apacheconfig_fuzz.cpp
  LIBS gtw_apacheconfig)
