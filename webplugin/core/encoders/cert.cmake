# Certificate decoder (DER X.509 serial number and distinguished names) over the toolkit's.
ks_library(gtw_cert SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert.cpp PUBLIC_LIBS trvkit)
find_package(OpenSSL REQUIRED)
ks_test(gtw_cert_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cert_test.cpp LIBS gtw_cert OpenSSL::Crypto)
