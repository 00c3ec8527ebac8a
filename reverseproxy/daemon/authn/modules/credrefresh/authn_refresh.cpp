// Credential refresh of every session of a user through the runtime's refresh engine.
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"

#include <cstdio>
#include <cstdlib>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/authn/credential_refresh.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kBadRule = 0x38cf07f5;                  // NTXWA2037E
constexpr unsigned long kNoOwnerTracking = 0x38b9a41d;     // the cache keeps no owners
constexpr unsigned long kNoSessions = 0x38b9a41c;          // no session

kswcr_engine g_engine = nullptr;  // built once at start, only read afterwards

}  // namespace

void authn_refresh_init(unsigned long* status) {
    AuthnCallTrace trace("authn_refresh_init", status, 8);
    *status = 0;
    kswcr_config config = kswcr_config_new(1);
    kswcr_engine engine = kswcr_engine_new();
    if (config == nullptr || engine == nullptr) {
        abort();
    }
    const config_stanza_table& rules = vx_cfg.credential_refresh_attributes;
    for (const config_stanza_entry* e = rules.entries; e != nullptr && e != rules.end; ++e) {
        uint32_t st = 0;
        kswcr_config_add_rule_string(config, e->name, e->value, &st);
        if (st != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL, kBadRule, "");
            fprintf(stderr, "NTXWA2037E   An invalid result for a credential refresh rule was "
                            "specified.\n");
            exit(1);
        }
    }
    kswcr_engine_init(engine, config);
    kswcr_config_delete(&config);
    kswcr_engine_delete(&g_engine);
    g_engine = engine;
}

void authn_refresh_cleanup() { kswcr_engine_delete(&g_engine); }

void authn_refresh_user_sessions(const char* userName, unsigned long* status) {
    AuthnCallTrace trace("authn_refresh_user_sessions", status);
    *status = 0;
    if (userName == nullptr || *userName == '\0' || g_engine == nullptr) {
        *status = AUTHN_REFRESH_INTERNAL;
        return;
    }
    ZArrayList keys(8, true);
    authn_cache_get_session_list(userName, keys, status);
    if (*status == kNoOwnerTracking) {
        *status = AUTHN_REFRESH_NO_IDS;
        return;
    }
    if (*status == kNoSessions) {
        *status = AUTHN_REFRESH_NOT_LOGGED_IN;
        return;
    }
    if (*status != 0) {
        return;
    }
    unsigned long last = 0;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        auto* key = static_cast<VXCacheKey*>(keys.get(i));
        unsigned long st = 0;
        VXCredsCacheEntry* entry =
            key != nullptr ? authn_cache_find_entry(*key, VXCache::NoExtend, &st) : nullptr;
        if (entry == nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_REFRESH_BAD_ENTRY, "");
            last = AUTHN_REFRESH_BAD_ENTRY;
            continue;
        }
        azn_creds_h_t fresh = AZN_C_INVALID_HANDLE;
        uint32_t rst = 0;
        kswcr_engine_refresh_cred(g_engine, entry->getCredsNoCopy(), &fresh, &rst);
        if (rst == 0 && fresh != AZN_C_INVALID_HANDLE) {
            entry->setCredsNoCopy(fresh);
            entry->setRefreshFailover(1);
        } else if (rst == 0) {
            rst = static_cast<uint32_t>(AUTHN_REFRESH_INTERNAL);
        }
        unsigned long ust = 0;
        authn_cache_unlock_entry(entry, nullptr, &ust);
        if (rst != 0) {
            last = rst;
        } else if (ust != 0) {
            last = ust;
        }
    }
    *status = last;
}
