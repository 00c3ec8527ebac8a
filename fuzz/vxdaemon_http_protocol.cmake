# The message model's text parsers: both cookie-header parsers, the cookie text form and the
# header value token iterator.
foreach(target cookie_header set_cookie cookie_text header_tokens)
  ks_fuzz(vxdaemon_${target}_fuzz
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_http_protocol/${target}_fuzz.cpp
    LIBS vxdaemon_http_protocol)
endforeach()
