// Configuration of the token add-on: the keys of the cdsso or e-community stanza, the token
// key table, the token-attribute patterns per target domain and the incoming-attribute rules.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>

#include "webruntime/authn/authmech.h"
#include "webruntime/authn/modules/ssoauthn/ssomint.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/cdas_reader.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kMsgConfigInvalid = 0x38CF0809;   // NTXWA2057E
constexpr uint32_t kMsgBadInteger = 0x38CF080A;      // NTXWA2058E
constexpr uint32_t kMsgBadIncomingRule = 0x38CF081B; // NTXWA2075E

// The configurations handed out; the add-on never frees one.
struct Handed {
    std::shared_mutex lock;
    std::set<const void*> configs;
};
Handed& handed() {
    // The object is created on first use and never destroyed, so it is still usable while other
    // static objects are torn down at process exit.
    static Handed* h = new Handed;
    return *h;
}

struct Reader : KswCdasReader {
    // An absent key gives the fallback and 0. A text that doesn't begin with a number is logged
    // and gives 2, with the fallback left in *out.
    uint32_t integer(const char* key, uint32_t fallback, uint32_t* out) const {
        std::string v;
        *out = fallback;
        if (!first(key, &v)) {
            return 0;
        }
        char* end = nullptr;
        // Base 0 lets the prefix pick the base: "0x10" is 16 and "010" is 8. Only a text without
        // any leading number is refused, so "180s" reads as 180.
        long n = strtol(v.c_str(), &end, 0);
        if (end == v.c_str()) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kMsgBadInteger, "%s%s%s", v.c_str(), key,
                    stanza);
            return 2;
        }
        *out = static_cast<uint32_t>(n);
        return 0;
    }

    // The result is a heap copy even when it is the fallback, so free_config can free it either
    // way. With no key and a null fallback *out is null and the answer is still 0; 5 means that
    // the copy failed.
    uint32_t text(const char* key, const char* fallback, char** out) const {
        std::string v;
        const char* chosen = first(key, &v) ? v.c_str() : fallback;
        *out = chosen != nullptr ? strdup(chosen) : nullptr;
        return chosen != nullptr && *out == nullptr ? 5 : 0;
    }
};

// This works on a half-built configuration, because calloc zeroed each field and delete and free
// ignore null. The struct itself came from calloc, so it goes back through free and its C++
// members are deleted by hand first.
void free_config(SSOTokenConfig* c) {
    if (c == nullptr) {
        return;
    }
    delete c->patterns;
    delete c->default_patterns;
    if (c->incoming != nullptr) {
        kswcr_config_delete(&c->incoming);
    }
    free(c->machine_name);
    free(c->key_prefix);
    free(c->cdsso_argument);
    free(c->ecommunity_name);
    free(c->vf_argument);
    free(c);
}

// Entries map a target domain to a pattern, and several entries for one domain gather in one list.
// Two entries named "example.com" give one map key with two patterns. The name "<default>" goes to
// the separate default list instead. The first bad entry ends the loading.
uint32_t load_patterns(const ksw_cdas_config* request, const std::string& stanza, const char* qualifier,
                       SSOTokenConfig* c) {
    ksw_config_pair* pairs = nullptr;
    if (!request->ops->load_stanza(request->source, stanza.c_str(), qualifier, &pairs) || pairs == nullptr) {
        // A stanza that can't be loaded counts as having no patterns and is no error, but pairs
        // that were handed back anyway must still be released.
        if (pairs != nullptr) {
            request->ops->release_stanza_data(pairs);
        }
        return 0;
    }
    uint32_t st = 0;
    for (const ksw_config_pair* p = pairs; st == 0 && p->name != nullptr && p->value != nullptr; ++p) {
        auto* pattern = new (std::nothrow) SSOAttributePattern;
        if (pattern == nullptr) {
            st = 5;
            break;
        }
        if ((st = pattern->setPattern(p->value)) != 0) {
            // No list holds the pattern yet, so it has to be deleted here. The break, rather than
            // a return, makes sure the pairs are released below.
            delete pattern;
            break;
        }
        if (strcmp(p->name, "<default>") == 0) {
            c->default_patterns->add(pattern);
            continue;
        }
        ZUTF8String_7_0_0 domain(p->name);
        auto* list = static_cast<ZArrayList_7_0_0*>(c->patterns->get(domain));
        if (list != nullptr) {
            list->add(pattern);
            continue;
        }
        auto* fresh = new (std::nothrow) ZArrayList_7_0_0(10, true);
        auto* key = new (std::nothrow) ZUTF8String_7_0_0(p->name);
        // Both blocks are requested before the test, so either may exist when the other is
        // missing. Deleting all three covers each case, as nothing has been put into the map yet.
        if (fresh == nullptr || key == nullptr) {
            delete fresh;
            delete key;
            delete pattern;
            st = 5;
            break;
        }
        fresh->add(pattern);
        c->patterns->put(key, fresh);
    }
    request->ops->release_stanza_data(pairs);
    return st;
}

// The rules are optional: without the stanza c->incoming stays null and the answer is 0. On
// failure the partly filled rule set stays in c, where free_config releases it.
uint32_t load_incoming(const ksw_cdas_config* request, const std::string& stanza, const char* qualifier,
                       SSOTokenConfig* c) {
    ksw_config_pair* pairs = nullptr;
    if (!request->ops->load_stanza(request->source, stanza.c_str(), qualifier, &pairs) || pairs == nullptr) {
        if (pairs != nullptr) {
            request->ops->release_stanza_data(pairs);
        }
        return 0;
    }
    uint32_t st = 0;
    c->incoming = kswcr_config_new(2);
    if (c->incoming == nullptr) {
        st = 5;
    }
    // A bad rule sets the status to 2 but does not stop the loop, so one start logs every bad rule
    // of the stanza. Only a failed allocation (5) keeps it from running. A null value is passed on
    // as an empty text.
    for (const ksw_config_pair* p = pairs; st != 5 && p->name != nullptr; ++p) {
        uint32_t rule = 0;
        kswcr_config_add_rule_string(c->incoming, p->name, p->value != nullptr ? p->value : "", &rule);
        if (rule != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kMsgBadIncomingRule, "%s%s%s", stanza.c_str(),
                    p->name, p->value != nullptr ? p->value : "");
            st = 2;
        }
    }
    request->ops->release_stanza_data(pairs);
    return st;
}

}  // namespace

// Patterns are ordered by their lowercased text; an object of another type is left to the base
// class comparison.
int SSOAttributePattern::compare(const ZObject_7_0_0& other) const {
    const auto* p = dynamic_cast<const SSOAttributePattern*>(&other);
    return p != nullptr ? m_pattern.compare(p->m_pattern) : ZObject_7_0_0::compare(other);
}

// Going through setPattern again recomputes the wildcard flag. The text is already lowercase, so
// it comes out unchanged. Null means that memory ran out.
ZObject_7_0_0* SSOAttributePattern::clone() const {
    auto* p = new (std::nothrow) SSOAttributePattern;
    if (p != nullptr && p->setPattern(m_pattern.getChars()) != 0) {
        delete p;
        p = nullptr;
    }
    return p;
}

uint32_t SSOAttributePattern::setPattern(const char* text) {
    // A failed allocation in the string class arrives as an exception and is turned into status 5,
    // the form the loaders pass on.
    try {
        m_pattern = text != nullptr ? text : "";
        m_pattern.toLowerCase();
    } catch (const std::bad_alloc&) {
        return 5;
    }
    // The flag is worked out once so that matches calls wildmat only for texts with a special
    // character: "tag*" sets it, "tagvalue" does not.
    m_wildcard = strpbrk(m_pattern.getChars(), "*?[]\\") != nullptr;
    return 0;
}

bool SSOAttributePattern::matches(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    if (m_wildcard) {
        // setPattern has lowercased the pattern, so the name must be lowercased as well before
        // wildmat compares them. "Tag*" therefore matches "TAGvalue".
        ZUTF8String_7_0_0 lower(name);
        lower.toLowerCase();
        return wildmat(lower.getChars(), m_pattern.getChars()) == 1;
    }
    return m_pattern.compare(ZUTF8String_7_0_0(name)) == 0;
}

// Each stage runs only while the status is 0, and a failure after the first allocations ends in
// free_config with *out still null. The status is 2 for a bad configuration and 5 for lack of
// memory. The caller gets the configuration only once it is complete and registered.
uint32_t sso_configure(const ksw_cdas_config* request, SSOTokenConfig** out) {
    *out = nullptr;
    if (request == nullptr || request->kind == nullptr || request->ops == nullptr ||
        (request->kind->type != 0 && request->kind->type != 1)) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kMsgConfigInvalid, "");
        return 2;
    }
    auto* c = static_cast<SSOTokenConfig*>(calloc(1, sizeof(SSOTokenConfig)));
    if (c == nullptr) {
        return 5;
    }
    c->type = request->kind->type;
    if (request->kind->key_prefix != nullptr && (c->key_prefix = strdup(request->kind->key_prefix)) == nullptr) {
        free_config(c);
        return 5;
    }
    c->machine_name = cdsso_get_machine_name();

    const bool named = request->stanza != nullptr;
    // A null or empty stanza name selects the default for the type. The reader keeps a pointer
    // into this string, so it must not change while r is in use.
    std::string stanza = named && *request->stanza != '\0' ? request->stanza
                         : c->type == 0                    ? "cdsso"
                                                           : "e-community-sso";
    // The qualifier counts only together with a named stanza.
    const char* qualifier = named ? request->qualifier : nullptr;
    Reader r{request, stanza.c_str(), qualifier};
    uint32_t st = 0;
    if (c->type == 0) {
        if ((st = r.integer("authtoken-lifetime", 180, &c->authtoken_lifetime)) == 0 &&
            (st = r.text("cdsso-argument", "KS-ID", &c->cdsso_argument)) == 0) {
            c->cdsso_default_argument = r.boolean("default-tokens-use-argument", true) ? 1 : 0;
        }
    } else {
        if ((st = r.integer("vf-token-lifetime", 180, &c->vf_lifetime)) == 0) {
            // Privacy is bit 2 and integrity bit 1, so the defaults give 2 and both together give
            // 3.
            c->protection = (r.boolean("vf-token-privacy", true) ? 2u : 0u) |
                            (r.boolean("vf-token-integrity", false) ? 1u : 0u);
            // Without its own key the community takes the name of the stanza.
            if ((st = r.text("e-community-name", stanza.c_str(), &c->ecommunity_name)) == 0 &&
                (st = r.text("vf-argument", "KS-VF", &c->vf_argument)) == 0) {
                c->ecsso_default_argument = r.boolean("default-tokens-use-argument", true) ? 1 : 0;
            }
        }
    }
    if (st == 0) {
        std::string utf8;
        // Only a key that is present and is neither "true" nor "yes", in any case, turns the local
        // code page on. An absent key gives 0, "YES" gives 0 and "no" gives 1.
        c->local_code_page = r.first("use-utf8", &utf8) && strcasecmp(utf8.c_str(), "true") != 0 &&
                                     strcasecmp(utf8.c_str(), "yes") != 0
                                 ? 1
                                 : 0;
        if (cdsso_keytab_configure(request->ops, request->source, request->stanza, request->qualifier,
                                   request->kind->key_prefix, c->type == 1 ? 1 : 0) != 0) {
            st = 2;
        }
    }
    if (st == 0) {
        c->patterns = new (std::nothrow) ZHashKeyMap_7_0_0(10, true);
        c->default_patterns = new (std::nothrow) ZArrayList_7_0_0(10, true);
        if (c->patterns == nullptr || c->default_patterns == nullptr) {
            st = 5;
        }
    }
    // For an unnamed type 1 request this base differs from the stanza of the keys: those come from
    // "e-community-sso", the patterns from "ecsso-token-attributes". A request naming "foo" uses
    // "foo-token-attributes" and "foo-incoming-attributes".
    const char* suffix_base = named ? request->stanza : (c->type == 0 ? "cdsso" : "ecsso");
    if (st == 0) {
        st = load_patterns(request, std::string(suffix_base) + "-token-attributes", qualifier, c);
    }
    if (st == 0) {
        st = load_incoming(request, std::string(suffix_base) + "-incoming-attributes", qualifier, c);
    }
    if (st == 0) {
        c->propagate = r.boolean("propagate-ropq-errors", false) ? 1 : 0;
        Handed& h = handed();
        std::unique_lock g(h.lock);
        // Registration comes last, so sso_known_config can't return a configuration that is still
        // being filled or is about to be freed.
        h.configs.insert(c);
        *out = c;
        return 0;
    }
    free_config(c);
    return st;
}

// The handle is only compared by address and never read, so an unknown pointer simply gives null.
// The result stays valid after the lock is released because registered configurations are not
// freed.
const SSOTokenConfig* sso_known_config(const void* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    Handed& h = handed();
    std::shared_lock g(h.lock);
    return h.configs.count(handle) != 0 ? static_cast<const SSOTokenConfig*>(handle) : nullptr;
}
