# The URL map fed back-end URLs and client Host headers: urlmap_find_junction, the rewrite,
# remapURL, remapLocation and jct_map_url over a junction table of the test kind.
ks_fuzz(vxdaemon_urlmap_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/urlmap/urlmap_fuzz.cpp
  LIBS vxdaemon_filters_urlmap vxdaemon_jct_admin vxdaemon_authn_road)
