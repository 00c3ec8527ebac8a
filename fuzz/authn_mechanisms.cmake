# The built-in mechanisms' parsers of outside input: user session identifiers, EAI header
# values, trigger patterns and challenge rules (and the sections the other mechanisms add).
ks_fuzz(vxdaemon_authn_mechanisms_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/authn_mechanisms_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/authn_mechanisms_sso.cpp
  LIBS vxdaemon_authn_eai vxdaemon_authn_usersess vxdaemon_credscache vxdaemon_authn_road
    vxdaemon_authn_ecsso vxdaemon_authn_zorb zorbtoken
    vxdaemon_authn_spnego ksauthnv2)
# Until pending/ drops its single-sign-on stand-ins, which vxdaemon_authn_ecsso replaces.
if(TARGET vxdaemon_authn_mechanisms_fuzz)
  target_link_options(vxdaemon_authn_mechanisms_fuzz PRIVATE -Wl,--allow-multiple-definition)
endif()
