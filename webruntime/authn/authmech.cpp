/*
 * Looks up registry attributes of a user and appends them to a list as name/value pairs; smaller
 * helpers beside it extend and free identity records, parse a level argument, translate status
 * codes and find host and domain names. A tag lookup runs from the tag configuration, which is
 * kept for the process after its first successful load, through the choice between DN and user
 * name to a single registry fetch. Its failures stay registry numbers until
 * authmech_convert_ira_status maps them. Lists and records own strings from the malloc family, so
 * they must be released with the matching functions here.
 */
#include "webruntime/authn/authmech.h"

#include <ldap.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksira/ksira.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/settings.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/inet_check.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kNoMemory = 0x38CF0096;
constexpr uint32_t kBadArgument = 0x1321206E;
constexpr uint32_t kTodDenied = 0x132120CE;
constexpr uint32_t kUnknownFlag = 0x38CF0828;     // NTXWA2088E
constexpr uint32_t kFlagNeedsValue = 0x38CF0827;  // NTXWA2087E
constexpr uint32_t kFlagNotInteger = 0x38CF0829;  // NTXWA2089E
// A registry number, unlike the constants above: it goes out through registry_status, and the
// converter turns 90 into 0x1321206F.
constexpr uint32_t kRegistryNoMemory = 90;

// The tag configuration: tag name and registry attribute name, in stanza order.
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t* g_lock = nullptr;
// Set after g_tags has been assigned, and only when the load succeeded, so a failed load is tried
// again by the next call.
bool g_loaded = false;
std::vector<std::pair<std::string, std::string>>* g_tags = nullptr;

void make_lock() {
    g_lock = new pthread_mutex_t;
    pthread_mutex_init(g_lock, nullptr);
}

// Reads the stanza into g_tags. False means that the path or the load failed and g_tags is
// untouched; a load without entries succeeds with an empty list, which makes every later lookup
// return early.
bool load_tags() {
    char* path = ks_get_path("\\etc\\ks.conf");
    if (path == nullptr) {
        return false;
    }
    config_stanza_entries record{};
    config_item item{CONFIG_ITEM_STANZA, "ldap-ext-cred-tags-41", nullptr, &record, 1, 1};
    bool ok = config_item_load(path, &item, 1);
    free(path);
    if (!ok) {
        return false;
    }
    auto* tags = new std::vector<std::pair<std::string, std::string>>;
    // The entries run up to, but not including, end. The names and values are separate allocations
    // handed over to this function, so each is copied and freed here, and the array itself after
    // the loop.
    for (config_stanza_entry* e = record.entries; e != nullptr && e < record.end; ++e) {
        tags->emplace_back(e->name, e->value);
        free(e->name);
        free(e->value);
    }
    free(record.entries);
    g_tags = tags;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) {
        // tolower is undefined for negative values, so bytes above 127 have to pass through
        // unsigned char first.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// True when the identity parses as a DN at or below the directory's suffix (any DN when the
// registry has none); other identities are user names.
bool is_registry_dn(const char* identity) {
    // Without "=" the text can't be a DN, which spares plain user names the parse.
    if (strchr(identity, '=') == nullptr) {
        return false;
    }
    char* norm = nullptr;
    // Brings the DN into one notation so that it can be compared as text with the suffix,
    // normalized the same way. Text that doesn't parse, or comes out empty, counts as a user name.
    if (ldap_dn_normalize(identity, LDAP_DN_FORMAT_LDAPV3, &norm, LDAP_DN_FORMAT_LDAPV3) !=
            LDAP_SUCCESS ||
        norm == nullptr || *norm == '\0') {
        ldap_memfree(norm);
        return false;
    }
    std::string dn = lower(norm);
    ldap_memfree(norm);
    std::string suffix;
    std::string type;
    if (!ks_settings_get("ksira", "type", &type) || lower(type) != "ldap" ||
        !ks_settings_get("ksira", "ldap-suffix", &suffix) || suffix.empty()) {
        return true;
    }
    char* snorm = nullptr;
    if (ldap_dn_normalize(suffix.c_str(), LDAP_DN_FORMAT_LDAPV3, &snorm, LDAP_DN_FORMAT_LDAPV3) !=
            LDAP_SUCCESS ||
        snorm == nullptr) {
        ldap_memfree(snorm);
        return false;
    }
    std::string s = lower(snorm);
    ldap_memfree(snorm);
    // The comma test keeps the match on a whole component. With the suffix "dc=example,dc=com",
    // "cn=a,dc=example,dc=com" is accepted, but "xdc=example,dc=com" is not, although it ends in
    // the same text. The size test comes first, so the index can't fall below zero.
    return dn == s || (dn.size() > s.size() && dn.compare(dn.size() - s.size(), s.size(), s) == 0 &&
                       dn[dn.size() - s.size() - 1] == ',');
}

char* canonical_name() {
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        return nullptr;
    }
    // gethostname may leave a truncated name without its terminating zero.
    host[sizeof host - 1] = '\0';
    const char* ifaces = cdsso_get_network_interfaces();
    // A configured interface takes precedence; the host name is used only when that is null or
    // empty.
    const char* name = ifaces != nullptr && *ifaces != '\0' ? ifaces : host;
    char* canon = nullptr;
    uint32_t st = 0;
    vrwinet_gethostbyname2(name, &canon, nullptr, nullptr, &st);
    if (st != 0) {
        free(canon);
        return nullptr;
    }
    return canon;
}

}  // namespace

extern "C" {

void authmech_append_extcred_tags(const char* identity, authmech_tagvalue_list* list,
                                  uint32_t* registry_status) {
    *registry_status = 0;
    pthread_once(&g_once, make_lock);
    if (!g_loaded) {
        pthread_mutex_lock(g_lock);
        if (!g_loaded) {
            if (!load_tags()) {
                pthread_mutex_unlock(g_lock);
                *registry_status = kRegistryNoMemory;
                return;
            }
            g_loaded = true;
        }
        pthread_mutex_unlock(g_lock);
    }
    const auto& tags = *g_tags;
    // Nothing to look up or nowhere to put it: the list stays as it is and the status is 0.
    if (tags.empty() || identity == nullptr || list == nullptr) {
        return;
    }
    // A nonzero answer also ends the call with status 0 and no pairs; authmech_check_tod_access
    // grants access on the same condition.
    if (ira_enabled() != 0) {
        return;
    }
    char* fetched = nullptr;
    // Points to the caller's identity or to the fetched string, so fetched can be freed only after
    // the attribute query.
    const char* dn = identity;
    if (!is_registry_dn(identity)) {
        if (uint32_t st = ira_get_dn_utf8(0, identity, &fetched); st != 0) {
            *registry_status = st;
            return;
        }
        dn = fetched;
    }
    std::vector<const char*> names;
    for (const auto& t : tags) {
        names.push_back(t.second.c_str());
    }
    // The null pointer ends the array for the query, which fetches the attributes of all tags at
    // once. The other pointers lead into g_tags.
    names.push_back(nullptr);
    ira_entry* entry = nullptr;
    uint32_t st = ira_get_user_attrs(dn, names.data(), &entry);
    free(fetched);
    if (st != 0) {
        *registry_status = st;
        return;
    }
    auto* pairs = static_cast<kqauthn_ident_pair_t*>(
        realloc(list->attrs, (list->count + tags.size()) * sizeof(kqauthn_ident_pair_t)));
    if (pairs == nullptr) {
        ira_free_entry2(entry);
        *registry_status = kRegistryNoMemory;
        return;
    }
    list->attrs = pairs;
    for (const auto& [tag, attr] : tags) {
        std::string value;
        const char* const* values = ira_get_attr_values(entry, attr.c_str());
        // A missing attribute, or one whose first value is empty, still gives a pair, with the
        // text NOT_FOUND. Several values are joined, so "a" and "b" become "a::b".
        if (values == nullptr || values[0] == nullptr || values[0][0] == '\0') {
            value = "NOT_FOUND";
        } else {
            for (size_t i = 0; values[i] != nullptr; ++i) {
                value += (i > 0 ? "::" : "");
                value += values[i];
            }
        }
        kqauthn_ident_pair_t& p = list->attrs[list->count];
        p.name = strdup(("tagvalue_" + tag).c_str());
        p.value = strdup(value.c_str());
        // The count has not been raised yet, so the half-made pair stays outside the list and is
        // freed here. Pairs added before remain, and the break still leads to the release of the
        // entry.
        if (p.name == nullptr || p.value == nullptr) {
            free(p.name);
            free(p.value);
            *registry_status = kRegistryNoMemory;
            break;
        }
        ++list->count;
    }
    ira_free_entry2(entry);
}

uint32_t authmech_add_extcred_tags(const char* identity, authmech_tagvalue_list** list,
                                   uint32_t* status) {
    // Zeroed memory gives a count of 0 and a null array, which realloc treats as a first
    // allocation.
    auto* l = static_cast<authmech_tagvalue_list*>(calloc(1, sizeof(authmech_tagvalue_list)));
    if (l == nullptr) {
        *status = authmech_convert_ira_status(kRegistryNoMemory);
        return *status;
    }
    uint32_t reg = 0;
    // The list goes to the caller even when the lookup fails, empty or partly filled, and has to
    // be freed in that case too. Only a failed calloc leaves *list unwritten.
    authmech_append_extcred_tags(identity, l, &reg);
    *list = l;
    *status = authmech_convert_ira_status(reg);
    return *status;
}

void authmech_tagvalue_list_free(authmech_tagvalue_list* list) {
    if (list == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        free(list->attrs[i].name);
        free(list->attrs[i].value);
    }
    free(list->attrs);
    free(list);
}

// Several registry numbers share one result, so the original can't be recovered from it. Zero
// stays zero, and a number not listed becomes 0x13212064.
uint32_t authmech_convert_ira_status(uint32_t s) {
    switch (s) {
        case 0:
            return 0;
        case 48: case 49: case 50: case 234:
            return 0x132120C8;
        case 81:
            return 0x13212077;
        case 86: case 120: case 209: case 211:
            return 0x132120C9;
        case 88:
            return 0x13212070;
        case 90: case 99:
            return 0x1321206F;
        case 92: case 224:
            return 0x13212076;
        case 178: case 210: case 214:
            return 0x132120CA;
        case 222:
            return 0x132120CD;
        case 223:
            return 0x132120CC;
        case 225:
            return 0x1321212D;
        case 228:
            return 0x1321212E;
        case 229:
            return 0x13212130;
        case 230:
            return 0x13212131;
        case 231:
            return 0x1321212F;
        case 232:
            return 0x13212132;
        case 239:
            return 0x13212135;
        default:
            return 0x13212064;
    }
}

void add_extended_attribute(kqauthn_ident_info_t* record, const char* name, const char* value,
                            uint32_t* status) {
    *status = 0;
    // A null argument is skipped without an error: the status is 0 and nothing is added.
    if (record == nullptr || name == nullptr || value == nullptr) {
        return;
    }
    auto* pairs = static_cast<kqauthn_ident_pair_t*>(
        realloc(record->attrs, (static_cast<size_t>(record->count) + 1) * sizeof(kqauthn_ident_pair_t)));
    if (pairs == nullptr) {
        *status = 0x1321206F;
        return;
    }
    // Stored before the strings are copied, because realloc may have moved the block and the old
    // pointer would then be stale. A failed copy leaves one unused slot beyond the count.
    record->attrs = pairs;
    char* n = strdup(name);
    char* v = strdup(value);
    if (n == nullptr || v == nullptr) {
        free(n);
        free(v);
        *status = kNoMemory;
        return;
    }
    record->attrs[record->count].name = n;
    record->attrs[record->count].value = v;
    ++record->count;
}

void authmech_ident_cleanup(ks_pam_handle_t*, void* data, int) {
    auto* r = static_cast<kqauthn_ident_info_t*>(data);
    if (r == nullptr) {
        return;
    }
    // Only kinds up to 2 own identity; for the others the pointer is left alone.
    if (r->kind <= 2) {
        free(r->identity);
    }
    free(r->text2);
    free(r->text3);
    for (int32_t i = 0; i < r->count && r->attrs != nullptr; ++i) {
        free(r->attrs[i].name);
        free(r->attrs[i].value);
    }
    free(r->attrs);
    free(r);
}

// Arguments come as flag and value pairs, and the last -l wins. An error drops the level found so
// far but does not end the scan: "-x 1 -l 2" returns "2" with the status still kBadArgument, so
// callers must check both. No arguments give null with status 0. The result points into argv and
// must not be freed.
char* authmech_parse_level(int argc, const char* const* argv, uint32_t* status) {
    *status = 0;
    const char* level = nullptr;
    const char* last = nullptr;
    for (int i = 0; i < argc; i += 2) {
        last = argv[i];
        if (strcmp(argv[i], "-l") != 0) {
            VRW_LOG(VRW_SVC_WWA, 0, VRW_SVC_ERROR, kUnknownFlag, "%s", argv[i]);
            *status = kBadArgument;
            level = nullptr;
            continue;
        }
        if (i + 1 >= argc) {
            VRW_LOG(VRW_SVC_WWA, 0, VRW_SVC_ERROR, kFlagNeedsValue, "%s", "-l");
            *status = kBadArgument;
            level = nullptr;
            continue;
        }
        level = argv[i + 1];
        last = level;
    }
    if (level == nullptr) {
        return nullptr;
    }
    // Accepts digits only and at least one, so "", "-5" and "2a" are refused.
    if (*level != '\0' && strspn(level, "0123456789") == strlen(level)) {
        return const_cast<char*>(level);
    }
    VRW_LOG(VRW_SVC_WWA, 0, VRW_SVC_ERROR, kFlagNotInteger, "%s", last);
    *status = kBadArgument;
    return nullptr;
}

uint32_t authmech_check_tod_access(const char* user) {
    if (ira_enabled() != 0) {
        return 0;
    }
    // Only the answer 1 grants access; any other value is a denial.
    return ira_policy_check_tod(user) == 1 ? 0 : kTodDenied;
}

void translate_token_error(uint32_t token_status, const char* description, uint32_t* status) {
    // Used for each number without a case below, 0 included, so a call makes sense only for a
    // token that has failed.
    uint32_t s = 0x38CF07BD;
    switch (token_status) {
        case 4: case 5: case 6:
            s = 0x38CF07B8;
            break;
        case 7: case 8: case 9:
            s = 0x38CF07B7;
            break;
        case 12:
            s = 0x38CF07C5;
            break;
        default:
            break;
    }
    *status = s;
    VRW_LOG(VRW_SVC_WWA, 11, VRW_SVC_WARNING, s, "%s", description != nullptr ? description : "");
}

char* cdsso_get_machine_name(void) { return canonical_name(); }

char* cdsso_get_domain_name(void) {
    char* canon = canonical_name();
    if (canon == nullptr) {
        return nullptr;
    }
    const char* dot = strchr(canon, '.');
    char* domain = dot != nullptr ? strdup(dot) : nullptr;
    free(canon);
    return domain;
}

void domain_search(const char* host, const char** found) {
    if (host == nullptr || found == nullptr) {
        return;
    }
    *found = nullptr;
    // Tries the parent domains from the longest to the shortest, not the host itself:
    // "a.b.example.com" leads to "b.example.com", "example.com" and "com". The first one in the
    // keytab wins. The result points into host and is valid only as long as that string.
    for (const char* dot = strchr(host, '.'); dot != nullptr; dot = strchr(dot + 1, '.')) {
        if (cdsso_keytab_search(dot + 1) == 0) {
            *found = dot + 1;
            return;
        }
    }
}
}
