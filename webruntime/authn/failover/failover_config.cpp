// The failover handle and its configuration.
#include <atomic>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "webruntime/authn/failover/failover_cookie.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Statuses that are logged or returned here, zero meaning success. configure keeps the first
// failure it meets, and vrw_initialize_failover_handle2 hands it on to its caller. log_invalid
// logs kInvalidValue whatever status its caller then sets, so the logged and the returned status
// can differ.
constexpr uint32_t kNoMemory = 0x38CF0096;
constexpr uint32_t kItemMissing = 0x38AD509C;  // NTXKQ0156E
constexpr uint32_t kInvalidValue = 0x38CF07E7; // NTXWA2023E
constexpr uint32_t kConfigError = 0x38CF0132;  // NTXWA0306E
constexpr uint32_t kNoKey = 0x38CF07C0;        // NTXWA1984W
constexpr uint32_t kInternalCoding = 0x38CF07BD;
constexpr uint32_t kSsoFailed = 0x38CF0804;
constexpr int kCdssoSub = 11;

// The refused value, then the line that names it in the file at source; the start ends.
void log_invalid(const char* source, const std::string& stanza, const char* key,
                 const char* value) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_ISV, VRW_SVC_FATAL, kInvalidValue, "%s%s%s", stanza.c_str(), key,
            value != nullptr ? value : "");
    config_log_item_place(source, stanza.c_str(), key, value,
                          VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR);
}

// true, yes, false or no (any case) into *flag; false for any other text.
bool parse_word(const char* text, unsigned char* flag) {
    if (strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0) {
        *flag = 1;
        return true;
    }
    if (strcasecmp(text, "false") == 0 || strcasecmp(text, "no") == 0) {
        *flag = 0;
        return true;
    }
    return false;
}

// Accepts a decimal number with nothing after it: "60" gives 60, while "60s" and an empty text are
// refused. strtol returns LONG_MAX or LONG_MIN both for those exact numbers and on overflow, so
// errno is cleared first and ERANGE tells the cases apart. On failure *out is left as it was.
bool parse_long(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE)) {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

namespace {
// Only uniqueness matters here, no other data is published through the counter, so relaxed
// ordering is enough.
std::atomic<uint64_t> g_handle_serial{0};
}  // namespace

// fetch_add returns the old count, so the first serial is 1 and 0 stays free to mean "no handle"
// in the refresh caches. Those compare serials and not addresses, because a new handle may be
// allocated where a deleted one was.
VRWFailoverCookieCutter::VRWFailoverCookieCutter()
    : engine(kswcr_engine_new()),
      restoreRules(kswcr_config_new(KSWCR_REFRESH)),
      serial(g_handle_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
    addPatterns.reserve(10);
}

VRWFailoverCookieCutter::~VRWFailoverCookieCutter() {
    kswcr_config_delete(&restoreRules);
    kswcr_engine_delete(&engine);
}

// Keeps the patterns distinct by exact, case-sensitive comparison, so a name that is both
// configured and added by configure itself is matched once per attribute, not twice.
void VRWFailoverCookieCutter::addPattern(const char* pattern) {
    for (const auto& p : addPatterns) {
        if (strcmp(p.c_str(), pattern) == 0) {
            return;
        }
    }
    addPatterns.emplace_back(pattern);
}

// Fills a new handle in one pass: load the entries, read the two attribute stanzas, parse the
// values, then set up the engine and the key. Each step runs only while status is 0, and no step
// returns early, because the loaded entries are released at the end. After a failure the handle is
// partly filled and its creator deletes it.
uint32_t VRWFailoverCookieCutter::configure(const char* source, const ksw_config_interface_s* cfg,
                                            const char* stanzaName, const char* qualifier,
                                            uint32_t opts) {
    options = opts;
    const std::string stanza = stanzaName != nullptr ? stanzaName : "";
    // The position in this table is the index used for values and first() below, so a key can't be
    // moved without changing those numbers.
    static const char* const kKeys[] = {
        "failover-cookies-keyfile", "failover-cookie-lifetime",
        "enable-failover-cookie-for-domain", "failover-update-cookie",
        "failover-require-lifetime-timestamp-validation",
        "failover-require-activity-timestamp-validation", "use-utf8", "tagvalue-prefix"};
    constexpr int kCount = 8;
    // A null entry means "not loaded", which the release loop at the end relies on.
    char** values[kCount] = {};
    uint32_t status = 0;
    for (int i = 0; i < kCount; ++i) {
        bool found = cfg->load_entry(source, stanza.c_str(), qualifier, kKeys[i], &values[i],
                                     i == 7 ? 1 : 0);
        // The first seven entries must be present; only the last, the prefix, may be absent.
        // Stopping here leaves the later entries null.
        if (!found && i < 7) {
            status = kItemMissing;
            break;
        }
    }
    const char* prefix = values[7] != nullptr && values[7][0] != nullptr ? values[7][0] : "tagvalue_";
    const std::string suName = std::string(prefix) + "su-admin";
    // Dereferences values[i] unchecked, so it may be called only for the indexes 0 to 6 and only
    // while status is 0, when they are known to be loaded. An entry without a value reads as an
    // empty text, which both parsers refuse.
    auto first = [&](int i) { return values[i][0] != nullptr ? values[i][0] : ""; };
    if (status == 0) {
        // Attributes that cookies carry.
        ksw_config_pair* pairs = nullptr;
        // A stanza that can't be loaded is no error: addPatterns stays empty and cookies then
        // carry no credential attributes.
        if (cfg->load_stanza(source, (stanza + "-add-attributes").c_str(), qualifier, &pairs)) {
            for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
                if (p->value == nullptr || strcmp(p->value, "add") != 0) {
                    log_invalid(source, stanza + "-add-attributes", p->name, p->value);
                    status = kConfigError;
                    break;
                }
                // These two names switch on stamps that the cookie code computes itself; they are
                // not patterns to look up in the credential.
                if (strcmp(p->name, "session-lifetime-timestamp") == 0) {
                    addLifetimeStamp = 1;
                } else if (strcmp(p->name, "session-activity-timestamp") == 0) {
                    addActivityStamp = 1;
                } else {
                    addPattern(p->name);
                }
            }
            // These two are carried whenever the stanza exists, even if it lists neither.
            if (status == 0) {
                addPattern(suName.c_str());
                addPattern("AUTHENTICATION_LEVEL");
            }
            cfg->release_stanza_data(pairs);
        }
    }
    if (status == 0) {
        // Attributes restored from cookies.
        ksw_config_pair* pairs = nullptr;
        if (cfg->load_stanza(source, (stanza + "-restore-attributes").c_str(), qualifier,
                             &pairs)) {
            // Goes in ahead of the configured rules, since the rules are ordered.
            kswcr_config_add_rule(restoreRules, suName.c_str(), KSWCR_PRESERVE);
            for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
                const char* v = p->value != nullptr ? p->value : "";
                if (strcmp(v, "refresh") == 0) {
                    kswcr_config_add_rule(restoreRules, p->name, KSWCR_REFRESH);
                } else if (strcmp(v, "preserve") == 0) {
                    kswcr_config_add_rule(restoreRules, p->name, KSWCR_PRESERVE);
                } else {
                    log_invalid(source, stanza + "-restore-attributes", p->name, p->value);
                    status = kConfigError;
                    break;
                }
            }
            cfg->release_stanza_data(pairs);
        }
    }
    long n = 0;
    unsigned char flag = 0;
    if (status == 0) {
        if (!parse_long(first(1), &n)) {
            log_invalid(source, stanza, kKeys[1], first(1));
            status = kConfigError;
        } else {
            // Minutes become seconds: 5 gives 300, and zero or less gives 3600, one hour. 35791393
            // * 60 is 2147483580, which still fits in 32 bits; larger numbers are held at
            // INT32_MAX instead of overflowing.
            lifetime = n < 1 ? 3600 : n <= 35791393 ? static_cast<int32_t>(n * 60) : INT32_MAX;
        }
    }
    if (status == 0) {
        if (!parse_word(first(2), &flag)) {
            log_invalid(source, stanza, kKeys[2], first(2));
            status = kConfigError;
        } else {
            domainCookie = flag;
        }
    }
    if (status == 0) {
        // The range test comes before the narrowing cast, as long may be wider than 32 bits.
        // Negative numbers are accepted and turn activity refresh off.
        if (!parse_long(first(3), &n) || n < INT32_MIN || n > INT32_MAX) {
            log_invalid(source, stanza, kKeys[3], first(3));
            status = kConfigError;
        } else {
            updateInterval = static_cast<int32_t>(n);
        }
    }
    if (status == 0) {
        if (!parse_word(first(6), &flag)) {
            log_invalid(source, stanza, kKeys[6], first(6));
            status = kConfigError;
        } else {
            // The sense is inverted: use-utf8 "yes" stores 0, "no" stores 1.
            localCodePage = flag ? 0 : 1;
        }
    }
    for (int i : {4, 5}) {
        if (status != 0) {
            break;
        }
        if (!parse_word(first(i), &flag)) {
            log_invalid(source, stanza, kKeys[i], first(i));
            status = kInvalidValue;
        } else {
            (i == 4 ? requireLifetimeStamp : requireActivityStamp) = flag;
        }
    }
    if (status == 0) {
        // Must follow the restore stanza, because the engine is set up from the rules collected
        // there.
        kswcr_engine_init(engine, restoreRules);
        const char* keyFile = first(0);
        // An empty key file name is logged as a warning only, but the status still makes the
        // initialisation fail.
        if (*keyFile == '\0') {
            VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_WARNING, kNoKey, "");
            status = kNoKey;
        } else if (uint32_t ks = vrw_failover_map_token_status(
                       cdsso_keytab_add_file(VRW_FAILOVER_KEY_NAME, keyFile));
                   ks != 0) {
            log_invalid(source, stanza, kKeys[0], keyFile);
            status = ks;
        }
    }
    // Reached on success and failure alike; entries after a missing one are null and skipped.
    for (auto& v : values) {
        if (v != nullptr) {
            cfg->release_entry_data(v);
        }
    }
    return status;
}

extern "C" {

// Turns the codes of the token and key table functions into this component's statuses. For example
// 8 becomes 0x38CF07B7, the same status that a cookie with a wrong MAC gets, so callers can't tell
// the two apart by status. An unlisted code is logged and becomes kSsoFailed.
uint32_t vrw_failover_map_token_status(uint32_t st) {
    switch (st) {
        case 0:
            return 0;
        case 1:
            return 0x38CF07BC;
        case 4: case 5: case 6:
            return 0x38CF07B8;
        case 7: case 8: case 9:
            return 0x38CF07B7;
        case 12:
            return 0x38CF07C5;
        case 13:
            return 0x38CF07EE;
        default:
            VRW_LOG(VRW_SVC_WWA, kCdssoSub, VRW_SVC_WARNING, kInternalCoding, "%s",
                    "Failover Cookie");
            return kSsoFailed;
    }
}

// On success the caller owns *handle and gives it back through vrw_release_failover_handle. On
// failure *handle is null and the half-configured object is already deleted.
uint32_t vrw_initialize_failover_handle2(const char* source, const ksw_config_interface_s* config,
                                         const char* stanza, const char* qualifier,
                                         uint32_t options, vrw_failover_handle_t* handle) {
    *handle = nullptr;
    auto* h = new (std::nothrow) VRWFailoverCookieCutter;
    if (h == nullptr) {
        return kNoMemory;
    }
    if (uint32_t st = h->configure(source, config, stanza, qualifier, options); st != 0) {
        delete h;
        return st;
    }
    *handle = h;
    return 0;
}

uint32_t vrw_initialize_failover_handle(const char* source, const ksw_config_interface_s* config,
                                        const char* stanza, const char* qualifier,
                                        vrw_failover_handle_t* handle) {
    // Option bit 1 makes authentication pass an IPv4 client address in the numeric field only.
    return vrw_initialize_failover_handle2(source, config, stanza, qualifier, 1, handle);
}

// Clears the caller's handle, so a second call with the same variable does nothing.
void vrw_release_failover_handle(vrw_failover_handle_t* handle) {
    if (handle != nullptr) {
        delete *handle;
        *handle = nullptr;
    }
}

int vrw_failover_is_domain_cookie(vrw_failover_handle_t handle) { return handle->domainCookie; }

// Zero counts as on: it means there is no minimum time between refreshes.
bool vrw_failover_is_activity_checking(vrw_failover_handle_t handle) {
    return handle->updateInterval >= 0;
}
}
