// One pool of bound LDAP connections per directory domain, opened to one controller of the
// domain's host list and kept open. A taker gets an idle connection, works on it without a lock
// and gives it back; when a controller stops answering, the pool is rebuilt by walking the host
// list from its first host. Generations let busy connections finish their operation before they
// are replaced. One mutex and one condition guard each pool; all connecting happens under the
// mutex, each step bounded by the client time-out (a fixed bound when that is 0), and a taker
// waits at most as long for a free connection.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kobr/ad_ldap/ad_ldap_ops.h"

inline constexpr int ADLDAP_MAX_SLOTS = 16;
// The bound of waits and connects when the client time-out is 0 (synchronous operations).
inline constexpr int ADLDAP_FIXED_TIMEOUT_SECONDS = 30;

// Logged when the client library lacks an SSL policy the compliance mode needs, or refuses
// the SSL options.
inline constexpr uint32_t ADLDAP_MSG_SSL_POLICY = 0x16b480d4;
// Logged when the FIPS mode of the client was set.
inline constexpr uint32_t ADLDAP_MSG_FIPS_SET = 0x16b4806a;

// What every pool of an adapter handle shares.
struct ad_ldap_pool_settings {
    int maxConnections = 1;  // 1 to ADLDAP_MAX_SLOTS
    int ldapClientTimeout = 0;
    bool useSSL = false;
    std::string sslKeyFile;
    std::string sslKeyFilePwd;
    std::string sslProtocols;
    std::string sslCipherSpecs;
    std::string tls12CipherSpecs;
};

struct ad_ldap_slot {
    LDAP* ld = nullptr;
    int busy = 0;
    int needsReset = 0;
    uint32_t generation = 0;
};

struct ad_ldap_handle_pool {
    std::string currentHost;  // empty: not connected
    std::string domainDN;
    std::string bindDN;
    std::string bindPwd;  // sealed (ks_obfuscate_value); opened only for a bind
    uint32_t generation = 1;
    int down = 0;
    int inUse = 0;
    int waiters = 0;
    ad_ldap_slot slots[ADLDAP_MAX_SLOTS];
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // The domain's controllers in order ("h" or "h:port"), and the shared settings.
    std::vector<std::string> hosts;
    ad_ldap_pool_settings settings;
};

// A connection taken from a pool: op is what the bind and search primitives take.
struct ad_ldap_lease {
    ad_ldap_lease() = default;
    ad_ldap_lease(const ad_ldap_lease&) = delete;
    ad_ldap_lease& operator=(const ad_ldap_lease&) = delete;
    ad_ldap_handle op;
    std::string host;  // the pool's host when the connection was taken
    int slotIndex = -1;
};

// The items of a host list "h1|h2" (empty items skipped).
std::vector<std::string> ad_ldap_split_hosts(const std::string& list);

// Builds a pool without connecting it (the global-catalogue pool): 22 without a bind DN or
// password, 3 when the password cannot be sealed, 8 when its mutex or condition cannot be made.
uint32_t ad_ldap_pool_create(const ad_ldap_pool_settings& settings, const std::string& domain_dn,
                             const std::string& host_list, const std::string& bind_dn,
                             const std::string& bind_pwd, ad_ldap_handle_pool** pool);
// Builds and connects the pool of a domain; 22 without a password, 3 when it cannot be sealed,
// else the status of the connect (50 when no host answers, also for an empty host list).
uint32_t ad_ldap_pool_open(const ad_ldap_pool_settings& settings, const std::string& domain_dn,
                           const std::string& host_list, const std::string& bind_dn,
                           const std::string& bind_pwd, ad_ldap_handle_pool** pool);
// Takes an idle connection: 0, or 50 when none became free within the bound or the pool could
// not be connected again, or the status of that reconnect.
uint32_t ad_ldap_pool_take(ad_ldap_handle_pool* pool, ad_ldap_lease* lease);
// Gives the connection back; with reset 1 (after a server that did not answer) the pool is
// rebuilt from the first host. The status of any reconnect.
uint32_t ad_ldap_pool_give_back(ad_ldap_handle_pool* pool, ad_ldap_lease* lease, int reset);
// Closes the connections and frees the pool (null accepted). No lease may be out.
void ad_ldap_pool_free(ad_ldap_handle_pool* pool);
