// The directory adapter's domain texts: domain values of the configuration ("a.b|h1|h2" or
// "dc=a,dc=b|h1"), the conversions between a domain's DN and its dotted name, the domain a
// search base selects, the SSL protocol list under the compliance mode, and the bind DN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kobr/ad_ldap/rspi_status.h"

inline constexpr size_t ADLDAP_MAX_VALUE = 2047;
inline constexpr size_t ADLDAP_MAX_HOST = 63;

struct ad_domain_entry {
    std::string dn;          // "dc=a,dc=b"
    std::string dottedName;  // "a.b"
    std::string hostList;    // "h1|h2", empty when none
};

// A label is not empty, has no blank at either end and holds none of . , = + < > # ; " \ nor
// control characters.
// "dc=a,dc=b" -> "a.b"; false unless every part is "dc=" and a label (blanks around parts
// ignored).
bool ad_ldap_dn_to_dotted(const std::string& dn, std::string* dotted);
// "a.b" -> "dc=a,dc=b"; false unless every item is a label and the DN fits in 2047 characters.
bool ad_ldap_dotted_to_dn(const std::string& dotted, std::string* dn);

// The value with the old separator ":" replaced by "|" when it holds no "|"; true only when
// that changed the value.
bool ad_ldap_upgrade_domain_value(std::string* value);

// Parses a domain value: 0; 36 for a dotted name that starts with "dc=" or a DN that is not
// made of "dc=" parts; 4 for a value over 2047 characters or a host over 63.
uint32_t ad_ldap_parse_domain_entry(const std::string& value, ad_domain_entry* entry);

// The dotted name of the domain a selector (a search base) names: the part after its first
// "@", a DN or a dotted name; without one, the root domain's. 0, 36 for a DN selector that is
// not made of "dc=" parts, or 61 when it falls back on a root domain that is not known.
uint32_t ad_ldap_selector_domain(const std::string& selector, const std::string& root_dn,
                                 std::string* dotted);

struct ad_ldap_ssl_flags {
    bool sslv3 = false;
    bool tls10 = false;
    bool tls11 = false;
    bool tls12 = false;
};

// "SSLV3,TLS10,TLS11,TLS12" for the flags that are on, in that order.
std::string ad_ldap_protocol_list(const ad_ldap_ssl_flags& flags);

// The protocol list and cipher specifications under the compliance mode (exact text): "none"
// all four flags, "fips" and "sp800-131-transition" without SSL 3, "sp800-131-strict" TLS 1.2
// alone without the general cipher specification, any other mode none of the three.
// has_protocols false means no list at all.
void ad_ldap_configure_protocols(const std::string& compliance, const ad_ldap_ssl_flags& flags,
                                 std::string* protocols, bool* has_protocols,
                                 std::string* cipher_specs, std::string* tls12_cipher_specs);

// The container below the root domain that "dnforks" names, relative to the root: 0 with
// *relative ("" when dropped), or 4 when the value holds no "dc=".
uint32_t ad_ldap_relative_dnforks(const std::string& dnforks, const std::string& root_dn,
                                  std::string* relative);

// "cn=<identity up to its @>,cn=users,cn=system,cn=<management domain>,cn=Kelvani KS Domains,"
// then the relative container and ",", then the root DN.
std::string ad_ldap_bind_dn(const std::string& identity, const std::string& management_domain,
                            const std::string& relative_dnforks, const std::string& root_dn);
