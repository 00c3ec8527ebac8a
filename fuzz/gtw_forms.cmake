# Login forms and localised pages over outside input: page choice by Accept-Language and
# Accept-Charset, login submissions, and the original POST kept across a login.
ks_fuzz(gtw_forms_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtw_forms_fuzz.cpp
  LIBS gtw_form_assistant gtw_proxy_i18n GTest::gtest
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/gtw_forms_corpus)
