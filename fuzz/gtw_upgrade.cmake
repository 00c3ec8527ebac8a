# The configuration upgrade of kswebgtw.conf: the manager, the template merge and every release
# handler over an arbitrary file and template.
ks_fuzz(gtw_upgrade_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_upgrade_fuzz.cpp
  LIBS gtw_upgrade)
