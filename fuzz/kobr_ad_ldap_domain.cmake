# The directory adapter's domain texts: domain values, DN and dotted-name conversions and the
# base selector over arbitrary text.
ks_fuzz(kobr_ad_ldap_domain_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kobr_ad_ldap_domain_fuzz.cpp
  LIBS kobr_ad_ldap)
