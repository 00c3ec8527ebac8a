# The reverse proxy's HTTP reading: requests, responses and header blocks, form bodies, JSON
# with path look-ups, requests against libhttp-parser (same head length and body end), and the
# same answers whatever the blocks the stream lends.
set(vx_http_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/vxdaemon_http)
ks_fuzz(vxdaemon_http_request_fuzz SOURCES ${vx_http_fuzz_dir}/request_fuzz.cpp
  LIBS vxdaemon_http_io)
ks_fuzz(vxdaemon_http_response_fuzz SOURCES ${vx_http_fuzz_dir}/response_fuzz.cpp
  LIBS vxdaemon_http_io)
ks_fuzz(vxdaemon_post_args_fuzz SOURCES ${vx_http_fuzz_dir}/post_args_fuzz.cpp
  LIBS vxdaemon_http_io)
ks_fuzz(vxdaemon_json_fuzz SOURCES ${vx_http_fuzz_dir}/json_fuzz.cpp LIBS vxdaemon_http_io)
ks_fuzz(vxdaemon_http_differential_fuzz SOURCES ${vx_http_fuzz_dir}/differential_fuzz.cpp
  LIBS vxdaemon_http_io http_parser)
ks_fuzz(vxdaemon_http_blocks_fuzz SOURCES ${vx_http_fuzz_dir}/blocks_fuzz.cpp
  LIBS vxdaemon_http_io)
