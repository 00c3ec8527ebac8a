# Request data for the policy's rules: query strings and form bodies into container texts.
ks_fuzz(gtw_rules_adi_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_rules_adi_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/webplugin/proxy/module/modules/boolean-rules/rules_adi.cpp
  LIBS gtw_http vrwsoap)
