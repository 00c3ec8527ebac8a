# The built-in mechanisms' parsers of outside input: user session identifiers, EAI header
# values, trigger patterns and challenge rules (and the sections the other mechanisms add).
ks_fuzz(vxdaemon_authn_mechanisms_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/authn_mechanisms_fuzz.cpp
    ${CMAKE_CURRENT_LIST_DIR}/authn_mechanisms_sso.cpp
  LIBS vrwebrte_cdsso vxdaemon_authn_eai vxdaemon_authn_usersess vxdaemon_credscache vxdaemon_authn_road
    vxdaemon_authn_ecsso vxdaemon_authn_zorb zorbtoken
    vxdaemon_authn_spnego ksauthnv2)
