/*
 * Keeps a bounded set of bound connections to the hosts of one domain and lends them out one lease
 * at a time. A connection travels from a slot to a lease and back, and the pool's generation
 * number tells whether it still belongs to the current set when it returns. A reset raises the
 * generation, closes the idle slots and reconnects them, trying the hosts in order until one
 * accepts a bind for every slot that is due. The pool's mutex guards the slots, counters and
 * current host; the internal connect and reset functions expect it to be held, so a reconnect
 * makes other callers wait.
 */
#include "platform/kobr/ad_ldap/ad_ldap_pool.h"

#include <string.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "platform/kobr/ad_ldap/ad_ldap_client.h"
#include "platform/kobr/ad_ldap/ad_ldap_trace.h"
#include "platform/kobr/ad_ldap/rspi_status.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksz/secret.h"

namespace {

constexpr size_t kMaxHostLength = 63;
// The signature algorithms allowed under sp800-131-strict: RSA and ECDSA with SHA-224 up to
// SHA-512, so SHA-1 is left out.
constexpr char kStrictSigalgs[] =
    "TRV_TLS_SIGALG_RSA_WITH_SHA224,TRV_TLS_SIGALG_RSA_WITH_SHA256,"
    "TRV_TLS_SIGALG_RSA_WITH_SHA384,TRV_TLS_SIGALG_RSA_WITH_SHA512,"
    "TRV_TLS_SIGALG_ECDSA_WITH_SHA224,TRV_TLS_SIGALG_ECDSA_WITH_SHA256,"
    "TRV_TLS_SIGALG_ECDSA_WITH_SHA384,TRV_TLS_SIGALG_ECDSA_WITH_SHA512";

// A timeout of 0 or less selects the synchronous calls in ad_ldap_ops, but they still need a
// bound: 15 gives 15 seconds, while 0 or -1 gives ADLDAP_FIXED_TIMEOUT_SECONDS. The wait for a
// free slot uses the same number.
int bound_seconds(const ad_ldap_pool_settings& s) {
    return s.ldapClientTimeout > 0 ? s.ldapClientTimeout : ADLDAP_FIXED_TIMEOUT_SECONDS;
}

// Clamps the configured count to 1..ADLDAP_MAX_SLOTS, so 0 gives one slot and a value that is too
// large cannot index past the array. Every loop over the slots uses it.
int used_slots(const ad_ldap_handle_pool* pool) {
    int n = pool->settings.maxConnections;
    return n < 1 ? 1 : n > ADLDAP_MAX_SLOTS ? ADLDAP_MAX_SLOTS : n;
}

// A slot is due for a connect when it is marked and its generation is behind the pool's. Both
// fields are updated only after a whole pass succeeds, so a failed pass leaves its slots pending
// for the next one.
bool pending(const ad_ldap_handle_pool* pool, const ad_ldap_slot& slot) {
    return slot.needsReset == 1 && slot.generation != pool->generation;
}

// Clears busy without lowering inUse, so the caller must have settled that count already. Pending
// slots are idle, which makes this fit for them.
void close_slot(ad_ldap_slot* slot) {
    if (slot->ld != nullptr) {
        g_adldap.ldap_unbind_s(slot->ld);
        slot->ld = nullptr;
    }
    slot->busy = 0;
}

const char* code_text(int code) {
    const char* text = g_adldap.ldap_err2string(code);
    return text != nullptr ? text : "";
}

// The process's SSL client under the compliance mode; 0 or the failure's status.
uint32_t set_up_ssl(const ad_ldap_pool_settings& s) {
    if (s.sslKeyFile.empty()) {
        ADLDAP_TRACE(1, "SSL key file and pwd are NULL . When use SSL in AD_ldap these value can "
                        "not be NULL");
        return RSPI_INVALID_CONFIG;
    }
    // Without a configured mode the process counts as "none", which below switches the FIPS mode
    // off; the other modes outside Suite B switch it on.
    const char* mode = getCompliance();
    std::string compliance = mode != nullptr ? mode : "none";
    const char* key_file = s.sslKeyFile.c_str();
    if (compliance == "suite-b-128" || compliance == "suite-b-192") {
        // An older client library may lack this entry point. Suite B was asked for explicitly, so
        // the setup fails here and does not go on with weaker settings.
        if (g_adldap.ldap_ssl_set_suiteb_mode == nullptr) {
            adldap_message(ADLDAP_MSG_SSL_POLICY, "the directory client offers no Suite B mode");
            return RSPI_REGISTRY_IOERROR;
        }
        int code = g_adldap.ldap_ssl_set_suiteb_mode(compliance == "suite-b-128" ? "128" : "192");
        if (code != 0) {
            ADLDAP_TRACE(1, "p_ldap_ssl_set_suiteb_mode for %s failed with 0x%X -->%s", key_file,
                         code, code_text(code));
            return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
        }
    } else {
        if (g_adldap.ldap_ssl_set_fips_mode_np != nullptr) {
            int code = g_adldap.ldap_ssl_set_fips_mode_np(compliance == "none" ? 0 : 1);
            if (code != 0) {
                ADLDAP_TRACE(1, "p_ldap_ssl_set_fips_mode_np for %s failed with 0x%X -->%s",
                             key_file, code, code_text(code));
                return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
            }
            ADLDAP_TRACE(3, "FIPS mode of the directory client set for %s", compliance.c_str());
        }
        if (compliance == "sp800-131-strict") {
            if (g_adldap.ldap_ssl_set_extn_sigalg == nullptr) {
                adldap_message(ADLDAP_MSG_SSL_POLICY,
                               "the directory client cannot restrict the signature algorithms "
                               "for %s",
                               compliance.c_str());
                return RSPI_REGISTRY_IOERROR;
            }
            int code = g_adldap.ldap_ssl_set_extn_sigalg(kStrictSigalgs);
            if (code != 0) {
                ADLDAP_TRACE(1, "p_ldap_ssl_set_extn_sigalg for %s failed with 0x%X -->%s",
                             key_file, code, code_text(code));
                return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
            }
        }
    }
    int reason = 0;
    // An empty key file password is passed as null and not as an empty text.
    int code = g_adldap.ldap_ssl_client_init(
        key_file, s.sslKeyFilePwd.empty() ? nullptr : s.sslKeyFilePwd.c_str(), 0, &reason);
    // The SSL client belongs to the process while this setup runs on each connect pass, so later
    // passes find it initialised already. That code counts as success.
    if (code != 0 && code != XRM_SSL_ALREADY_INITIALIZED) {
        ADLDAP_TRACE(1, "p_ldap_ssl_client_init for %s failed with 0x%X", key_file, code);
        ADLDAP_TRACE(1, "p_ldap_ssl_client_init reason code=%d\n", reason);
        return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
    }
    return RSPI_SUCCESS;
}

// The options form a chain: each is set only if its text is not empty and the earlier ones
// succeeded. An empty text leaves the library's default in place. On failure ld stays open, and
// the caller has to unbind it.
uint32_t set_ssl_options(LDAP* ld, const ad_ldap_pool_settings& s) {
    int code = 0;
    if (!s.sslProtocols.empty()) {
        code = g_adldap.ldap_set_option(ld, XRM_OPT_SSL_SECURITY_PROTOCOL, s.sslProtocols.c_str());
        ADLDAP_TRACE(5, "\np_ldap_set_option(LDAP_OPT_SSL_SECURITY_PROTOCOL, '%s')=%d\n",
                     s.sslProtocols.c_str(), code);
    }
    if (code == 0 && !s.sslCipherSpecs.empty()) {
        code = g_adldap.ldap_set_option(ld, XRM_OPT_SSL_CIPHER, s.sslCipherSpecs.c_str());
        ADLDAP_TRACE(5, "\np_ldap_set_option(LDAP_OPT_SSL_CIPHER, '%s')=%d\n",
                     s.sslCipherSpecs.c_str(), code);
    }
    if (code == 0 && !s.tls12CipherSpecs.empty()) {
        code = g_adldap.ldap_set_option(ld, XRM_OPT_SSL_CIPHER_EX, s.tls12CipherSpecs.c_str());
        ADLDAP_TRACE(5, "\np_ldap_set_option(LDAP_OPT_SSL_CIPHER_EX, '%s')=%d\n",
                     s.tls12CipherSpecs.c_str(), code);
    }
    if (code == 0) {
        return RSPI_SUCCESS;
    }
    if (code == LDAP_PARAM_ERROR) {
        adldap_message(ADLDAP_MSG_SSL_POLICY, "the directory client refuses the SSL options");
    }
    return ad_ldap_map_error(code, ADLDAP_KIND_REGISTRY);
}

// A new connection to host with the pool's options, or null.
LDAP* open_connection(const ad_ldap_handle_pool* pool, const std::string& host,
                      uint32_t* status) {
    const ad_ldap_pool_settings& s = pool->settings;
    // The ports are fixed: 636 for LDAP over SSL, 389 otherwise.
    LDAP* ld = s.useSSL ? g_adldap.ldap_ssl_init(host.c_str(), 636, nullptr)
                        : g_adldap.ldap_init(host.c_str(), 389);
    if (ld == nullptr) {
        ADLDAP_TRACE(1, "(Assuming Server Down) NULL LDAP Handle: %s",
                     s.useSSL ? "ldap_ssl_init" : "ldap_init");
        *status = RSPI_SERVER_DOWN;
        return nullptr;
    }
    if (s.useSSL) {
        *status = set_ssl_options(ld, s);
        if (*status != RSPI_SUCCESS) {
            g_adldap.ldap_unbind_s(ld);
            return nullptr;
        }
    }
    // A refused option from here on is traced and the connection used anyway, with the library's
    // default; only the SSL options above are mandatory.
    int v3 = 3;
    int code = g_adldap.ldap_set_option(ld, XRM_OPT_PROTOCOL_VERSION, &v3);
    if (code != 0) {
        ADLDAP_TRACE(1, "LDAP_OPT_PROTOCOL_VERSION: p_ldap_set_option failed with 0x%X", code);
        ADLDAP_TRACE(1, "LDAP_OPT_PROTOCOL_VERSION: using LDAP default...");
    }
    // Also bounds the connect and every synchronous operation.
    int seconds = bound_seconds(s);
    code = g_adldap.ldap_set_option(ld, XRM_OPT_TIMEOUT, &seconds);
    if (code != 0) {
        ADLDAP_TRACE(1, "LDAP_OPT_TIMEOUT: p_ldap_set_option failed with 0x%X", code);
        ADLDAP_TRACE(1, "LDAP_OPT_TIMEOUT: using LDAP default...");
    }
    // With referrals off the client does not follow the server's pointers to other servers, so the
    // connection keeps talking to the host it was opened for.
    code = g_adldap.ldap_set_option(ld, XRM_OPT_REFERRALS, LDAP_OPT_OFF);
    if (code != 0) {
        ADLDAP_TRACE(1, "LDAP_OPT_REFERRALS: p_ldap_set_option failed with 0x%X", code);
    }
    *status = RSPI_SUCCESS;
    return ld;
}

// Connects every pending slot of one host; 0 when all got bound.
uint32_t connect_host(ad_ldap_handle_pool* pool, const std::string& host) {
    // An overlong name fails this host only; connect_pending then moves on to the next one in the
    // list.
    if (host.size() > kMaxHostLength) {
        ADLDAP_TRACE(1, "host name over %zu characters: %s", kMaxHostLength, host.c_str());
        return RSPI_INVALID_CONFIG;
    }
    // Slots that get bound stay pending until the whole host has succeeded. If h1 binds two of
    // three slots and fails on the third, the pass over h2 starts again at the first slot, so the
    // slots of one pass end up on the same host. With no pending slot the host counts as connected
    // without being contacted.
    for (int i = 0; i < used_slots(pool); ++i) {
        ad_ldap_slot& slot = pool->slots[i];
        if (!pending(pool, slot)) {
            continue;
        }
        uint32_t status = RSPI_SERVER_DOWN;
        // Another failure than server down gets one more try on a fresh connection; close_slot
        // drops the previous one first. A connection that cannot even be opened ends the host at
        // once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            close_slot(&slot);
            slot.ld = open_connection(pool, host, &status);
            if (slot.ld == nullptr) {
                return status;
            }
            std::string password;
            if (!ks_deobfuscate_value(pool->bindPwd, &password)) {
                return RSPI_NO_MEMORY;
            }
            ad_ldap_handle op;
            op.ldapConnection = slot.ld;
            op.currentHost = host.c_str();
            op.ldapClientTimeout = pool->settings.ldapClientTimeout;
            uint32_t result = 0;
            status = ad_ldap_bind(&op, pool->bindDN.c_str(), password.c_str(), ADLDAP_USE_LDAP,
                                  host.c_str(), __LINE__, __FILE__, &result);
            // Wipes the clear password before the status is looked at, so that no exit below
            // leaves it in memory.
            explicit_bzero(password.data(), password.size());
            if (status == RSPI_SUCCESS) {
                break;
            }
            // A server that did not answer is not asked again.
            if (status == RSPI_SERVER_DOWN) {
                return status;
            }
        }
        if (status != RSPI_SUCCESS) {
            return status;
        }
    }
    return RSPI_SUCCESS;
}

uint32_t reset_pool(ad_ldap_handle_pool* pool);

// Connects every pending slot; the caller holds the pool's mutex.
uint32_t connect_pending(ad_ldap_handle_pool* pool) {
    ADLDAP_TRACE(8, "useSSL = %d\n", pool->settings.useSSL ? 1 : 0);
    // Stale connections go first, so a failing SSL setup below leaves none of them behind in a
    // pending slot.
    for (int i = 0; i < used_slots(pool); ++i) {
        if (pending(pool, pool->slots[i])) {
            close_slot(&pool->slots[i]);
        }
    }
    uint32_t status = RSPI_SUCCESS;
    if (pool->settings.useSSL) {
        status = set_up_ssl(pool->settings);
    }
    bool failed_current = false;
    if (status == RSPI_SUCCESS) {
        // While a host is in use it is the only candidate, so that a replaced connection joins the
        // others there. The full list is walked only after currentHost has been cleared.
        std::vector<std::string> hosts =
            pool->currentHost.empty() ? pool->hosts : std::vector<std::string>{pool->currentHost};
        // No host to try counts as no controller answering.
        status = RSPI_SERVER_DOWN;
        for (const std::string& host : hosts) {
            status = connect_host(pool, host);
            if (status == RSPI_SUCCESS) {
                pool->currentHost = host;
                break;
            }
            ADLDAP_TRACE(1, "NO LDAP HANDLES for %s!", host.c_str());
            if (host == pool->currentHost) {
                failed_current = true;
                break;
            }
        }
    }
    // Only now do the slots leave the pending state, after the host has bound them all.
    if (status == RSPI_SUCCESS) {
        for (int i = 0; i < used_slots(pool); ++i) {
            ad_ldap_slot& slot = pool->slots[i];
            if (pending(pool, slot)) {
                slot.needsReset = 0;
                slot.generation = pool->generation;
            }
        }
        pool->down = 0;
    } else {
        // Forgets the host and drops the connections that were bound before the failure, so a
        // partly connected set is not lent out.
        pool->currentHost.clear();
        for (int i = 0; i < used_slots(pool); ++i) {
            if (pending(pool, pool->slots[i])) {
                close_slot(&pool->slots[i]);
            }
        }
        // The host in use has failed, so the whole pool moves. With hosts h1 and h2 and h2
        // current, a failed replacement on h2 starts a new generation that tries h1 first. The
        // recursion ends after one level, because currentHost is empty by then and no host in the
        // list is.
        if (failed_current) {
            status = reset_pool(pool);
        } else if (status == RSPI_SERVER_DOWN) {
            // Set when the last status was server down. A later take then rebuilds the pool at
            // once and does not look for a slot.
            ADLDAP_TRACE(1, "Server Down: Setting pool->down!");
            pool->down = 1;
        }
    }
    ADLDAP_TRACE(8, "status:  0x%8.8lx\n", static_cast<unsigned long>(status));
    return status;
}

// A new generation: idle connections closed, busy ones replaced when given back, the host list
// walked from its first host. The caller holds the pool's mutex.
uint32_t reset_pool(ad_ldap_handle_pool* pool) {
    // Connections that are out keep the old number, and ad_ldap_pool_give_back recognises them by
    // it. If generation 4 becomes 5 while slot 2 is lent, slot 2 comes back with 4 and is
    // replaced.
    ++pool->generation;
    for (int i = 0; i < used_slots(pool); ++i) {
        ad_ldap_slot& slot = pool->slots[i];
        if (slot.busy == 0) {
            close_slot(&slot);
            slot.needsReset = 1;
        }
    }
    pool->currentHost.clear();
    return connect_pending(pool);
}

bool a_slot_free(const ad_ldap_handle_pool* pool) {
    for (int i = 0; i < used_slots(pool); ++i) {
        if (pool->slots[i].busy == 0) {
            return true;
        }
    }
    return false;
}

// An absolute time on the monotonic clock, matching the clock that ad_ldap_pool_create sets on the
// condition variable. With different clocks the timed wait would end at the wrong moment.
struct timespec deadline_after(int seconds) {
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += seconds;
    return at;
}

}  // namespace

// Empty items are dropped, so "h1||h2|" gives h1 and h2, and an empty list gives no hosts. The
// position moves at least one past the separator in each round, which ends the loop.
std::vector<std::string> ad_ldap_split_hosts(const std::string& list) {
    std::vector<std::string> hosts;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find('|', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        if (end > at) {
            hosts.push_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
    return hosts;
}

// Builds the pool without contacting a server. On failure *out stays null and what was set up
// before is undone in reverse.
uint32_t ad_ldap_pool_create(const ad_ldap_pool_settings& settings, const std::string& domain_dn,
                             const std::string& host_list, const std::string& bind_dn,
                             const std::string& bind_pwd, ad_ldap_handle_pool** out) {
    *out = nullptr;
    // In LDAP a simple bind with a DN and an empty password is an unauthenticated bind, which a
    // server may accept without checking anything, so empty values are refused here.
    if (bind_dn.empty() || bind_pwd.empty()) {
        ADLDAP_TRACE(1, "Invalid DN or password");
        return RSPI_INVALID_PASSWORD;
    }
    auto* pool = new (std::nothrow) ad_ldap_handle_pool();
    if (pool == nullptr) {
        return RSPI_NO_MEMORY;
    }
    pool->domainDN = domain_dn;
    pool->bindDN = bind_dn;
    pool->settings = settings;
    pool->hosts = ad_ldap_split_hosts(host_list);
    if (!ks_obfuscate_value(bind_pwd, &pool->bindPwd)) {
        delete pool;
        return RSPI_NO_MEMORY;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
        ADLDAP_TRACE(1, "pthread_mutex_init failed!");
        pthread_condattr_destroy(&attr);
        delete pool;
        return RSPI_REGISTRY_INITERROR;
    }
    if (pthread_cond_init(&pool->cond, &attr) != 0) {
        ADLDAP_TRACE(1, "pthread_cond_init failed!");
        pthread_condattr_destroy(&attr);
        pthread_mutex_destroy(&pool->mutex);
        delete pool;
        return RSPI_REGISTRY_INITERROR;
    }
    pthread_condattr_destroy(&attr);
    // Differs from the 0 that ad_ldap_pool_open gives its slots, which is what makes them pending.
    pool->generation = 1;
    *out = pool;
    return RSPI_SUCCESS;
}

uint32_t ad_ldap_pool_open(const ad_ldap_pool_settings& settings, const std::string& domain_dn,
                           const std::string& host_list, const std::string& bind_dn,
                           const std::string& bind_pwd, ad_ldap_handle_pool** out) {
    *out = nullptr;
    if (bind_pwd.empty()) {
        ADLDAP_TRACE(1, "Invalid password");
        return RSPI_INVALID_PASSWORD;
    }
    ad_ldap_handle_pool* pool = nullptr;
    if (uint32_t st = ad_ldap_pool_create(settings, domain_dn, host_list, bind_dn, bind_pwd, &pool);
        st != RSPI_SUCCESS) {
        return st;
    }
    // No other thread knows the pool yet; the lock is taken because connect_pending expects it to
    // be held.
    pthread_mutex_lock(&pool->mutex);
    for (int i = 0; i < used_slots(pool); ++i) {
        pool->slots[i].needsReset = 1;
        pool->slots[i].generation = 0;
    }
    uint32_t status = connect_pending(pool);
    pthread_mutex_unlock(&pool->mutex);
    if (status != RSPI_SUCCESS) {
        ad_ldap_pool_free(pool);
        return status;
    }
    *out = pool;
    return RSPI_SUCCESS;
}

// Lends a connected idle slot, waits when all slots are out, and rebuilds the pool at most once
// when it is down or has no usable connection. On failure slotIndex stays -1, so giving such a
// lease back does nothing to the pool.
uint32_t ad_ldap_pool_take(ad_ldap_handle_pool* pool, ad_ldap_lease* lease) {
    lease->slotIndex = -1;
    lease->op = ad_ldap_handle();
    if (pthread_mutex_lock(&pool->mutex) != 0) {
        ADLDAP_TRACE(1, "pthread_mutex_lock failed!");
        return RSPI_REGISTRY_IOERROR;
    }
    // Computed once before the loop, so repeated wake-ups share one time limit and do not each
    // start a new one.
    const struct timespec deadline = deadline_after(bound_seconds(pool->settings));
    uint32_t status = RSPI_SUCCESS;
    bool reset_done = false;
    while (true) {
        if (pool->down == 0) {
            for (int i = 0; i < used_slots(pool); ++i) {
                ad_ldap_slot& slot = pool->slots[i];
                if (slot.busy == 0 && slot.ld != nullptr) {
                    slot.busy = 1;
                    ++pool->inUse;
                    lease->slotIndex = i;
                    lease->host = pool->currentHost;
                    lease->op.ldapConnection = slot.ld;
                    // Points into the lease's own string, so the operation handle is valid only
                    // while this lease stays in place and its host is unchanged.
                    lease->op.currentHost = lease->host.c_str();
                    lease->op.ldapClientTimeout = pool->settings.ldapClientTimeout;
                    pthread_mutex_unlock(&pool->mutex);
                    return RSPI_SUCCESS;
                }
            }
            if (pool->inUse >= used_slots(pool)) {
                // give_back signals only when this count is above zero, so it has to be raised
                // before the wait releases the mutex.
                ++pool->waiters;
                int rc = pthread_cond_timedwait(&pool->cond, &pool->mutex, &deadline);
                --pool->waiters;
                if (rc == ETIMEDOUT) {
                    ADLDAP_TRACE(1, "(waiters=%d) no connection became free in time",
                                 pool->waiters);
                    status = RSPI_SERVER_DOWN;
                    break;
                }
                if (rc != 0) {
                    ADLDAP_TRACE(1, "(waiters=%d) pthread_cond_wait failed with %d!",
                                 pool->waiters, rc);
                    status = RSPI_REGISTRY_IOERROR;
                    break;
                }
                // A wake-up promises nothing: another thread may have taken the slot, or the pool
                // may have gone down, so everything is checked again.
                continue;
            }
        }
        // Down, or no usable connection: one rebuild per take.
        if (reset_done) {
            break;
        }
        if (pool->down != 0) {
            ADLDAP_TRACE(3, "Server is DOWN??? and Handle is %s", "NULL");
        } else {
            ADLDAP_TRACE(3, "LDAP Handle not found in pool.  Need reset!");
        }
        status = reset_pool(pool);
        reset_done = true;
        if (status != RSPI_SUCCESS) {
            ADLDAP_TRACE(1, "Reset pool failed with error 0x%X!", status);
            // This thread may have used up the signal for a free slot and now leaves without it.
            // Passing the signal on lets another waiter try its own rebuild before its time runs
            // out.
            if (pool->waiters > 0 && a_slot_free(pool)) {
                pthread_cond_signal(&pool->cond);
            }
            break;
        }
    }
    // Reached after a rebuild that succeeded but still left no connection for this caller.
    if (status == RSPI_SUCCESS) {
        status = RSPI_SERVER_DOWN;
    }
    pthread_mutex_unlock(&pool->mutex);
    return status;
}

// The slot is marked idle before anything else, so a reset below closes and reconnects it together
// with the other idle ones. The status tells how a reconnect went; the lease itself is finished in
// any case.
uint32_t ad_ldap_pool_give_back(ad_ldap_handle_pool* pool, ad_ldap_lease* lease, int reset) {
    uint32_t status = RSPI_SUCCESS;
    if (pthread_mutex_lock(&pool->mutex) != 0) {
        ADLDAP_TRACE(1, "pthread_mutex_lock failed!");
        lease->slotIndex = -1;
        return RSPI_REGISTRY_IOERROR;
    }
    // Skips a lease that holds no slot. As slotIndex is set to -1 at the end, giving the same
    // lease back twice does not lower inUse twice.
    if (lease->slotIndex >= 0 && lease->slotIndex < used_slots(pool)) {
        ad_ldap_slot& slot = pool->slots[lease->slotIndex];
        slot.busy = 0;
        --pool->inUse;
        if (slot.generation != pool->generation) {
            // Replaced on its way back: the pool moved on while it was out.
            slot.needsReset = 1;
            status = connect_pending(pool);
            // The caller's complaint concerns a connection of an older generation, so it must not
            // tear down the current one.
            reset = 0;
        }
        if (reset == 1) {
            status = reset_pool(pool);
        }
        if (pool->waiters > 0) {
            pthread_cond_signal(&pool->cond);
        }
    }
    pthread_mutex_unlock(&pool->mutex);
    lease->slotIndex = -1;
    lease->op = ad_ldap_handle();
    return status;
}

// No lease may be out and no thread may be waiting: busy connections are closed as well, and the
// mutex and the pool itself are gone afterwards. Null is accepted.
void ad_ldap_pool_free(ad_ldap_handle_pool* pool) {
    if (pool == nullptr) {
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    for (int i = 0; i < used_slots(pool); ++i) {
        close_slot(&pool->slots[i]);
    }
    // Overwrites the stored password before delete returns its memory to the heap.
    explicit_bzero(pool->bindPwd.data(), pool->bindPwd.size());
    pthread_mutex_unlock(&pool->mutex);
    pthread_cond_destroy(&pool->cond);
    pthread_mutex_destroy(&pool->mutex);
    delete pool;
}
