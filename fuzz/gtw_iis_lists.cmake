# The IIS 5 and 6 configurator's list handling: the filter load order, and the script maps with
# the admin base's key list.
ks_fuzz(gtw_iis_filter_order_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iis_lists/filter_order_fuzz.cpp
  LIBS gtw_config_engine)
ks_fuzz(gtw_iis_script_maps_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iis_lists/script_maps_fuzz.cpp
  LIBS gtw_config_engine)
