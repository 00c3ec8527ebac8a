# The form assistant of the login modules (over the module contract and the localised pages).
ks_library(gtw_form_assistant SOURCES ${CMAKE_CURRENT_LIST_DIR}/form_assistant.cpp
  PUBLIC_LIBS gtw_module_framework gtw_proxy_i18n gtw_session gtw_proxy_web gtw_locale
              gtw_encoders gtw_html gtw_http gtw_msg gtw_file gtw_install_dirs gtw_system)
ks_test(gtw_form_assistant_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/form_assistant_test.cpp
  LIBS gtw_form_assistant gtw_msg_init)
target_compile_definitions(gtw_form_assistant_test PRIVATE GTW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Submissions of headless Chromium and curl, captured by a listener thread.
ks_test(gtw_form_assistant_peer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/form_assistant_peer_test.cpp
  LIBS gtw_form_assistant gtw_msg_init INTEGRATION LABELS threads)
if(TARGET gtw_form_assistant_peer_test)
  target_compile_definitions(gtw_form_assistant_peer_test PRIVATE GTW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
