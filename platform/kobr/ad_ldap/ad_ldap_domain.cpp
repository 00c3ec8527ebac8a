/*
 * Converts domain names between the DN form "dc=a,dc=b" and the dotted form "a.b", and derives
 * host lists, protocol lists and bind DNs from configuration values. An old domain value has to
 * pass through the separator upgrade before it is parsed, because the parser splits only at "|".
 * The parser then hands the name to one of the two converters, which share the same label check.
 * The relative DN computed from dnforks is made to fit the bind DN builder, which adds the commas
 * itself. The functions keep no state between calls and return their results through pointers or
 * by value.
 */
#include "platform/kobr/ad_ldap/ad_ldap_domain.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/kobr/ad_ldap/rspi_status.h"

namespace {

// Keeps empty parts: "a||b" gives three parts, a trailing separator gives a last empty one, and
// empty text gives a single empty part. The converters rely on this to refuse names such as "a..b"
// or "a.b.".
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos
                                                                    : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// A domain label: not empty, no blank at either end, and none of the characters that separate
// or escape DN parts or dotted names, nor control characters.
bool valid_label(const std::string& label) {
    if (label.empty() || label.front() == ' ' || label.back() == ' ') {
        return false;
    }
    for (char c : label) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as below
        // 0x20, and names in UTF-8 would be refused.
        unsigned char ch = static_cast<unsigned char>(c);
        if (ch < 0x20 || ch == 0x7f || std::strchr(".,=+<>#;\"\\", c) != nullptr) {
            return false;
        }
    }
    return true;
}

bool starts_with_dc(const std::string& text) {
    return text.size() >= 3 && strncasecmp(text.c_str(), "dc=", 3) == 0;
}

}  // namespace

// Accepts only "dc=" parts, in either case and with blanks around them: "DC=a, dc=b" gives "a.b",
// while "ou=x,dc=a" and empty text fail. *dotted is written only on success.
bool ad_ldap_dn_to_dotted(const std::string& dn, std::string* dotted) {
    if (dn.size() > ADLDAP_MAX_VALUE) {
        return false;
    }
    std::string out;
    for (const std::string& raw : split(dn, ',')) {
        std::string part = trimmed(raw);
        if (!starts_with_dc(part)) {
            return false;
        }
        std::string label = trimmed(part.substr(3));
        if (!valid_label(label)) {
            return false;
        }
        out += (out.empty() ? "" : ".") + label;
    }
    *dotted = out;
    return true;
}

bool ad_ldap_dotted_to_dn(const std::string& dotted, std::string* dn) {
    if (dotted.size() > ADLDAP_MAX_VALUE) {
        return false;
    }
    std::string out;
    // Labels are not trimmed here, so "a. b" is refused because of the blank.
    for (const std::string& label : split(dotted, '.')) {
        if (!valid_label(label)) {
            return false;
        }
        out += (out.empty() ? "dc=" : ",dc=") + label;
    }
    // Each label grows by "dc=", so "a.b" with 3 characters becomes "dc=a,dc=b" with 9. An input
    // within the limit can therefore exceed it after conversion.
    if (out.size() > ADLDAP_MAX_VALUE) {
        return false;
    }
    *dn = out;
    return true;
}

// Returns true only when the value was changed, for example "a.b:h1:h2" to "a.b|h1|h2". A value
// that already has "|" stays untouched, because a ":" in it can belong to an IPv6 address.
bool ad_ldap_upgrade_domain_value(std::string* value) {
    if (value->empty() || value->find('|') != std::string::npos ||
        value->find(':') == std::string::npos) {
        return false;
    }
    for (char& c : *value) {
        if (c == ':') {
            c = '|';
        }
    }
    return true;
}

uint32_t ad_ldap_parse_domain_entry(const std::string& value, ad_domain_entry* entry) {
    if (value.size() > ADLDAP_MAX_VALUE) {
        ADLDAP_TRACE(1, "domain value over %zu characters", ADLDAP_MAX_VALUE);
        return RSPI_INVALID_CONFIG;
    }
    // Without a "|", bar is npos: substr then takes the whole value as the domain, and the host
    // list stays empty, which is allowed.
    size_t bar = value.find('|');
    std::string domain = trimmed(value.substr(0, bar));
    std::string hosts = bar == std::string::npos ? "" : value.substr(bar + 1);
    for (const std::string& host : split(hosts, '|')) {
        if (host.size() > ADLDAP_MAX_HOST) {
            ADLDAP_TRACE(1, "host name over %zu characters in %s", ADLDAP_MAX_HOST,
                         value.c_str());
            return RSPI_INVALID_CONFIG;
        }
    }
    ad_domain_entry parsed;
    parsed.hostList = hosts;
    bool ok;
    // A dot decides the form. "dc=a,dc=b" has none and is read as a DN, so a name of one label
    // must be written "dc=a"; a bare "a" is refused.
    if (domain.find('.') == std::string::npos) {
        parsed.dn = domain;
        ok = ad_ldap_dn_to_dotted(domain, &parsed.dottedName);
    } else {
        parsed.dottedName = domain;
        // "dc=x.a.b" mixes both forms and is refused.
        ok = !starts_with_dc(domain) && ad_ldap_dotted_to_dn(domain, &parsed.dn);
    }
    if (!ok) {
        ADLDAP_TRACE(1, "Invalid AD domain format for %s", domain.c_str());
        return RSPI_INVALID_DOMAIN_FORMAT;
    }
    *entry = parsed;
    return RSPI_SUCCESS;
}

uint32_t ad_ldap_selector_domain(const std::string& selector, const std::string& root_dn,
                                 std::string* dotted) {
    size_t at = selector.find('@');
    std::string wanted = at == std::string::npos ? "" : selector.substr(at + 1);
    if (wanted.empty()) {
        if (root_dn.empty()) {
            ADLDAP_TRACE(1, "The primaryDC of the rspi_handle is NULL.  Handle could be corrupted");
            return RSPI_HANDLE_CORRUPT;
        }
        wanted = root_dn;
    }
    if (wanted.find('=') == std::string::npos) {
        *dotted = wanted;
        return RSPI_SUCCESS;
    }
    return ad_ldap_dn_to_dotted(wanted, dotted) ? RSPI_SUCCESS : RSPI_INVALID_DOMAIN_FORMAT;
}

// The order is fixed from oldest to newest: with tls10 and tls12 set the result is "TLS10,TLS12".
// No flag set gives an empty list.
std::string ad_ldap_protocol_list(const ad_ldap_ssl_flags& flags) {
    std::string list;
    const std::pair<bool, const char*> names[] = {
        {flags.sslv3, "SSLV3"}, {flags.tls10, "TLS10"}, {flags.tls11, "TLS11"},
        {flags.tls12, "TLS12"}};
    for (const auto& [on, name] : names) {
        if (on) {
            list += (list.empty() ? "" : ",") + std::string(name);
        }
    }
    return list;
}

void ad_ldap_configure_protocols(const std::string& compliance, const ad_ldap_ssl_flags& flags,
                                 std::string* protocols, bool* has_protocols,
                                 std::string* cipher_specs, std::string* tls12_cipher_specs) {
    *has_protocols = true;
    // Only "none" takes the flags as they are. The fips and transition modes drop SSLV3, and
    // strict ignores the flags and leaves the TLS 1.2 cipher specs alone. Any other text, the
    // empty one included, means no protocol list and clears both cipher settings.
    if (compliance == "none") {
        *protocols = ad_ldap_protocol_list(flags);
    } else if (compliance == "fips" || compliance == "sp800-131-transition") {
        ad_ldap_ssl_flags without_ssl3 = flags;
        without_ssl3.sslv3 = false;
        *protocols = ad_ldap_protocol_list(without_ssl3);
    } else if (compliance == "sp800-131-strict") {
        *protocols = "TLS12";
        cipher_specs->clear();
    } else {
        protocols->clear();
        *has_protocols = false;
        cipher_specs->clear();
        tls12_cipher_specs->clear();
    }
}

uint32_t ad_ldap_relative_dnforks(const std::string& dnforks, const std::string& root_dn,
                                  std::string* relative) {
    // Clearing first means that a failure, or a dnforks outside the root, leaves an empty result
    // and not an old one.
    relative->clear();
    if (dnforks.empty() || strcasecmp(dnforks.c_str(), root_dn.c_str()) == 0) {
        return RSPI_SUCCESS;
    }
    size_t at = std::string::npos;
    // Writing the bound as i + 3 avoids the unsigned wrap that size() - 3 would have for text
    // shorter than three characters.
    for (size_t i = 0; i + 3 <= dnforks.size(); ++i) {
        if (strncasecmp(dnforks.c_str() + i, "dc=", 3) == 0) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) {
        ADLDAP_TRACE(1, "DC= is required in for DNforKS %s!", dnforks.c_str());
        return RSPI_INVALID_CONFIG;
    }
    // Everything from the first "dc=" on must equal the root DN, ignoring case. Another root, or
    // nothing before the "dc=", succeeds with an empty result.
    if (at == 0 || strcasecmp(dnforks.c_str() + at, root_dn.c_str()) != 0) {
        return RSPI_SUCCESS;
    }
    std::string before = dnforks.substr(0, at);
    // "ou=x,dc=a,dc=b" leaves "ou=x,"; the comma must go because the bind DN builder appends its
    // own.
    while (!before.empty() && (before.back() == ',' || before.back() == ' ')) {
        before.pop_back();
    }
    *relative = before;
    return RSPI_SUCCESS;
}

std::string ad_ldap_bind_dn(const std::string& identity, const std::string& management_domain,
                            const std::string& relative_dnforks, const std::string& root_dn) {
    // find returns npos for an identity without "@", and substr then keeps all of it.
    std::string dn = "cn=" + identity.substr(0, identity.find('@')) +
                     ",cn=users,cn=system,cn=" + management_domain + ",cn=Kelvani KS Domains,";
    if (!relative_dnforks.empty()) {
        dn += relative_dnforks + ",";
    }
    return dn + root_dn;
}
