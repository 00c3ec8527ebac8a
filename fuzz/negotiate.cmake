# The NTLM and Negotiate modules' Authorization handling over outside input, the NTLM module
# over a scripted provider library.
if(KS_FUZZ)
  add_library(gtw_negotiate_fuzz_provider SHARED ${CMAKE_CURRENT_LIST_DIR}/negotiate/scripted_provider.cpp)
  target_include_directories(gtw_negotiate_fuzz_provider PRIVATE ${CMAKE_SOURCE_DIR})
endif()
ks_fuzz(gtw_negotiate_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/negotiate/gtw_negotiate_fuzz.cpp
  LIBS ksgtw-proxy ksauthnv2 ksutil GTest::gtest)
if(KS_FUZZ)
  add_dependencies(gtw_negotiate_fuzz ksgtw-ntlm-module ksgtw-spnego-module gtw_negotiate_fuzz_provider)
  target_compile_definitions(gtw_negotiate_fuzz PRIVATE
    GTW_NTLM_MODULE="$<TARGET_FILE:ksgtw-ntlm-module>"
    GTW_SPNEGO_MODULE="$<TARGET_FILE:ksgtw-spnego-module>"
    GTW_SCRIPTED_PROVIDER="$<TARGET_FILE:gtw_negotiate_fuzz_provider>")
endif()
