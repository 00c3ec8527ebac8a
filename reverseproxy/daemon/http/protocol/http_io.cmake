# Reading and writing HTTP/1.x: the parser (with form bodies), the JSON reader, the writer and
# its framing rules, the snoop dumps and the transaction log's events.
set(_io ${CMAKE_CURRENT_LIST_DIR})
ks_library(vxdaemon_http_io
  SOURCES ${_io}/http_parser.cpp ${_io}/http_parser_post.cpp ${_io}/json_reader.cpp
    ${_io}/http_writer.cpp ${_io}/http_io_trace.cpp
    ${CMAKE_SOURCE_DIR}/reverseproxy/daemon/ras/snoop_trace.cpp
    ${CMAKE_SOURCE_DIR}/reverseproxy/daemon/ras/translog_request.cpp
  PUBLIC_LIBS vxdaemon_http_protocol vxdaemon_http_server vxdaemon_http_urls
    kstranslog vrweb_datastreams vrwebrte_core vrwebrte_msg vraudutl ksauthzn)

ks_test(vxdaemon_http_io_test
  SOURCES ${_io}/http_parser_test.cpp ${_io}/json_reader_test.cpp ${_io}/http_writer_test.cpp
  LIBS vxdaemon_http_io LABELS threads)
target_compile_definitions(vxdaemon_http_io_test PRIVATE
  VX_CAPTURES="${CMAKE_SOURCE_DIR}/fuzz/gtw_http/request_corpus")
ks_test(vxdaemon_http_peer_test SOURCES ${_io}/http_peer_test.cpp
  LIBS vxdaemon_http_io ks_test_process_util INTEGRATION LABELS threads)
