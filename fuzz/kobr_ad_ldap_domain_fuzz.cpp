// Domain values, DN and dotted-name conversions and the base selector: no crash, and a parsed
// entry's DN and dotted name convert into each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kobr/ad_ldap/ad_ldap_domain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ad_domain_entry entry;
    if (ad_ldap_parse_domain_entry(text, &entry) == 0) {
        std::string dn;
        std::string dotted;
        if (!ad_ldap_dotted_to_dn(entry.dottedName, &dn) || !ad_ldap_dn_to_dotted(dn, &dotted) ||
            dotted != entry.dottedName) {
            std::abort();
        }
    }
    std::string upgraded = text;
    if (ad_ldap_upgrade_domain_value(&upgraded) && upgraded.size() != text.size()) {
        std::abort();
    }
    std::string selected;
    ad_ldap_selector_domain(text, "dc=a,dc=b", &selected);
    std::string relative;
    ad_ldap_relative_dnforks(text, "dc=a,dc=b", &relative);
    return 0;
}
