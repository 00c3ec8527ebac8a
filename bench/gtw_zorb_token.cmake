find_package(OpenSSL REQUIRED)
ks_bench(gtw_zorb_token_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_zorb_token_bench.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/zorb/zorb_cookie.cpp
  LIBS ksgtw-proxy zorbtoken ksauthzn OpenSSL::Crypto)
