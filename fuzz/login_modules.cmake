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
