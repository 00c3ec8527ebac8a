# The external-authentication glue over request data (arbitrary "http-request" pairs and
# external-interface attributes), and the token add-on's target host and key-name search over
# arbitrary URLs.
ks_fuzz(ksxauthn_converters_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksxauthn/converters_fuzz.cpp
  LIBS ksxauthnutils_core ksauthnv2)
ks_fuzz(ssomint_url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ksxauthn/url_fuzz.cpp LIBS ssomint_core)
