# Outside input of the IIS integration: requests through the IIS request adapter, site files
# through the stand-in web server's reader, the site lister's command lines.
ks_fuzz(gtw_iis7_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/iis7/iis7_fuzz.cpp
  LIBS gtw_iis7_adapters gtw_iis_ls gtw_iis_config iis7_sites)
