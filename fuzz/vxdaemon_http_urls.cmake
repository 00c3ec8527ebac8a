# The daemon's URL and date readers of outside input: request targets (canonicalisation and
# decoding), the general decoder, HTTP dates and request lines.
foreach(target finduri uridecode http_date request_line)
  ks_fuzz(vxdaemon_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_http_urls/${target}_fuzz.cpp
    LIBS vxdaemon_http_urls)
endforeach()
