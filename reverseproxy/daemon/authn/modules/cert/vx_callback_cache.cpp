#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"

#include <atomic>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/utils/datastructures/ses_cache.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kKind = 1;
constexpr uint32_t kRoutineFailed = 0x38cf0131;  // NTXWA0305E

// Written by the SSL interfaces' start-up only, before any request.
ses_cache_t* g_cache = nullptr;
unsigned g_creations = 0;

// The engine calls a hook while its flag is set; the statistics component keeps its own.
int g_hooks_on = 1;
bool counting() {
    return _vx_stats_certcallbackcache_enabled.load(std::memory_order_relaxed) != 0;
}
void hit() {
    if (counting()) vx_stats_certcallbackcache_hit();
}
void miss() {
    if (counting()) vx_stats_certcallbackcache_miss();
}
void add() {
    if (counting()) vx_stats_certcallbackcache_add();
}
void del() {
    if (counting()) vx_stats_certcallbackcache_del();
}
void inactive() {
    if (counting()) vx_stats_certcallbackcache_inactive_timeout();
}
void lifetime() {
    if (counting()) vx_stats_certcallbackcache_lifetime_timeout();
}
void lru() {
    if (counting()) vx_stats_certcallbackcache_lru_expired();
}

}  // namespace

unsigned callback_cache_create() {
    if (g_creations++ != 0) {
        return g_creations;
    }
    static const ses_cache_stats_hooks hooks{&g_hooks_on, hit, miss, add, del, inactive, lifetime, lru};
    const int32_t timeout = vx_cfg.certificate_cert_cache_timeout;
    const int32_t max_entries = vx_cfg.certificate_cert_cache_max_entries;
    if (ses_cache_create(timeout > 0 ? static_cast<uint32_t>(timeout) : 0, 0, 0,
                         max_entries > 0 ? static_cast<uint32_t>(max_entries) : 0, 0, 0, 0,
                         &hooks, &g_cache) != 1) {
        g_cache = nullptr;
        vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, "%s%s%ld", WWA_S_GENERAL, VRW_SVC_ERROR,
                    kRoutineFailed, "ses_cache_create", "callback_cache_create", -1L);
    }
    return g_creations;
}

uint32_t callback_cache_add(const char* id, size_t length) {
    if (g_cache == nullptr || id == nullptr || length == 0 || length > INT32_MAX) {
        return 0;
    }
    ses_cache_entry* entry = nullptr;
    if (ses_cache_add(g_cache, kKind, id, static_cast<int32_t>(length), nullptr, 0, nullptr,
                      nullptr, &entry) != 1 ||
        entry == nullptr) {
        return VX_CALLBACK_CACHE_NO_MEMORY;
    }
    ses_cache_release(g_cache, entry);
    return 0;
}

int callback_cache_remove(const char* id, size_t length) {
    if (g_cache == nullptr || id == nullptr || length == 0 || length > INT32_MAX) {
        return 0;
    }
    ses_cache_entry* entry = nullptr;
    if (ses_cache_lookup(g_cache, kKind, id, static_cast<int32_t>(length), 0, 0, &entry) != 1) {
        return 0;
    }
    ses_cache_remove(g_cache, entry);
    return 1;
}

void callback_cache_destroy() {
    if (g_cache != nullptr) {
        ses_cache_destroy(g_cache);
        g_cache = nullptr;
    }
    g_creations = 0;
}
