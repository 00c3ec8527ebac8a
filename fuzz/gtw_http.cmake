# Outside text through the plug-in side's HTTP and HTML helpers: request heads and chunks,
# Cookie and Set-Cookie values, URIs and form data, HTML documents, Authorization headers.
set(gtw_http_fuzz_dir ${CMAKE_CURRENT_LIST_DIR}/gtw_http)
ks_fuzz(gtw_http_request_fuzz SOURCES ${gtw_http_fuzz_dir}/request_fuzz.cpp LIBS gtw_http
  CORPUS ${gtw_http_fuzz_dir}/request_corpus)
ks_fuzz(gtw_http_cookie_fuzz SOURCES ${gtw_http_fuzz_dir}/cookie_fuzz.cpp LIBS gtw_http
  CORPUS ${gtw_http_fuzz_dir}/cookie_corpus)
ks_fuzz(gtw_http_uri_fuzz SOURCES ${gtw_http_fuzz_dir}/uri_fuzz.cpp LIBS gtw_http
  CORPUS ${gtw_http_fuzz_dir}/uri_corpus)
ks_fuzz(gtw_html_fuzz SOURCES ${gtw_http_fuzz_dir}/html_fuzz.cpp LIBS gtw_html
  CORPUS ${gtw_http_fuzz_dir}/html_corpus)
ks_fuzz(gtw_http_auth_fuzz SOURCES ${gtw_http_fuzz_dir}/auth_fuzz.cpp LIBS gtw_http
  CORPUS ${gtw_http_fuzz_dir}/auth_corpus)
