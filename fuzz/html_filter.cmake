# The HTML rewriting filters fed arbitrary bodies in arbitrary pieces, both variants; on the
# root junction with an empty URL map the output must equal the input.
ks_fuzz(vxdaemon_html_filter_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/html_filter/html_filter_fuzz.cpp
  LIBS vxdaemon_filters_html vxdaemon_jct_admin)
