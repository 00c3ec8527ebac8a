/*
 * Decides attribute by attribute what a credential keeps when it is renewed. Rules are collected
 * in a configuration and copied into an engine, which must be initialised before either refresh
 * accepts it. One refresh rebuilds a credential from the identity fields of an old one and carries
 * the preserved attributes over; the other lays preserved attributes from a cookie over an
 * existing credential. Both ask the same first-match lookup and edit an attribute list, which
 * becomes a credential only in the final azn_creds_modify call. Errors along the way are gathered
 * in one result, so that the cleanup at the end always runs.
 */
#include "webruntime/authn/credential_refresh.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr uint32_t kBadRule = 0x38CF07F5;       // NTXWA2037E
constexpr uint32_t kInternal = 0x38CF07F6;      // NTXWA2038E
constexpr uint32_t kUnsupported = 0x38CF07F7;   // NTXWA2039W
// This code and the next form a pair, as do the two after them: the first is logged with the
// underlying status, the second is what the caller receives.
constexpr uint32_t kGenFailedCode = 0x38CF07F3; // NTXWA2035E
constexpr uint32_t kGenFailed = 0x38CF07F4;     // NTXWA2036E
constexpr uint32_t kAznReturned = 0x38AD50C9;   // NTXKQ0201E
constexpr uint32_t kAznFailed = 0x38AD50CA;     // NTXKQ0202E
constexpr int kRefreshSub = 16;                 // "ksweb.wan.refresh"

using Rules = std::vector<std::unique_ptr<KSWCRRule>>;

std::string lower(const char* text) {
    ZUTF8String s(text);
    s.toLowerCase();
    return s.c_str();
}

// Returns the disposition of the first rule whose pattern matches, or the fallback if none does.
// Only the name is lower-cased here, so the patterns must already be lower case. With "group*"
// before "*", "GroupList" gets the disposition of "group*".
uint32_t evaluate(const Rules& rules, const char* name, uint32_t fallback) {
    std::string n = lower(name);
    for (const auto& r : rules) {
        if (wildmat(n.c_str(), r->pattern().c_str()) != 0) {
            return r->disposition();
        }
    }
    return fallback;
}

void log_internal() { VRW_LOG(VRW_SVC_WWA, kRefreshSub, VRW_SVC_ERROR, kInternal, ""); }

// Logs a failed authorization call and gives the operation's status.
uint32_t azn_failed(const char* function, azn_status_t st) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_AZN, VRW_SVC_ERROR, kAznReturned, "%s%lx", function,
            static_cast<unsigned long>(st));
    return kAznFailed;
}

// Only the major part of the status is compared, so the minor part may differ without turning a
// missing attribute into an error.
bool not_present(azn_status_t st) { return azn_error_major(st) == AZN_S_ATTR_NOT_FOUND; }

// Reads one value with the getter and adds it with the adder; the release step (when given)
// gives the value back. A failure is logged under the failing function's name.
template <typename T, typename Get, typename Add>
uint32_t copy_value(azn_attrlist_h_t from, azn_attrlist_h_t to, const char* name, uint32_t i,
                    Get get, const char* get_name, Add add, const char* add_name,
                    azn_status_t (*release)(T*)) {
    // Starts out empty because the release step also runs when the getter has failed.
    T v{};
    azn_status_t st = get(from, name, i, &v);
    uint32_t result = st != 0 ? azn_failed(get_name, st) : 0;
    // Adds only what was read successfully. Either way control reaches the release below, so a
    // failed add does not leak the value.
    if (result == 0 && (st = add(to, name, v)) != 0) {
        result = azn_failed(add_name, st);
    }
    if (release != nullptr) {
        release(&v);
    }
    return result;
}

// Copies every value of the old list's attribute into the new list, by type.
uint32_t copy_values(azn_attrlist_h_t from, azn_attrlist_h_t to, const char* name) {
    uint32_t count = 0;
    // If the values cannot be counted, the attribute is treated as having none; this is neither
    // logged nor reported.
    if (azn_attrlist_name_get_num(from, name, &count) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0;
        // An error here or in a copy leaves the values already added in the target list. That does
        // no harm, because the caller then drops the list instead of building a credential from
        // it.
        if (azn_status_t st = azn_attrlist_get_entry_type(from, name, i, &type); st != 0) {
            return azn_failed("azn_attrlist_get_entry_type", st);
        }
        uint32_t result = 0;
        switch (type) {
            case AZN_VALUE_TYPE_STRING:
                result = copy_value<azn_string_t>(
                    from, to, name, i, azn_attrlist_get_entry_string_value,
                    "azn_attrlist_get_entry_string_value", azn_attrlist_add_entry,
                    "azn_attrlist_add_entry", azn_release_string);
                break;
            case AZN_VALUE_TYPE_BUFFER:
                result = copy_value<azn_buffer_t>(
                    from, to, name, i, azn_attrlist_get_entry_buffer_value,
                    "azn_attrlist_get_entry_buffer_value", azn_attrlist_add_entry_buffer,
                    "azn_attrlist_add_entry_buffer", azn_release_buffer);
                break;
            case AZN_VALUE_TYPE_POBJ:
                result = copy_value<azn_pobj_t>(
                    from, to, name, i, azn_attrlist_get_entry_pobj_value,
                    "azn_attrlist_get_entry_pobj_value", azn_attrlist_add_entry_pobj,
                    "azn_attrlist_add_entry_pobj", azn_release_pobj);
                break;
            // A number is held by value, so there is no release step.
            case AZN_VALUE_TYPE_ULONG:
                result = copy_value<azn_ulong_t>(
                    from, to, name, i, azn_attrlist_get_entry_ulong_value,
                    "azn_attrlist_get_entry_ulong_value", azn_attrlist_add_entry_ulong,
                    "azn_attrlist_add_entry_ulong", nullptr);
                break;
            default:
                VRW_LOG(VRW_SVC_WWA, kRefreshSub, VRW_SVC_WARNING, kUnsupported, "%lu",
                        static_cast<unsigned long>(type));
                // Skips only this value; the remaining values of the attribute are still copied
                // and the refresh can succeed.
                continue;
        }
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

// Removes the attribute from the list; an absent attribute is no error.
uint32_t remove_attr(azn_attrlist_h_t list, const char* name) {
    azn_status_t st = azn_attrlist_delete_entry(list, name);
    return st == 0 || not_present(st) ? 0 : azn_failed("azn_attrlist_delete_entry", st);
}

// The texts of the identity record, released when it goes.
struct IdentityTexts {
    // The identity record points into these strings without owning them, so this object must live
    // until the new credential has been built. Its destructor releases them on every return path.
    std::vector<azn_string_t> texts;
    ~IdentityTexts() {
        for (azn_string_t& t : texts) {
            azn_release_string(&t);
        }
    }
};

}  // namespace

// Rules compare by pattern alone, so two with the same pattern and different dispositions are
// equal. Objects of another class are left to the base class.
int KSWCRRule::compare(const ZObject& other) const {
    const auto* r = dynamic_cast<const KSWCRRule*>(&other);
    return r != nullptr ? m_pattern.compare(r->m_pattern) : ZObject::compare(other);
}

struct kswcr_config_s {
    Rules rules;
    uint32_t default_disposition;
};

struct kswcr_engine_s {
    int32_t initialised = 0;
    Rules rules;
    // Stays at refresh, since kswcr_engine_init does not take over the configuration's default.
    uint32_t default_disposition = KSWCR_REFRESH;
};

extern "C" {

KSWCRRule* kswcr_rule_new(const char* pattern, uint32_t disposition) {
    return new KSWCRRule(pattern, disposition);
}

void kswcr_rule_delete(KSWCRRule** rule) {
    if (rule != nullptr) {
        delete *rule;
        *rule = nullptr;
    }
}

const char* kswcr_rule_get_pat(const KSWCRRule* rule) { return rule->pattern().c_str(); }
uint32_t kswcr_rule_get_disp(const KSWCRRule* rule) { return rule->disposition(); }

kswcr_config kswcr_config_new(uint32_t default_disposition) {
    auto* c = new kswcr_config_s;
    c->default_disposition = default_disposition;
    return c;
}

void kswcr_config_add_rule(kswcr_config config, const char* pattern, uint32_t disposition) {
    // The pattern is lower-cased to suit evaluate, and the rule goes to the end, so specific
    // patterns must be added before general ones. The disposition is not checked here; an unknown
    // one shows up as an internal error when a refresh meets a matching attribute.
    config->rules.push_back(std::make_unique<KSWCRRule>(lower(pattern).c_str(), disposition));
}

void kswcr_config_add_rule_string(kswcr_config config, const char* pattern,
                                  const char* disposition, uint32_t* status) {
    *status = 0;
    // The words are compared without regard to case. A null or unknown word adds no rule, so the
    // earlier ones stay as they were.
    if (disposition != nullptr && strcasecmp(disposition, "preserve") == 0) {
        kswcr_config_add_rule(config, pattern, KSWCR_PRESERVE);
    } else if (disposition != nullptr && strcasecmp(disposition, "refresh") == 0) {
        kswcr_config_add_rule(config, pattern, KSWCR_REFRESH);
    } else {
        *status = kBadRule;
    }
}

void kswcr_config_check_rules(kswcr_config, uint32_t* status) { *status = 0; }

uint32_t kswcr_config_evaluate_attr(kswcr_config config, const char* name) {
    return evaluate(config->rules, name, config->default_disposition);
}

void kswcr_config_delete(kswcr_config* config) {
    if (config != nullptr) {
        delete *config;
        *config = nullptr;
    }
}

kswcr_engine kswcr_engine_new(void) { return new kswcr_engine_s; }

void kswcr_engine_init(kswcr_engine engine, kswcr_config config) {
    // Clearing first makes a second initialisation replace the rules rather than append to them.
    engine->rules.clear();
    for (const auto& r : config->rules) {
        // Cloning frees the engine from the configuration, which may be changed or deleted
        // afterwards without effect on the engine.
        engine->rules.push_back(std::unique_ptr<KSWCRRule>(static_cast<KSWCRRule*>(r->clone())));
    }
    engine->initialised = 1;
}

uint32_t kswcr_engine_evaluate_attr(kswcr_engine engine, const char* name) {
    return evaluate(engine->rules, name, engine->default_disposition);
}

void kswcr_engine_refresh_cred(kswcr_engine engine, azn_creds_h_t old_creds,
                               azn_creds_h_t* new_creds, uint32_t* status) {
    *status = 0;
    // The output handle must be invalid on entry, so that no live credential is overwritten or
    // deleted by the failure path below.
    if (engine == nullptr || !engine->initialised || old_creds == AZN_C_INVALID_HANDLE ||
        new_creds == nullptr || *new_creds != AZN_C_INVALID_HANDLE) {
        log_internal();
        *status = kInternal;
        return;
    }
    // The identity record of the old credential.
    azn_authdefault2_t rec{};
    IdentityTexts held;
    // Reads one identity attribute. An absent one is fine and leaves its field null; any other
    // failure sets the status and returns false. The string goes to held, and the field only
    // borrows it.
    auto read = [&](const char* name, const char** field) -> bool {
        azn_string_t v = nullptr;
        azn_status_t st = azn_creds_get_attr_value_string(old_creds, 0, name, &v);
        if (st != 0) {
            if (not_present(st)) {
                return true;
            }
            *status = azn_failed("azn_creds_get_attr_value_string", st);
            return false;
        }
        held.texts.push_back(v);
        if (field != nullptr) {
            *field = v;
        }
        return true;
    };
    const char* ip = nullptr;
    const char* bin = nullptr;
    // The chain stops at the first failing read. The status is already set by then, and the
    // strings read so far are released when held goes out of scope.
    if (!read(azn_cred_principal_name, &rec.user) || !read(azn_cred_auth_method, &rec.auth_method) ||
        !read(azn_cred_ip_address, &ip) || !read(azn_cred_qop_info, &rec.qop) ||
        !read(azn_cred_user_info, &rec.user_info) ||
        !read(azn_cred_browser_info, &rec.browser_info) ||
        !read(azn_cred_authnmech_info, &rec.authnmech_info) ||
        !read(azn_cred_ip_family, &rec.ip_family) ||
        !read(azn_cred_network_address_str, &rec.network_address) ||
        !read(azn_cred_network_address_bin, &bin)) {
        return;
    }
    // The address is stored as hexadecimal text: "7f000001" becomes 0x7F000001. Without the
    // attribute the field is 0.
    rec.ipaddr = ip != nullptr ? static_cast<uint32_t>(strtoul(ip, nullptr, 16)) : 0;
    // Declared outside the block below because the record keeps a pointer to it until the
    // credential has been built.
    uint32_t binAddr = 0;
    if (bin != nullptr) {
        // Puts the bytes in network order, so "7f000001" lies in memory as 7F 00 00 01 on any
        // host. Without the attribute the pointer stays null, which differs from an address of 0.
        binAddr = htonl(static_cast<uint32_t>(strtoul(bin, nullptr, 16)));
        rec.network_address_bin = &binAddr;
    }
    azn_buffer_desc info{sizeof rec, &rec};
    azn_creds_h_t fresh = AZN_C_INVALID_HANDLE;
    azn_status_t st = vrw_azn_id_get_creds2(nullptr, nullptr, &info, &fresh);
    if (st != 0) {
        VRW_LOG(VRW_SVC_WWA, kRefreshSub, VRW_SVC_ERROR, kGenFailedCode, "%lx",
                static_cast<unsigned long>(st));
        *status = kGenFailed;
        azn_creds_delete(&fresh);
        return;
    }
    azn_attrlist_h_t oldList = AZN_C_INVALID_HANDLE;
    azn_attrlist_h_t freshList = AZN_C_INVALID_HANDLE;
    azn_string_t* names = nullptr;
    uint32_t result = 0;
    // Each step runs only if the one before it succeeded, and st keeps the failing status for the
    // log. After a failure result is set, so the loop below does not start.
    if ((st = azn_creds_get_attrlist_for_subject(old_creds, 0, &oldList)) != 0 ||
        (st = azn_creds_get_attrlist_for_subject(fresh, 0, &freshList)) != 0) {
        result = azn_failed("azn_creds_get_attrlist_for_subject", st);
    } else if ((st = azn_attrlist_get_names(oldList, &names)) != 0) {
        result = azn_failed("azn_attrlist_get_names", st);
    }
    // The array of names ends with a null entry. The first error ends the walk.
    for (size_t i = 0; result == 0 && names != nullptr && names[i] != nullptr; ++i) {
        uint32_t d = kswcr_engine_evaluate_attr(engine, names[i]);
        // Nothing is copied, so the new credential keeps what the rebuild gave it, or lacks the
        // attribute if the rebuild gave none.
        if (d == KSWCR_REFRESH) {
            continue;
        }
        if (d != KSWCR_PRESERVE) {
            log_internal();
            result = kInternal;
            break;
        }
        // The rebuilt values must go first, because copy_values only appends; otherwise the
        // attribute would end up with both new and old values.
        result = remove_attr(freshList, names[i]);
        if (result == 0) {
            result = copy_values(oldList, freshList, names[i]);
        }
    }
    if (result == 0) {
        // Edits to the list do not reach the caller until this call makes a new credential from
        // fresh and the list. The intermediate fresh is deleted below in any case.
        if ((st = azn_creds_modify(fresh, 0, freshList, new_creds)) != 0) {
            result = azn_failed("azn_creds_modify", st);
        }
    }
    if (result != 0) {
        azn_creds_delete(new_creds);
    }
    azn_release_strings(&names);
    azn_attrlist_delete(&oldList);
    azn_attrlist_delete(&freshList);
    azn_creds_delete(&fresh);
    *status = result;
}

void kswcr_engine_refresh_failover_cred(kswcr_engine engine, azn_creds_h_t creds,
                                        const cdsso_attrlist_t* cookie_attrs,
                                        azn_creds_h_t* new_creds, uint32_t* status) {
    *status = 0;
    if (engine == nullptr || !engine->initialised || creds == AZN_C_INVALID_HANDLE ||
        new_creds == nullptr) {
        log_internal();
        *status = kInternal;
        return;
    }
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_get_attrlist_for_subject(creds, 0, &list);
    if (st != 0) {
        *status = azn_failed("azn_creds_get_attrlist_for_subject", st);
        return;
    }
    uint32_t result = 0;
    // A null cookie list skips the loop, and the result is then made from the credential's
    // unchanged attributes.
    for (uint64_t i = 0; result == 0 && cookie_attrs != nullptr && i < cookie_attrs->count; ++i) {
        const cdsso_usr_attr_t* a = cookie_attrs->attrs[i];
        if (a == nullptr || a->name == nullptr) {
            continue;
        }
        uint32_t d = kswcr_engine_evaluate_attr(engine, a->name);
        // Here refresh means that the cookie's value is ignored and the credential's own one
        // stays.
        if (d == KSWCR_REFRESH) {
            continue;
        }
        if (d != KSWCR_PRESERVE) {
            log_internal();
            result = kInternal;
            break;
        }
        // Removal comes before the values are added, so they replace the old ones. A preserved
        // attribute with no values in the cookie therefore vanishes from the credential.
        result = remove_attr(list, a->name);
        for (uint64_t j = 0; result == 0 && j < a->valueCount; ++j) {
            if ((st = azn_attrlist_add_entry(list, a->name, a->values[j])) != 0) {
                result = azn_failed("azn_attrlist_add_entry", st);
            }
        }
    }
    // Builds the result from the edited list; the input credential remains the caller's to delete.
    if (result == 0 && (st = azn_creds_modify(creds, 0, list, new_creds)) != 0) {
        result = azn_failed("azn_creds_modify", st);
    }
    if (result != 0) {
        azn_creds_delete(new_creds);
    }
    azn_attrlist_delete(&list);
    *status = result;
}

void kswcr_engine_delete(kswcr_engine* engine) {
    // Nulling the handle makes a second delete through the same variable harmless.
    if (engine != nullptr) {
        delete *engine;
        *engine = nullptr;
    }
}
}
