// The authorization server's unprotected-resource cache: its settings for the in-server plug-in
// (stanza "unprotected-resource-cache", off by default), the master cache (version, database
// and time of the last build, all under one reader-writer lock) and the manager that builds the
// database from policy and rebuilds it on every policy update. The manager owns its cache; the
// cache owns its database, which is never changed in place: a build makes a new one and swaps
// it in under the write lock. From the cache's construction on there is a database (empty until
// a build succeeds), so a version answer always has one to send. The version and the time of
// the last build are also published for lock-free reading (copyVersion, lastBuildTime): the
// request path reads them on every answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/core/sundry/timer.h"
#include "webplugin/core/threads/clock.h"
#include "webplugin/urc/proxy/urc_cache_entries.h"

class GTWConfigMgr;
class GTWTrace;
class GTWVirtualHostList;

class GTWProxyUnprotResourceCacheConfig {
  public:
    GTWProxyUnprotResourceCacheConfig() = default;
    // Reads "enabled" and, when enabled, "max-poll-interval" (seconds; 30 when missing, raised
    // to 5 when below it, a negative one refused with 0x35F020DC).
    uint32_t initialize(GTWConfigMgr* configMgr);
    bool enabled() const { return m_enabled; }
    // Seconds between the plug-in's version questions; -1 while disabled.
    int64_t maxPollInterval() const { return m_maxPollInterval; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setMaxPollInterval(int64_t seconds) { m_maxPollInterval = seconds; }

  private:
    bool m_enabled = false;
    int64_t m_maxPollInterval = -1;
    GTWConfigMgr* m_configMgr = nullptr;
};

class GTWProxyUnprotResourceCache {
  public:
    GTWProxyUnprotResourceCache();
    ~GTWProxyUnprotResourceCache();
    GTWProxyUnprotResourceCache(const GTWProxyUnprotResourceCache&) = delete;
    GTWProxyUnprotResourceCache& operator=(const GTWProxyUnprotResourceCache&) = delete;

    // The lock's status, 0 on success. Readers use the database, its entries and their strings
    // only while they hold the read lock.
    uint32_t readLock() const;
    uint32_t writeLock() const;
    uint32_t unlock() const;
    uint32_t writeUnlock() const { return unlock(); }

    // Under the lock. The setters' caller holds the write lock.
    const GTWEpochVersion& getVersion() const { return m_version; }
    void setVersion(const GTWEpochVersion& version) {
        m_version = version;
        publishVersion();
    }
    void incVersion() {
        ++m_version;
        publishVersion();
    }
    // A new epoch: a new identifier, counter 0.
    uint32_t newVersion() {
        const uint32_t st = m_version.newEpoch();
        publishVersion();
        return st;
    }
    // The 20 bytes of the version as the last setter left them, without the lock.
    void copyVersion(unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN]) const;

    GTWProxyURCDatabaseList* getDB() const { return m_db; }
    GTWProxyURCDatabaseList* getDatabases() const { return m_db; }
    // Installs the database and deletes the one it replaces; the caller holds the write lock.
    void setDB(GTWProxyURCDatabaseList* db);

    // The time of the last successful build, -1 when none; set under the write lock, read
    // with or without the lock.
    int64_t lastBuildTime() const { return m_lastBuild.load(std::memory_order_acquire); }
    void setLastBuildTime(int64_t t) { m_lastBuild.store(t, std::memory_order_release); }

  private:
    static constexpr int kVersionWords = GTW_EPOCH_VERSION_BUFLEN / 4;
    void publishVersion();

    mutable gtwthread_rwlock_t m_lock;
    GTWEpochVersion m_version;
    GTWProxyURCDatabaseList* m_db;
    std::atomic<int64_t> m_lastBuild{-1};
    // The published copy of the version: odd while a setter rewrites the words.
    std::atomic<uint32_t> m_versionSeq{0};
    std::atomic<uint32_t> m_versionWords[kVersionWords] = {};
};

// One virtual host as the manager sees it; the list does not change after start-up.
struct GTWURCHost {
    std::string branch;
    bool unprotected = false;
};

class GTWUnprotResourceCacheManager {
  public:
    GTWUnprotResourceCacheManager(const GTWVirtualHostList* vhosts,
                                  const GTWProxyUnprotResourceCacheConfig* urcConfig);
    GTWUnprotResourceCacheManager(std::vector<GTWURCHost> hosts,
                                  const GTWProxyUnprotResourceCacheConfig* urcConfig);
    ~GTWUnprotResourceCacheManager();
    GTWUnprotResourceCacheManager(const GTWUnprotResourceCacheManager&) = delete;
    GTWUnprotResourceCacheManager& operator=(const GTWUnprotResourceCacheManager&) = delete;

    // A new epoch of the version, the trace component "kswebgtw.urc"; publishes the manager
    // to the policy-update callback.
    uint32_t initialize();
    // Registers for policy updates and runs the first build (0 whatever the build gave);
    // 0 and nothing more when registered already.
    uint32_t finalize();
    // Unregisters; the runtime's status when that fails.
    uint32_t shutdown();

    GTWProxyUnprotResourceCache* getCache() const { return &m_cache; }
    const GTWProxyUnprotResourceCacheConfig& getConfig() const { return *m_config; }
    // Whether the master version may go with transaction answers: built, and built no longer
    // than the poll interval ago.
    bool checkCacheAge() const;
    // Builds a new database from policy and swaps it in, stepping the version; a failed build
    // leaves database, version and build time as they were. Builds run one at a time.
    uint32_t updateMasterCache();

    // Test seam: the clock behind the build time and checkCacheAge.
    GTWTime& clock() const { return m_clock; }
    // Test seam: the entitlement reader (the runtime's by default).
    using EntitlementFn = azn_status_t (*)(azn_creds_h_t, const char*, azn_attrlist_h_t,
                                           azn_attrlist_h_t*);
    static void setEntitlementReader(EntitlementFn fn);
    // Test seam: the policy query (the runtime's by default).
    using PolicyQueryFn = azn_status_t (*)(azn_creds_h_t, const char*, azn_attrlist_h_t,
                                           azn_attrlist_h_t*, azn_attrlist_h_t*);
    static void setPolicyQuery(PolicyQueryFn fn);

  private:
    uint32_t getUnprotPolicy(const GTWString& pObjName, azn_attrlist_h_t* result, bool* found);
    uint32_t queryBranch(const GTWString& branch, azn_attrlist_h_t* result);
    uint32_t loadUnprotPolicyPerms(GTWProxyURCBranchEntry& entry, azn_attrlist_h_t pop);
    uint32_t createBranchBDBEntry(GTWList<GTWProxyURCBranchEntry>& bdb, const GTWString& branch);
    uint32_t createVHostBDB(GTWProxyURCDatabaseList& db, const GTWURCHost& host);
    void dumpDB(const GTWProxyURCDatabaseList& db);

    std::vector<GTWURCHost> m_hosts;
    const GTWProxyUnprotResourceCacheConfig* m_config;
    GTWTrace* m_trace = nullptr;
    bool m_registered = false;
    azn_handle_t m_registration{};
    mutable GTWTime m_clock{2};
    std::mutex m_buildLock;
    mutable GTWProxyUnprotResourceCache m_cache;
};

// The policy-update callback: rebuilds the published manager's cache.
void gtw_urc_policy_update_callback(void* context);
