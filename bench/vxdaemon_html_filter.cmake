# HTML rewriting of a 1 MB page with 2,000 links over 200 servers against nginx's sub_filter.
ks_bench(vxdaemon_html_filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_html_filter_bench.cpp
  LIBS vxdaemon_filters_html vxdaemon_jct_admin)
