/*
 * Turns directory lookups for certificate mapping into a C-callable interface with numeric
 * statuses. Initialising a handle reads the configuration, opens one pool per domain, may build a
 * pool for the global catalogue, and may log an administration identity in. A search picks a pool
 * from its base, runs the query there and hands name and DN back in the caller's user record. When
 * stale users are to be removed, the search calls back into code that deletes them through the
 * administration context, which threads share under a mutex. Initialising comes first, and
 * terminating only after the last search has returned.
 */
#include "webruntime/authn/modules/certmapauthn/ldap/rspi_adapter.h"

#include <strings.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_config.h"
#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/ksz/secret.h"
#include "webruntime/authn/modules/certmapauthn/ldap/user_search.h"
#include "webruntime/ksadminapi/ksadminapi.h"

// Searches read config and pools without a lock, which works because nothing changes them once
// initialize has returned. Only adminContext changes later, under adminMutex.
struct rspi_handle_s {
    ad_ldap_config config;
    std::vector<ad_ldap_handle_pool*> pools;  // one per config.domains entry
    // The global-catalogue servers' pool with the e-mail user identity: built, not connected.
    ad_ldap_handle_pool* gcPool = nullptr;
    // The policy administration identity that removes stale users; its context is made
    // when first needed and kept. The password stays sealed outside a login.
    std::mutex adminMutex;
    // Null means that no login has succeeded yet; delete_stale_user then tries one.
    kqadmin_context adminContext = nullptr;
    std::string adminUserId;
    std::string adminDomain;
    std::string adminPassword;  // sealed
};

namespace {

// Logged when the policy server does not answer the administration login at start.
constexpr uint32_t ADLDAP_MSG_NO_ADMIN_CONTEXT = 0x16b48098;

// The code of the response's last message (each traced), 0 without one.
uint32_t response_code(kqadmin_response resp) {
    // The last message wins: with codes 5 and 9 in the response the result is 9. A response
    // without messages gives 0, which callers replace by RSPI_REGISTRY_IOERROR so that a failed
    // call is not taken for success.
    uint32_t code = 0;
    uint32_t count = kqadmin_response_getcount(resp);
    for (uint32_t i = 0; i < count; ++i) {
        code = kqadmin_response_getcode(resp, i);
        const char* text = kqadmin_response_getmessage(resp, i);
        ADLDAP_TRACE(6, "0x%X ( %d ): %s", code, static_cast<int>(code), text != nullptr ? text : "");
    }
    return code;
}

// Logs the administration identity in; the caller holds adminMutex.
uint32_t create_admin_context(rspi_handle_s* h) {
    std::string password;
    if (!ks_deobfuscate_value(h->adminPassword, &password)) {
        ADLDAP_TRACE(1, "Unable to decode password.");
        return RSPI_NO_MEMORY;
    }
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    uint32_t status = RSPI_SUCCESS;
    if (kqadmin_context_createdefault2(h->adminUserId.c_str(), password.c_str(),
                                       h->adminDomain.c_str(), &ctx, &resp) != KQADMIN_SUCCESS) {
        ADLDAP_TRACE(1, "kqadmin_context_createdefault2 failed");
        status = response_code(resp);
        if (status == RSPI_SUCCESS) {
            status = RSPI_REGISTRY_IOERROR;
        }
    }
    // The clear password is wiped on both outcomes, before the status is looked at.
    explicit_bzero(password.data(), password.size());
    kqadmin_free(resp);
    if (status == RSPI_SUCCESS) {
        h->adminContext = ctx;
    } else if (ctx != nullptr) {
        // A context delivered along with a failure is not kept. It needs both steps, delete and
        // then free, as in destroy.
        kqadmin_response gone = nullptr;
        kqadmin_context_delete(ctx, &gone);
        kqadmin_free(gone);
        kqadmin_free(ctx);
    }
    return status;
}

// Removes the policy user whose directory entry is a deleted object.
uint32_t delete_stale_user(rspi_handle_s* h, const std::string& name) {
    // The lock covers login and deletion together, so threads that meet stale users at the same
    // moment make one context and use it one after the other.
    std::lock_guard lock(h->adminMutex);
    if (h->adminContext == nullptr) {
        // A failed login leaves adminContext null, so the next stale user starts another attempt.
        if (uint32_t st = create_admin_context(h); st != RSPI_SUCCESS) {
            ADLDAP_TRACE(1, "ui_create_kqadmin_cxt() returned error 0x%X", st);
            return st;
        }
    }
    kqadmin_response resp = nullptr;
    uint32_t status = RSPI_SUCCESS;
    if (kqadmin_user_delete2(h->adminContext, name.c_str(), 1, &resp) != KQADMIN_SUCCESS) {
        status = response_code(resp);
        if (status == RSPI_SUCCESS) {
            status = RSPI_REGISTRY_IOERROR;
        }
    }
    kqadmin_free(resp);
    return status;
}

// Also runs from the failure exits of initialize on a half-built handle: pools then holds just
// those opened so far, and adminContext may be null.
void destroy(rspi_handle_s* h) {
    for (ad_ldap_handle_pool* pool : h->pools) {
        ad_ldap_pool_free(pool);
    }
    ad_ldap_pool_free(h->gcPool);
    if (h->adminContext != nullptr) {
        kqadmin_response resp = nullptr;
        kqadmin_context_delete(h->adminContext, &resp);
        kqadmin_free(resp);
        kqadmin_free(h->adminContext);
    }
    // On the early failure exits bindPwd can still hold the clear password, so both passwords are
    // overwritten before delete gives their memory back.
    explicit_bzero(h->config.bindPwd.data(), h->config.bindPwd.size());
    explicit_bzero(h->config.pool.sslKeyFilePwd.data(), h->config.pool.sslKeyFilePwd.size());
    delete h;
}

// The caller's bind password: sealed (ks_obfuscate_value) or in clear.
bool decode_password(const rspi_user* user, std::string* clear) {
    // A user without password data counts as one with an empty password, not as an error.
    if (user->authn == nullptr || user->authn->data == nullptr) {
        clear->clear();
        return true;
    }
    std::string stored(user->authn->data);
    if (!ks_is_obfuscated(stored)) {
        *clear = std::move(stored);
        return true;
    }
    bool ok = ks_deobfuscate_value(stored, clear);
    explicit_bzero(stored.data(), stored.size());
    return ok;
}

// Builds the handle step by step and writes *out only at the very end, so a caller does not see a
// handle that failed midway. Each failure after the allocation goes through destroy.
uint32_t initialize(rspi_handle* out, const char* config_path, const rspi_user* bind_user,
                    const char* domain) {
    std::string bind_id;
    std::string bind_pwd;
    if (bind_user != nullptr) {
        bind_id = bind_user->name != nullptr ? bind_user->name : "";
        if (!decode_password(bind_user, &bind_pwd)) {
            ADLDAP_TRACE(1, "Unable to decode password.");
            return RSPI_NO_MEMORY;
        }
    }
    auto* h = new rspi_handle_s();
    uint32_t status = ad_ldap_read_config(config_path != nullptr ? config_path : "", domain,
                                          bind_id, bind_pwd, &h->config);
    explicit_bzero(bind_pwd.data(), bind_pwd.size());
    if (status != RSPI_SUCCESS) {
        ADLDAP_TRACE(1, "AD_LDAP_read_cfgfile() returned error 0x%X", status);
        destroy(h);
        return status;
    }
    for (const ad_domain_entry& entry : h->config.domains) {
        ad_ldap_handle_pool* pool = nullptr;
        status = ad_ldap_pool_open(h->config.pool, entry.dn, entry.hostList, h->config.bindDN,
                                   h->config.bindPwd, &pool);
        if (status != RSPI_SUCCESS) {
            ADLDAP_TRACE(1, "No connection pool for %s (0x%X)", entry.dn.c_str(), status);
            destroy(h);
            return status;
        }
        // Pools are appended in the order of config.domains, so pools[i] belongs to domains[i];
        // select_pool indexes by that. One domain that fails to open fails the whole call.
        h->pools.push_back(pool);
    }
    if (h->config.useEmailAsUserId) {
        std::string hosts;
        for (const std::string& host : ad_ldap_split_hosts(h->config.gcServerList)) {
            // Gives each server the catalogue port and joins them with "|": gc1 and gc2 with port
            // 3268 become "gc1:3268|gc2:3268".
            hosts += (hosts.empty() ? "" : "|") + host + ":" + std::to_string(h->config.gcPort);
        }
        const ad_domain_entry& root = h->config.domains[h->config.root];
        status = ad_ldap_pool_create(h->config.pool, root.dn, hosts, h->config.bindDN,
                                     h->config.bindPwd, &h->gcPool);
        if (status != RSPI_SUCCESS) {
            destroy(h);
            return status;
        }
    }
    // The administration identity, for removing stale users.
    if (h->config.deleteStaleUsers) {
        h->adminUserId = h->config.bindId;
        h->adminDomain = domain;
        const ad_domain_entry& root = h->config.domains[h->config.root];
        if (h->config.multiDomain == 2 && h->adminUserId.find('@') == std::string::npos) {
            h->adminUserId += "@" + root.dottedName;
        }
        // The sealed copy has to be made here, while bindPwd is still filled; logins made later,
        // during a search, have nothing else to use.
        if (!ks_obfuscate_value(h->config.bindPwd, &h->adminPassword)) {
            ADLDAP_TRACE(1, "Unable to duplicate string for either domain, userID or other.");
            destroy(h);
            return RSPI_NO_MEMORY;
        }
        // No other thread knows the handle yet; the lock meets the precondition of
        // create_admin_context. Its scope ends with this block, so the mutex is free again before
        // destroy can delete it below.
        std::lock_guard lock(h->adminMutex);
        status = create_admin_context(h);
        // Only an unreachable server is tolerated. Any other failure, such as a refused login,
        // stays in status and ends initialisation below.
        if (status == KQADMIN_E_NO_SERVER) {
            // Made again when a user is to be removed.
            ADLDAP_TRACE(1, "INFO:Unable to create an kqadmin context for the AD LDAP registry "
                            "handle");
            adldap_message(ADLDAP_MSG_NO_ADMIN_CONTEXT, "%s", h->adminUserId.c_str());
            status = RSPI_SUCCESS;
        }
    }
    // Comes after the last use of the clear password, by the pools and the sealing, and before the
    // status check, so both outcomes pass through it.
    explicit_bzero(h->config.bindPwd.data(), h->config.bindPwd.size());
    h->config.bindPwd.clear();
    if (status != RSPI_SUCCESS) {
        destroy(h);
        return status;
    }
    *out = h;
    return RSPI_SUCCESS;
}

// The pool of the domain the base selects; 19 when that domain is not configured.
uint32_t select_pool(rspi_handle_s* h, const std::string& base, ad_ldap_handle_pool** pool) {
    const ad_ldap_config& c = h->config;
    std::string dotted;
    if (uint32_t st = ad_ldap_selector_domain(base, c.domains[c.root].dn, &dotted);
        st != RSPI_SUCCESS) {
        return st;
    }
    for (size_t i = 0; i < c.domains.size(); ++i) {
        if (strcasecmp(c.domains[i].dottedName.c_str(), dotted.c_str()) == 0) {
            *pool = h->pools[i];
            return RSPI_SUCCESS;
        }
    }
    ADLDAP_TRACE(1, "No AD domain %s is configured", dotted.c_str());
    return RSPI_DOMAIN_NOT_FOUND;
}

uint32_t search(rspi_handle_s* h, rspi_user* user, const char* base, const char* attribute,
                const char* filter) {
    ad_ldap_handle_pool* pool = nullptr;
    if (uint32_t st = select_pool(h, base, &pool); st != RSPI_SUCCESS) {
        return st;
    }
    certmap_found_user found;
    // A name the caller has already set is the starting value of the result; what is written back
    // is whatever found holds after the search.
    if (user->name != nullptr) {
        found.name = user->name;
        found.has_name = true;
    }
    // Left unset unless the setting is on, which is how certmap_search_user learns whether it may
    // remove the policy user.
    certmap_stale_user_fn delete_stale;
    if (h->config.deleteStaleUsers) {
        delete_stale = [h](const std::string& name) { return delete_stale_user(h, name); };
    }
    uint32_t status = certmap_search_user(pool, base, attribute, filter,
                                          h->config.returnRegistryId, delete_stale, &found);
    // A deleted directory object goes on past this point, because its name and DN are still handed
    // to the caller together with status 10. Other failures leave user untouched.
    if (status != RSPI_SUCCESS && status != RSPI_REGISTRY_NOUSER) {
        return status;
    }
    // Both copies are made before the old strings are freed, so running out of memory leaves user
    // as it was. An entry without the attribute gives a null name.
    char* name = found.has_name ? rspi_strdup(found.name.c_str()) : nullptr;
    char* dn = rspi_strdup(found.dn.c_str());
    if ((found.has_name && name == nullptr) || dn == nullptr) {
        rspi_free(name);
        rspi_free(dn);
        return RSPI_NO_MEMORY;
    }
    rspi_free(user->name);
    rspi_free(user->dn);
    user->name = name;
    user->dn = dn;
    return status;
}

}  // namespace

extern "C" {

uint32_t rspi_lib_init(void) { return ad_ldap_lib_init(); }

uint32_t rspi_initialize(rspi_handle* handle, const char* config_path, const rspi_user* bind_user,
                         const char* domain) {
    ADLDAP_TRACE(6, "CEI ENTRY: %s\n", "rspi_initialize");
    uint32_t status = RSPI_INVALID_CONFIG;
    if (handle != nullptr) {
        *handle = nullptr;
        // Running out of memory becomes a status here, since an exception must not cross the C
        // interface.
        try {
            status = initialize(handle, config_path, bind_user,
                                domain != nullptr ? domain : "default");
        } catch (const std::bad_alloc&) {
            status = RSPI_NO_MEMORY;
        }
    }
    ADLDAP_TRACE(6, "status:  0x%8.8lx\n", static_cast<unsigned long>(status));
    ADLDAP_TRACE(6, "CEI EXIT: %s\n", "rspi_initialize");
    return status;
}

uint32_t rspi_search_for_user(rspi_handle handle, rspi_user* user, const char* base,
                              const char* attribute, const char* filter) {
    ADLDAP_TRACE(6, "CEI ENTRY: %s\n", "rspi_search_for_user");
    uint32_t status = RSPI_INVALID_CONFIG;
    if (handle != nullptr && user != nullptr && base != nullptr && attribute != nullptr &&
        filter != nullptr) {
        try {
            status = search(handle, user, base, attribute, filter);
        } catch (const std::bad_alloc&) {
            status = RSPI_NO_MEMORY;
        }
    }
    ADLDAP_TRACE(6, "status:  0x%8.8lx\n", static_cast<unsigned long>(status));
    ADLDAP_TRACE(6, "CEI EXIT: %s\n", "rspi_search_for_user");
    return status;
}

// Frees the handle at once without waiting for running searches, so the caller must have ended
// them first.
uint32_t rspi_terminate(rspi_handle handle) {
    ADLDAP_TRACE(6, "CEI ENTRY: %s\n", "rspi_terminate");
    if (handle != nullptr) {
        destroy(handle);
    }
    ADLDAP_TRACE(6, "CEI EXIT: %s\n", "rspi_terminate");
    return RSPI_SUCCESS;
}
}
