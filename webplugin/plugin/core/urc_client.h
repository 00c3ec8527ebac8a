// The in-server plug-in's copy of the unprotected-resource cache. GTWUnprotResourceCacheClient
// holds the copy (GTWUnprotResourceCache: a version and, per object-space branch, a table of
// object names with the permission open to everybody), decides for a request whether it may
// pass without a question, and renews the copy when its poll interval has run out or an
// answer names another master version. The copy arrives as the cache-version answer (type 7),
// read by GTWURCVersionAnswerUnmarshaller. The core owns the client; the client refers to the
// core's virtual-host list, log and dispatcher. The client's lock guards its settings and
// timer, the cache's lock its database.
//
// A request is decided on the object name the server uses: the branch and the request path
// normalised once (the adapter hands over a decoded path); a path the normaliser refuses, or
// one that still holds "%", is always asked about.
#pragma once

#include <atomic>
#include <cstdint>

#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/sundry/timer.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/msg/core/proxy_if_message.h"

class GTWActionGroupList;
class GTWLog;
class GTWProxyIFDispatcher;
class GTWPluginVirtualHost;
class GTWPluginVirtualHostList;
class GTWRequest;

enum GTWURCDBPermType : int {
    gtw_urc_perm_type_unprotected = 0,
    gtw_urc_perm_type_some = 1,
};

enum GTWURCDecision : int {
    gtw_urc_decision_pass = 0,
    gtw_urc_decision_ask = 1,
};

class GTWUnprotResourceCacheBranchDBEntry {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWUnprotResourceCacheBranchDBEntry(GTWURCDBPermType type, GTWActionGroupList* groups)
        : m_type(type), m_groups(groups) {}
    ~GTWUnprotResourceCacheBranchDBEntry();
    GTWUnprotResourceCacheBranchDBEntry(const GTWUnprotResourceCacheBranchDBEntry&) = delete;
    GTWUnprotResourceCacheBranchDBEntry& operator=(const GTWUnprotResourceCacheBranchDBEntry&) =
        delete;
    GTWURCDBPermType getPermType() const { return m_type; }
    const GTWActionGroupList* getGroups() const { return m_groups; }

  private:
    GTWURCDBPermType m_type;
    GTWActionGroupList* m_groups;  // owned; type 1 only
};

using GTWURCBranchTable = GTWHashTable<GTWString, GTWUnprotResourceCacheBranchDBEntry>;
using GTWURCDatabase = GTWHashTable<GTWString, GTWURCBranchTable>;

inline constexpr uint32_t GTW_URC_DB_BUCKETS = 5;
inline constexpr uint32_t GTW_URC_BRANCH_BUCKETS = 15;

class GTWUnprotResourceCache {
  public:
    GTWUnprotResourceCache();
    ~GTWUnprotResourceCache();
    GTWUnprotResourceCache(const GTWUnprotResourceCache&) = delete;
    GTWUnprotResourceCache& operator=(const GTWUnprotResourceCache&) = delete;
    int readLock() { return gtwthread_rwlock_rdlock(&m_lock); }
    int writeLock() { return gtwthread_rwlock_wrlock(&m_lock); }
    int unlock() { return gtwthread_rwlock_unlock(&m_lock); }
    // Under the lock.
    const GTWEpochVersion& getVersion() const { return m_version; }
    GTWURCDatabase* getDatabase() const { return m_database; }
    // Takes the lock: sets the version and replaces the database (the old one is destroyed).
    uint32_t replace(const unsigned char version[GTW_EPOCH_VERSION_BUFLEN], GTWURCDatabase* db);

  private:
    GTWEpochVersion m_version;
    GTWURCDatabase* m_database = nullptr;
    gtwthread_rwlock_t m_lock;
};

// The target of the cache-version answer.
struct GTWURCAnswerTarget {
    GTWUnprotResourceCache* cache = nullptr;
    GTWLog* log = nullptr;
};

class GTWURCVersionAnswerUnmarshaller : public GTWProxyIFMessage,
                                        public GTWClassMemMgr<GTWURCVersionAnswerUnmarshaller> {
  public:
    using GTWClassMemMgr<GTWURCVersionAnswerUnmarshaller>::operator new;
    using GTWClassMemMgr<GTWURCVersionAnswerUnmarshaller>::operator delete;
    // context: a GTWURCAnswerTarget*.
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0x35F02001u; }
    int getType() const override { return GTW_MSG_URC_VERSION_ANSWER; }
};

using GTWURCVersionAnswerUnmarshallerFactory = GTWClassMsgFactory<GTWURCVersionAnswerUnmarshaller, GTW_MSG_URC_VERSION_ANSWER>;

class GTWUnprotResourceCacheClient {
  public:
    using Clock = int64_t (*)();
    GTWUnprotResourceCacheClient(GTWPluginVirtualHostList* vhosts, GTWLog* log,
                                 GTWProxyIFDispatcher* dispatcher);
    ~GTWUnprotResourceCacheClient();
    GTWUnprotResourceCacheClient(const GTWUnprotResourceCacheClient&) = delete;
    GTWUnprotResourceCacheClient& operator=(const GTWUnprotResourceCacheClient&) = delete;

    uint32_t initialize(bool enabled, int64_t maxPollInterval);
    void shutdown();
    uint32_t lookupCache(GTWRequest& request, GTWURCDecision* decision);
    // version null: a poll. 0x35F02002 when the IPC link asked for a retry.
    uint32_t updateCache(const GTWEpochVersion* version);

    bool isEnabled();
    GTWUnprotResourceCache& cache() { return m_cache; }
    // For tests: the clock of the poll timer (seconds since the epoch).
    void setClock(Clock clock) { m_clock = clock; }

  private:
    uint32_t retrieveCache();
    // An object name for the request, or false when the request must be asked about.
    bool buildObjectName(GTWRequest& request, const GTWPluginVirtualHost& host, GTWString* name);
    uint32_t doCacheLookup(GTWString& name, const GTWStringRef& method,
                           const GTWPluginVirtualHost& host, GTWURCDecision* decision);
    bool evalPermSet(const GTWUnprotResourceCacheBranchDBEntry& entry, const GTWStringRef& method,
                     const GTWPluginVirtualHost& host);
    bool checkPollTimer();
    void resetPollTimer();
    void setConfigParams(bool enabled, int64_t interval);
    void logNoDatabase();
    int urcClientWLock() { return gtwthread_rwlock_wrlock(&m_lock); }
    int urcClientUnlock() { return gtwthread_rwlock_unlock(&m_lock); }

    // Changed under the write lock; lookupCache reads them without a lock (every request
    // passes there, also while the cache is off).
    std::atomic<bool> m_enabled{false};
    std::atomic<int64_t> m_pollInterval{-1};
    std::atomic<int64_t> m_lastPoll{-1};
    GTWPluginVirtualHostList* m_vhosts;
    GTWLog* m_log;
    GTWProxyIFDispatcher* m_dispatcher;
    GTWUnprotResourceCache m_cache;
    gtwthread_rwlock_t m_lock;
    Clock m_clock;
    std::atomic<int64_t> m_lastNoDatabaseLog{-1};
};
