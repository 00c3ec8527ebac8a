# Readers of outside input in the per-request records: the ARM correlator header, the
# [portal-map] entries and the tag-value entries of a junction's object.
ks_fuzz(vxdaemon_arm_correlator_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_records/arm_correlator_fuzz.cpp LIBS vxdaemon_ras)
ks_fuzz(vxdaemon_portal_entry_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_records/portal_entry_fuzz.cpp LIBS vxdaemon_userinfo vxdaemon_junctions)
ks_fuzz(vxdaemon_tag_value_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_records/tag_value_fuzz.cpp LIBS vxdaemon_userinfo vxdaemon_junctions)
