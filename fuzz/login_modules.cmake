# Replication strings to the session data of the login module libraries (loaded as the module
# manager loads them).
ks_fuzz(gtw_login_session_data_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_modules/session_data_fuzz.cpp LIBS ksgtw-proxy)
if(TARGET gtw_login_session_data_fuzz)
  add_dependencies(gtw_login_session_data_fuzz ksgtw-ba-module ksgtw-forms-module)
  target_compile_definitions(gtw_login_session_data_fuzz PRIVATE
    GTW_BA_MODULE="$<TARGET_FILE:ksgtw-ba-module>"
    GTW_FORMS_MODULE="$<TARGET_FILE:ksgtw-forms-module>")
endif()
# Identity-header values of requests through the identity-header module library.
ks_fuzz(gtw_identity_headers_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_modules/identity_headers_fuzz.cpp
  LIBS ksgtw-proxy ksauthnv2 ksira ksutil)
if(TARGET gtw_identity_headers_fuzz)
  add_dependencies(gtw_identity_headers_fuzz ksgtw-kq-headers-module)
  target_compile_definitions(gtw_identity_headers_fuzz PRIVATE
    GTW_KQ_HEADERS_MODULE="$<TARGET_FILE:ksgtw-kq-headers-module>")
endif()
# Authorization values, posted form bodies and passcodes through the Basic, forms and
# token-card module libraries.
ks_fuzz(gtw_login_requests_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_modules/login_requests_fuzz.cpp
  LIBS ksgtw-proxy ksauthnv2 ksira ksutil)
if(TARGET gtw_login_requests_fuzz)
  add_dependencies(gtw_login_requests_fuzz ksgtw-ba-module ksgtw-forms-module ksgtw-token-module)
  target_compile_definitions(gtw_login_requests_fuzz PRIVATE
    GTW_BA_MODULE="$<TARGET_FILE:ksgtw-ba-module>"
    GTW_FORMS_MODULE="$<TARGET_FILE:ksgtw-forms-module>"
    GTW_TOKEN_MODULE="$<TARGET_FILE:ksgtw-token-module>" GTW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
