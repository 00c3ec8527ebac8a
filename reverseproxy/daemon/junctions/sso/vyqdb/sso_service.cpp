// The global sign-on store's credentials (see the header).
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kobr/kobr.h"
#include "platform/ksira/ksira.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/ldap_client.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/vyq_cache.h"

namespace {

inline constexpr int kDirectoryHandleMode = 5;
inline constexpr uint32_t kDirectoryDown = 81;  // tolerated at start-up

uint32_t platform_get_dn(const char* user, char** dn) { return ira_get_dn_utf8(0, user, dn); }
uint32_t platform_handle_get(void** context, void** handle) {
    return ira_handle_get(kDirectoryHandleMode, context, handle);
}
bool platform_handle_retry(void* context, void* handle, uint32_t* status) {
    *status = 0;
    while (ira_handle_retry(context, handle, status) != 0) {
    }
    return *status == 0;
}
void platform_handle_release(void* context, void* handle) { ira_handle_release(context, handle); }
int platform_open_domain(void* handle, const char* domain, Vyq_handle* vyq) {
    return Vyq_open_sec_domain(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, domain, vyq, 0);
}
int platform_get_credential(Vyq_handle vyq, const char* userKey, const char* resource,
                            Vyq_cred_result_t* result) {
    Vyq_cred_request_t request{};
    request.resource = resource;
    return Vyq_getCredential(vyq, userKey, &request, result);
}
void platform_close(Vyq_handle vyq) { Vyq_close(vyq, 0); }

const sso_store_ops kPlatformOps = {platform_get_dn,         platform_handle_get,
                                    platform_handle_retry,   platform_handle_release,
                                    platform_open_domain,    platform_get_credential,
                                    platform_close};

struct Slot {
    Vyq_handle vyq = nullptr;
    void* directory = nullptr;
    void* token = nullptr;  // the directory handle's context, for retry and release
    bool busy = false;
};

struct Service {
    std::mutex pool;
    std::condition_variable freed;
    int waiters = 0;
    Slot slots[SSO_POOL_SLOTS];
    bool directoryInUse = false;
    bool forceDirectory = false;
    zorb_cache* cache = nullptr;
    void* registry = nullptr;
    const sso_store_ops* ops = &kPlatformOps;
};

Service g;

const char* domain() {
    return vx_cfg.ssl_ssl_local_domain != nullptr && *vx_cfg.ssl_ssl_local_domain != '\0'
               ? vx_cfg.ssl_ssl_local_domain
               : "Default";
}

void log_code(uint32_t message, const char* user, unsigned long code) {
    JCT_LOG(VRW_SVC_ERROR, message, "%s%lx", user, code);
}

void log_binding(unsigned long code) { JCT_LOG(VRW_SVC_ERROR, SSO_S_NO_VYQ_BINDING, "%lx", code); }

char* copy_or_null(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

void wipe_and_memfree(char* secret) {
    if (secret != nullptr) {
        explicit_bzero(secret, std::strlen(secret));
        Vyq_memfree(secret);
    }
}

void close_vyq(Slot* slot) {
    if (slot->vyq != nullptr) {
        g.ops->close(slot->vyq);
        slot->vyq = nullptr;
    }
}

void release_directory(Slot* slot) {
    if (slot->directory != nullptr || slot->token != nullptr) {
        g.ops->handle_release(slot->token, slot->directory);
        slot->directory = nullptr;
        slot->token = nullptr;
    }
}

// Opens slot 0 at start-up. A directory that is down (81) or a security domain that cannot be
// opened yet (2) leaves the slot empty: the first look-up opens it.
uint32_t sso_service_connect() {
    std::lock_guard hold(g.pool);
    Slot& slot = g.slots[0];
    uint32_t code = g.ops->handle_get(&slot.token, &slot.directory);
    if (code != 0) {
        log_binding(code);
        slot.token = slot.directory = nullptr;
        return code == kDirectoryDown ? 0u : static_cast<uint32_t>(SSO_S_NO_LDAP_BINDING);
    }
    int vyq = g.ops->open_domain(slot.directory, domain(), &slot.vyq);
    if (vyq == VYQ_S_OK) {
        return 0;
    }
    log_binding(static_cast<unsigned long>(vyq));
    slot.vyq = nullptr;
    release_directory(&slot);
    return vyq == VYQ_E_STALE ? 0u : static_cast<uint32_t>(SSO_S_NO_VYQ_BINDING);
}

// Opens the slot's handles again (or for the first time).
uint32_t sso_service_reopen_slot(int i) {
    Slot& slot = g.slots[i];
    close_vyq(&slot);
    uint32_t code = 0;
    bool ok = slot.directory != nullptr || slot.token != nullptr
                  ? g.ops->handle_retry(slot.token, slot.directory, &code)
                  : (code = g.ops->handle_get(&slot.token, &slot.directory)) == 0;
    if (!ok) {
        log_binding(code);
        return SSO_S_NO_LDAP_BINDING;
    }
    int vyq = g.ops->open_domain(slot.directory, domain(), &slot.vyq);
    if (vyq != VYQ_S_OK) {
        slot.vyq = nullptr;
        log_binding(static_cast<unsigned long>(vyq));
        return SSO_S_NO_VYQ_BINDING;
    }
    return 0;
}

// The lowest free slot, marked busy; waits while all six are busy.
int sso_service_acquire_slot() {
    std::unique_lock hold(g.pool);
    for (;;) {
        for (int i = 0; i < SSO_POOL_SLOTS; ++i) {
            if (!g.slots[i].busy) {
                g.slots[i].busy = true;
                return i;
            }
        }
        // The count goes down however the wait is left (an exception, a cancellation).
        struct Waiting {
            int& n;
            explicit Waiting(int& count) : n(count) { ++n; }
            ~Waiting() { --n; }
        } waiting(g.waiters);
        g.freed.wait(hold);
    }
}

void sso_service_release_slot(int i) {
    std::lock_guard hold(g.pool);
    g.slots[i].busy = false;
    if (g.waiters > 0) {
        g.freed.notify_all();
    }
}

uint32_t sso_service_ldap_get_cred(const char* user, const char* resource, char** userName,
                                   char** password) {
    char* dn = nullptr;
    if (g.ops->get_dn(user, &dn) != 0 || dn == nullptr) {
        std::free(dn);
        return SSO_S_FETCH_FAILED;
    }
    // The user's entry: its name escaped, so that "," "=" or "+" in it name no other entry.
    const std::string key = "cn=" + ksreg::ldap_dn_escape(user) + "," + dn;
    std::free(dn);

    const int i = sso_service_acquire_slot();
    Slot& slot = g.slots[i];
    Vyq_cred_result_t result{};
    uint32_t status = 0;
    bool reopened = false;
    for (;;) {
        if (slot.vyq != nullptr) {
            int code = g.ops->get_credential(slot.vyq, key.c_str(), resource, &result);
            if (code == VYQ_S_OK) {
                status = 0;
                break;
            }
            if (code == VYQ_E_NO_USER_DATA || code == VYQ_E_NO_CREDENTIAL) {
                status = code == VYQ_E_NO_USER_DATA ? SSO_S_NO_USER_DATA : SSO_S_NO_TARGET;
                break;
            }
            // A stale handle is opened again and the look-up repeated, once.
            if (code != VYQ_E_STALE || reopened) {
                log_code(SSO_S_FETCH_FAILED, user, static_cast<unsigned long>(code));
                status = SSO_S_FETCH_FAILED;
                break;
            }
        } else if (reopened) {
            status = SSO_S_NO_VYQ_BINDING;
            break;
        }
        reopened = true;
        status = sso_service_reopen_slot(i);
        if (status != 0) {
            break;
        }
    }
    sso_service_release_slot(i);

    if (status == 0) {
        *userName = copy_or_null(result.id != nullptr ? result.id : "");
        *password = copy_or_null(result.password != nullptr ? result.password : "");
    }
    Vyq_memfree(result.id);
    wipe_and_memfree(result.password);
    if (status == 0 && (*userName == nullptr || *password == nullptr)) {
        std::free(*userName);
        sso_service_free_secret(*password);
        *userName = *password = nullptr;
        status = SSO_S_FETCH_FAILED;
    }
    return status;
}

uint32_t sso_service_registry_get_cred(const char* user, const char* resource, char** userName,
                                       char** password) {
    auto* handle = static_cast<kobr_handle_t>(g.registry);
    kobr_user_t* who = kobr_alloc_user(user, domain());
    kobr_rescreds_t* creds = kobr_alloc_rescreds();
    uint32_t code = KOBR_E_BAD_ARGUMENT;
    if (who != nullptr && creds != nullptr) {
        creds->key = kobr_strdup((std::string("r:") + resource).c_str());
        code = kobr_get_rescreds(handle, who, creds);
        if (code == KOBR_E_RESCREDS_NOT_FOUND) {
            // No credential for the resource: one for the resource group of that name.
            kobr_free(creds->key);
            creds->key = kobr_strdup((std::string("g:") + resource).c_str());
            code = kobr_get_rescreds(handle, who, creds);
        }
    }
    uint32_t status = 0;
    if (code == KOBR_E_RESCREDS_NOT_FOUND) {
        status = SSO_S_NO_TARGET;
    } else if (code != 0) {
        log_code(SSO_S_FETCH_FAILED, user, code);
        status = SSO_S_FETCH_FAILED;
    } else if (creds->id == nullptr || *creds->id == '\0') {
        JCT_LOG(VRW_SVC_ERROR, SSO_S_NO_USER_DATA, "%s", user);
        status = SSO_S_NO_USER_DATA;
    } else if (creds->password == nullptr || *creds->password == '\0') {
        JCT_LOG(VRW_SVC_ERROR, SSO_S_NO_TARGET, "%s", user);
        status = SSO_S_NO_TARGET;
    } else {
        *userName = strdup(creds->id);
        *password = strdup(creds->password);
        if (*userName == nullptr || *password == nullptr) {
            std::free(*userName);
            sso_service_free_secret(*password);
            *userName = *password = nullptr;
            status = SSO_S_FETCH_FAILED;
        }
    }
    kobr_free_user(who);
    kobr_free_rescreds(creds);
    return status;
}

uint32_t sso_service_get_vyq_cred(const char* user, const char* resource, char** userName,
                                  char** password) {
    if (g.cache != nullptr) {
        std::lock_guard hold(g.cache->mutex);
        if (vyq_cache_get(g.cache, user, resource, userName, password)) {
            return 0;
        }
    }
    uint32_t status = 0;
    if (g.directoryInUse || g.forceDirectory) {
        status = sso_service_ldap_get_cred(user, resource, userName, password);
    } else if (g.registry != nullptr) {
        status = sso_service_registry_get_cred(user, resource, userName, password);
    } else {
        status = SSO_S_FETCH_FAILED;  // neither a store nor a registry
    }
    if (status == 0 && g.cache != nullptr) {
        std::lock_guard hold(g.cache->mutex);
        vyq_cache_put(g.cache, user, resource, *userName, *password);
    }
    return status;
}

uint32_t clamp(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

}  // namespace

uint32_t sso_service_init() {
    KSWLDAPClient* client = KSWLDAPClient::instance();
    if (client != nullptr && client->enabled()) {
        if (uint32_t status = sso_service_connect(); status != 0) {
            return status;
        }
        g.directoryInUse = true;
    }
    if (vx_cfg.vyq_cache_vyq_cache_enabled != 0 && g.cache == nullptr) {
        zorb_cache_create(clamp(vx_cfg.vyq_cache_vyq_cache_entry_lifetime),
                          clamp(vx_cfg.vyq_cache_vyq_cache_entry_idle_timeout),
                          static_cast<int32_t>(clamp(vx_cfg.vyq_cache_vyq_cache_size)), &g.cache);
    }
    return 0;
}

uint32_t sso_service_shutdown() {
    {
        std::lock_guard hold(g.pool);
        for (Slot& slot : g.slots) {
            close_vyq(&slot);
            release_directory(&slot);
            slot.busy = false;
        }
        g.directoryInUse = false;
    }
    if (g.cache != nullptr) {
        {
            std::lock_guard hold(g.cache->mutex);
            zorb_cache_clear(g.cache);
        }
        zorb_cache_destroy(g.cache);
        g.cache = nullptr;
    }
    return 0;
}

uint32_t sso_service_get_resource_cred(const char* user, const char* resource, int kind,
                                       char** userName, char** password) {
    if (kind == 1) {
        *userName = strdup(user != nullptr ? user : "");
        const char* dummy = vx_cfg.junction_basicauth_dummy_passwd;
        *password = strdup(dummy != nullptr ? dummy : "");
        return *userName != nullptr && *password != nullptr ? 0u : static_cast<uint32_t>(SSO_S_FETCH_FAILED);
    }
    if (kind != 2) {
        return 0;
    }
    if (user == nullptr || resource == nullptr) {
        return SSO_S_FETCH_FAILED;
    }
    return sso_service_get_vyq_cred(user, resource, userName, password);
}

bool sso_service_kind_supported(int kind) { return kind >= 0 && kind <= 2; }

void sso_service_set_registry_handle(void* handle) { g.registry = handle; }

void sso_service_free_secret(char* secret) {
    if (secret != nullptr) {
        explicit_bzero(secret, std::strlen(secret));
        std::free(secret);
    }
}

void sso_service_set_store_ops(const sso_store_ops* ops) {
    g.ops = ops != nullptr ? ops : &kPlatformOps;
}

void sso_service_force_directory_store(bool on) { g.forceDirectory = on; }

int sso_service_waiters() {
    std::lock_guard hold(g.pool);
    return g.waiters;
}
