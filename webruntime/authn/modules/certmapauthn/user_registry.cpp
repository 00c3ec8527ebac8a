// Registry searches of rule results.
#include "webruntime/authn/modules/certmapauthn/user_registry.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/ksira/ksira.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Turns a rule result into a user identity by a registry search. Both registries start with
// parseSearchString, which splits the text by its quotes and its "!" and lets FilterParser check
// the filter, so a filter that does not parse reaches neither directory. The LDAP registry then
// reads the identity from the single matching entry; the Active Directory registry takes the name
// its adapter finds. The latter needs a successful initialize first, which loads the bind data
// through loadConfig and opens the handle that its searches share.
constexpr char kPrefix[] = "userreg base=";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

// RFC 4515 filter syntax, one parenthesised filter at p; false when it does not parse.
class FilterParser {
  public:
    explicit FilterParser(const std::string& text) : m_s(text) {}
    // The filter has to use up the whole text, so "(uid=a)(uid=b)" and "(uid=a))" fail although
    // each begins with a valid filter.
    bool parse() { return filter(0) && m_p == m_s.size(); }

  private:
    bool filter(int depth) {
        // The depth limit bounds the recursion, so a deeply nested text can't exhaust the stack.
        if (depth > 32 || !eat('(')) {
            return false;
        }
        bool ok = false;
        if (eat('&') || eat('|')) {
            // "&" and "|" need at least one operand, so "(&)" is refused; the loop takes further
            // ones as long as a parenthesis opens.
            ok = filter(depth + 1);
            while (ok && peek() == '(') {
                ok = filter(depth + 1);
            }
        } else if (eat('!')) {
            ok = filter(depth + 1);
        } else {
            ok = item();
        }
        return ok && eat(')');
    }
    // attr [":dn"] [":" rule] filtertype value, or ":" forms of the extensible match.
    bool item() {
        size_t start = m_p;
        while (m_p < m_s.size() &&
               (std::isalnum(static_cast<unsigned char>(m_s[m_p])) || m_s[m_p] == '-' ||
                m_s[m_p] == '.' || m_s[m_p] == ';' || m_s[m_p] == ':')) {
            ++m_p;
        }
        if (m_p == start) {
            return false;
        }
        // A colon right before the operator marks an extensible match. At least one character was
        // scanned by now, so m_p - 1 is a valid index.
        bool extensible = m_s.compare(m_p - 1, 1, ":") == 0;
        if (extensible) {
            if (!eat('=')) {
                return false;
            }
            return value(false);
        }
        // "~=", ">=" and "<=" compare against one value, so a bare star is refused there:
        // "(sn<=*)" fails, while "(cn=b*c)" is a substring match.
        if (eat('~') || eat('>') || eat('<')) {
            return eat('=') && value(false);
        }
        if (!eat('=')) {
            return false;
        }
        return value(true);  // equality, presence or substrings
    }
    // Stops at the closing parenthesis without taking it. At the end of the text it returns true
    // as well, and the caller's eat(')') then fails.
    bool value(bool stars) {
        while (m_p < m_s.size() && m_s[m_p] != ')') {
            unsigned char c = static_cast<unsigned char>(m_s[m_p]);
            if (c == '(' || c == '\0') {
                return false;
            }
            if (c == '*' && !stars) {
                return false;
            }
            if (c == '\\') {
                // A backslash must be followed by two hex digits inside the text: "\2a" passes and
                // is stepped over as three characters, "\zz" fails.
                if (m_p + 2 >= m_s.size() + 0 || !std::isxdigit(static_cast<unsigned char>(m_s[m_p + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(m_s[m_p + 2]))) {
                    return false;
                }
                m_p += 3;
                continue;
            }
            ++m_p;
        }
        return true;
    }
    bool eat(char c) {
        if (m_p < m_s.size() && m_s[m_p] == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    char peek() const { return m_p < m_s.size() ? m_s[m_p] : '\0'; }

    // Held by reference, so the text must outlive the parser; vrw_certmap_filter_parses uses it
    // within one expression.
    const std::string& m_s;
    size_t m_p = 0;
};

}  // namespace

bool vrw_certmap_filter_parses(const std::string& filter) { return FilterParser(filter).parse(); }

// The outputs hold usable values only when 0 is returned. A filter that fails to parse is found
// after all three have been assigned.
uint32_t VRWCertUserRegistry::parseSearchString(const std::string& text, std::string* base,
                                                std::string* attr, std::string* filter) const {
    if (text.find(kPrefix) == std::string::npos) {
        CERTMAP_TRACE(5, "VRWCertUserRegistry::parseSearchString(%s) not for us\n", text.c_str());
        return CERTMAP_S_NOT_SEARCH;
    }
    size_t q1 = text.find('\'');
    // npos is carried along from one quote to the next; npos + 1 would wrap to 0 and restart the
    // search at the beginning of the text.
    size_t q2 = q1 == std::string::npos ? q1 : text.find('\'', q1 + 1);
    size_t q3 = q2 == std::string::npos ? q2 : text.find('\'', q2 + 1);
    size_t q4 = q3 == std::string::npos ? q3 : text.find('\'', q3 + 1);
    // Only the first "!" behind the prefix separates the filter, so a negation within it, as in
    // "!(!(uid=a))", stays part of the filter.
    size_t bang = text.size() > kPrefixLength ? text.find('!', kPrefixLength) : std::string::npos;
    // Fewer than two quotes leave no base, and a third without a fourth leaves the attribute open.
    if (q2 == std::string::npos || (q3 != std::string::npos && q4 == std::string::npos)) {
        certmap_message("kqauthn", CERTMAP_SEV_WARNING, CERTMAP_M_BAD_SEARCH, "%s", text.c_str());
        return CERTMAP_E_BAD_ARGUMENT;
    }
    base->assign(text, q1 + 1, q2 - q1 - 1);
    // With two quotes the attribute is what stands before the first one. For "userreg base='o=x'
    // !(uid=a)" the quotes are at 13 and 17, so the base is the 3 characters "o=x" and the
    // attribute "userreg base=".
    if (q3 == std::string::npos) {
        attr->assign(text, 0, q1);
    } else {
        attr->assign(text, q3 + 1, q4 - q3 - 1);
    }
    // Without a "!" the whole text is taken as the filter; it does not begin with a parenthesis
    // and is refused below.
    size_t from = bang == std::string::npos ? 0 : bang + 1;
    size_t b = from;
    size_t e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    filter->assign(text, b, e - b);
    CERTMAP_TRACE(5, "  filter:  %s\n", filter->c_str());
    CERTMAP_TRACE(5, "  base:    %s\n", base->c_str());
    CERTMAP_TRACE(5, "  attr:    %s\n", attr->c_str());
    // A filter that does not parse is never sent: the registry might read it otherwise than
    // the rule meant.
    if (!vrw_certmap_filter_parses(*filter)) {
        CERTMAP_TRACE(1, "  the search filter does not parse: %s\n", filter->c_str());
        certmap_message("kqauthn", CERTMAP_SEV_WARNING, CERTMAP_M_BAD_SEARCH, "%s", text.c_str());
        return CERTMAP_E_BAD_ARGUMENT;
    }
    return 0;
}

// The text is not read after the search, and identity is written only on success, so both may be
// the same string and a failure leaves it as it was.
uint32_t VRWCertLDAPUserRegistry::search(const std::string& text, std::string* identity) {
    std::string base;
    std::string attr;
    std::string filter;
    if (uint32_t st = parseSearchString(text, &base, &attr, &filter); st != 0) {
        return st;
    }
    CERTMAP_TRACE(5, "  searching the suffix: %s\n", base.c_str());
    const char* attrs[] = {attr.c_str(), nullptr};
    ira_search_result* res = nullptr;
    if (ira_search_noquote(base.c_str(), 2, filter.c_str(), attrs, 2, &res) != 0 || res == nullptr) {
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_E_SEARCH, "%s", "");
        return CERTMAP_E_SEARCH;
    }
    // The level is tested here so that the entries are not walked when nothing would be traced.
    if (certmap_trace_level() >= 6) {
        CERTMAP_TRACE(6, "found %d matches\n", static_cast<int>(res->count));
        for (uint32_t i = 0; i < res->count; ++i) {
            CERTMAP_TRACE(6, "  dn: %s\n", ira_get_entry_dn(res->entries[i]));
        }
    }
    // Several matches are refused rather than the first one taken, as the certificate would
    // otherwise stand for an arbitrary one of these users.
    if (res->count > 1) {
        ira_free_entries(res);
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_E_MANY, "%s", "");
        return CERTMAP_E_MANY;
    }
    const char* value = nullptr;
    if (res->count == 1) {
        // The DN is not an attribute of the entry and has its own accessor; the name is compared
        // without regard to case, so "DN" works too.
        value = strcasecmp(attr.c_str(), "dn") == 0
                    ? ira_get_entry_dn(res->entries[0])
                    : ira_get_attr_first_value(res->entries[0], attr.c_str());
    }
    // Covers both no match and a match that lacks the attribute; the caller gets the same status
    // for either.
    if (value == nullptr) {
        ira_free_entries(res);
        certmap_message("kqacl", CERTMAP_SEV_ERROR, CERTMAP_E_SEARCH, "%s", "");
        return CERTMAP_E_SEARCH;
    }
    // Copied before the entries are freed, since value may point into them.
    identity->assign(value);
    ira_free_entries(res);
    CERTMAP_TRACE(5, "KSX user identity: %s\n", identity->c_str());
    return 0;
}

// The handle is non-null only after a successful initialize, so a registry that failed to start
// terminates nothing.
VRWCertADUserRegistry::~VRWCertADUserRegistry() {
    if (m_handle != nullptr) {
        rspi_terminate(m_handle);
        m_handle = nullptr;
    }
}

// On success the caller owns *bind_user and frees it with rspi_free_user. The outputs are set at
// the very end, so any failure leaves them untouched.
uint32_t VRWCertADUserRegistry::loadConfig(const std::string& path, rspi_user** bind_user,
                                           std::string* adapter_config, std::string* domain) {
    try {
        ZStanzaFileProperties_7_0_0 props(path.c_str());
        // The values are picked by position further down: 0 the domain, 1 the adapter's
        // configuration, 2 the bind name, 3 the password. A new item belongs at the end.
        struct Item {
            const char* stanza;
            const char* key;
            std::string value;
        } items[] = {{"ssl", "ssl-local-domain", {}},
                     {"kobr-registry", "kobr-registry-config", {}},
                     {"kobr-registry", "bind-id", {}},
                     {"kobr-registry", "bind-pwd", {}}};
        for (auto& item : items) {
            // An empty value counts as missing, and the first missing one ends the load.
            const char* v = props.getProperty(item.stanza, item.key);
            if (v == nullptr || *v == '\0') {
                VRW_LOG(VRW_SVC_WWA, 8, VRW_SVC_FATAL, CERTMAP_M_CONFIG_MISSING, "%s%s",
                        item.stanza, item.key);
                return CERTMAP_E_GENERAL;
            }
            item.value = v;
            // For the password only the key is traced, never its value, sealed or clear.
            if (std::strcmp(item.key, "bind-pwd") == 0) {
                CERTMAP_TRACE(3, "  %s\n", item.key);
            } else {
                CERTMAP_TRACE(3, "  %s: %s\n", item.key, v);
            }
        }
        // The password is stored sealed or in clear; the adapter gets it in clear.
        std::string password = items[3].value;
        // A clear password passes through as it is; a sealed one that does not unseal ends the
        // load instead of being sent as the password.
        if (ks_is_obfuscated(password) && !ks_deobfuscate_value(items[3].value, &password)) {
            VRW_LOG(VRW_SVC_WWA, 8, VRW_SVC_FATAL, CERTMAP_M_CONFIG_MISSING, "%s%s",
                    "kobr-registry", "bind-pwd");
            return CERTMAP_E_GENERAL;
        }
        rspi_user* user = rspi_alloc_user();
        if (user != nullptr) {
            user->name = rspi_strdup(items[2].value.c_str());
            user->authn = rspi_alloc_authndata();
            if (user->authn != nullptr) {
                user->authn->data = rspi_strdup(password.c_str());
            }
        }
        // One check covers every allocation above, so a partly built user is released in a single
        // place.
        if (user == nullptr || user->name == nullptr || user->authn == nullptr ||
            user->authn->data == nullptr) {
            rspi_free_user(user);
            certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_NO_MEMORY, "%s", "");
            return CERTMAP_E_NO_MEMORY;
        }
        user->authn->kind = 1;
        user->authn->length = static_cast<uint32_t>(password.size());
        // Has to come after rspi_strdup has made the adapter's copy, as it overwrites the
        // characters password holds.
        explicit_bzero(password.data(), password.size());
        *bind_user = user;
        *adapter_config = items[1].value;
        *domain = items[0].value;
        return 0;
    } catch (const ZException_7_0_0&) {
        CERTMAP_TRACE(1, "  Unhandled exception within loadConfig!\n");
        return CERTMAP_E_GENERAL;
    }
}

uint32_t VRWCertADUserRegistry::initialize() {
    // A path given to the constructor wins; the host runtime's file is asked for only when there
    // is none.
    if (m_config.empty()) {
        const char* path = MrDomainMan::hey()->getConfigFile();
        m_config = path != nullptr ? path : "";
    }
    CERTMAP_TRACE(6, " using config file: %s\n", m_config.c_str());
    rspi_user* bind = nullptr;
    std::string adapter_config;
    std::string domain;
    // bind is still null when loadConfig fails, so there is nothing to free here.
    if (uint32_t st = loadConfig(m_config, &bind, &adapter_config, &domain); st != 0) {
        CERTMAP_TRACE(1, "  failed to load configuration data: %d(0x%x)\n", static_cast<int>(st), st);
        return st;
    }
    uint32_t st = rspi_lib_init();
    if (st != 0) {
        CERTMAP_TRACE(1, "  failed rspi_lib_init: %d(0x%x)\n", static_cast<int>(st), st);
        certmap_message("rgy", CERTMAP_SEV_ERROR, 0x16B48064, "%s %x", "rspi_lib_init", st);
        rspi_free_user(bind);
        return CERTMAP_E_GENERAL;
    }
    st = rspi_initialize(&m_handle, adapter_config.c_str(), bind, domain.c_str());
    // Freed before the status is looked at, so the credentials are released on success and failure
    // alike.
    rspi_free_user(bind);
    if (st != 0) {
        // Whatever the failed call left in the handle is dropped; search and the destructor both
        // go by null.
        m_handle = nullptr;
        CERTMAP_TRACE(1, "  failed to initialize KOBR: %d(0x%x)\n", static_cast<int>(st), st);
        certmap_message("rgy", CERTMAP_SEV_ERROR, 0x16B48064, "%s %x", "rspi_initialize", st);
        return CERTMAP_E_GENERAL;
    }
    return 0;
}

uint32_t VRWCertADUserRegistry::search(const std::string& text, std::string* identity) {
    std::string base;
    std::string attr;
    std::string filter;
    if (uint32_t st = parseSearchString(text, &base, &attr, &filter); st != 0) {
        return st;
    }
    // Checked after parsing, so a text that is no search is still reported as such when initialize
    // has failed.
    if (m_handle == nullptr) {
        return CERTMAP_E_GENERAL;
    }
    rspi_user* user = rspi_alloc_user();
    if (user == nullptr) {
        certmap_message("kqauthn", CERTMAP_SEV_ERROR, CERTMAP_E_NO_MEMORY, "%s", "");
        return CERTMAP_E_NO_MEMORY;
    }
    uint32_t st = rspi_search_for_user(m_handle, user, base.c_str(), attr.c_str(), filter.c_str());
    if (st != 0) {
        CERTMAP_TRACE(1, "  failed to obtain user DN: %d(0x%x)\n", static_cast<int>(st), st);
        // The kinds of failure differ only in the message logged; the caller gets
        // CERTMAP_E_GENERAL for each.
        if (st == RSPI_REGISTRY_NOUSER || st == RSPI_REGISTRY_NOKSUSER) {
            certmap_message("kqmgrd", CERTMAP_SEV_ERROR, 0x14C01422, "%s", "");
        } else if (st == RSPI_MULTIPLE_USERS) {
            certmap_message("kqmgrd", CERTMAP_SEV_ERROR, 0x14C01437, "%s", "");
        } else {
            certmap_message("rgy", CERTMAP_SEV_ERROR, 0x16B48064, "%s %x",
                            "rspi_get_user_by_attrvalue", st);
        }
        rspi_free_user(user);
        return CERTMAP_E_GENERAL;
    }
    // A search that succeeds without a name gives no identity and is treated as a failure.
    if (user->name == nullptr) {
        rspi_free_user(user);
        return CERTMAP_E_GENERAL;
    }
    CERTMAP_TRACE(5, "  found user: %s (%s)\n", user->name, user->dn != nullptr ? user->dn : "");
    identity->assign(user->name);
    rspi_free_user(user);
    return 0;
}
