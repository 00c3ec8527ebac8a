# The forms single sign-on page scan against libxml2's HTML parser over a 1 MB page.
find_package(LibXml2 QUIET)
if(LibXml2_FOUND)
  set(fsso_dir ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/fsso)
  ks_bench(gtw_fsso_scan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_fsso_scan_bench.cpp
    ${fsso_dir}/fsso_module.cpp ${fsso_dir}/fsso_session_data.cpp
    ${fsso_dir}/fsso_post_authzn_module.cpp ${fsso_dir}/fsso_response_module.cpp
    LIBS ksgtw-proxy ksauthzn ksutil LibXml2::LibXml2)
endif()
