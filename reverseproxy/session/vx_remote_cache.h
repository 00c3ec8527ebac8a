// The distributed session cache: each session is kept on the session management server (in
// one of the replica sets this server joined, through the session client vrdsess) with a
// local copy in a partitioned cache ("unauth", "auth"). The local copy serves the requests;
// the server is read when the copy is not held, is flagged out of date or is older than the
// cookie's version, and written when a hold with changes ends. Sessions that leave the local
// cache are ended, or reported idle, on the server; one reported idle may live on at another
// server, so its local copy goes without the session's end actions. The server's events
// (log-out, change, restart) reach the local copies on the client's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "reverseproxy/session/vx_cache.h"
#include "reverseproxy/session/vx_remote_cache_key.h"
#include "reverseproxy/session/vx_spare_keys.h"
#include "webruntime/dsess/client/vr_dsess.h"

// Filled by the daemon; copied into the cache.
struct VXRemoteCacheConfig {
    uint32_t lifetime = 0;              // [session] timeout
    uint32_t inactivity = 0;            // [session] inactive-timeout (0 with reauth-for-inactive)
    uint32_t maxFlushInterval = 0;      // [session] max-timeout-flush-interval
    uint32_t maxEntries = 0;            // [session] max-entries
    uint32_t reauthResetLifetime = 0;   // [reauthentication] reauth-reset-lifetime
    int32_t reauthExtendLifetime = 0;   // reauth-extend-lifetime with reauth-for-inactive, else 0
    ses_cache_stats_hooks hooks = {};
    std::string replicaName;            // [dsess] dsess-replica-name, else azn-server-name
    std::vector<std::string> replicaSets;
    std::string configFile;
    VXCacheEntryFactory* factory = nullptr;         // required; not owned
    const VXSessionDataRegistry* registry = nullptr;  // required; not owned
    const char* const* partitionNames = nullptr;    // "unauth", "auth"; null-terminated
};

class VXRemoteCache;

// One stored session's record; owned by its engine entry.
class VXRemoteCacheMgmtData final : public VXCacheMgmtData {
  public:
    explicit VXRemoteCacheMgmtData(VXRemoteCache* owner) : m_owner(owner) {}
    ~VXRemoteCacheMgmtData() override;

    static void setup(const VXSessionDataRegistry* registry, unsigned long* status);

    // Deletes the current entry (as a copy) and stores the given one (may be null).
    void storeCacheEntry(VXCacheEntry* entry);
    // Takes the current entry out of the record without deleting it.
    VXCacheEntry* takeEntry();
    VXRemoteCacheKey* key() const { return static_cast<VXRemoteCacheKey*>(m_key); }
    // The reason code that ends the session on the server.
    int32_t terminationReason() const;
    // Deletes the entries replaced during the current hold (as copies).
    void emptyRetired();

    VXRemoteCache* m_owner;
    uint32_t onServer = 0;
    uint32_t forceWrite = 0;
    uint32_t limitReached = 0;
    uint32_t outOfDate = 0;
    int32_t stackDepth = 0;
    std::vector<VXCacheEntry*> retiredEntries;
};

class VXRemoteCache : public VXCache {
  public:
    ~VXRemoteCache() override;

    // Checks once per process that a session client can be made at all.
    static void setup(unsigned long* status);
    static VXRemoteCache* makeRemoteCache(const VXRemoteCacheConfig& config,
                                          unsigned long* status);
    // A cache that joins no server, for tests and fuzzing of the local paths: the replica
    // sets are known by name only, every server call fails with 0x38a0a12d and the
    // reachability check passes.
    static VXRemoteCache* makeDetachedCache(const VXRemoteCacheConfig& config,
                                            unsigned long* status);
    // The key time the replica sets are joined with: twice the smaller of the two time-outs
    // (the lifetime when there is no inactivity time-out), 120 when that is 0.
    static int32_t keyTime(uint32_t inactivity, uint32_t lifetime);

    void addEntry(VXCacheKey& key, VXCacheEntry* entry, int64_t lifetime,
                  unsigned long* status) override;
    void findEntry(VXCacheKey& key, ExtendTimer mode, VXCacheEntry** entry,
                   unsigned long* status) override;
    void maintainSessionPolicy(VXCacheEntry** entry, unsigned long* status) override;
    void removeEntry(VXCacheEntry* entry, unsigned long* status) override;
    void removeEntriesByKey(ZArrayList& keys, unsigned long* status) override;
    void pushEntry(VXCacheEntry* entry, VXCacheEntry* newEntry, unsigned long* status) override;
    void popEntry(VXCacheEntry* entry, VXCacheEntry** restored, unsigned long* status) override;
    void renameEntry(VXCacheEntry* entry, VXCacheKey& newKey, unsigned long* status) override;
    void reactivateEntry(VXCacheEntry* entry, unsigned long* status) override;
    void setEntryInactivityTimeout(VXCacheEntry* entry, unsigned long* status) override;
    // On a failed creation (other than the session limit) the session is gone: the caller
    // must not use or release the entry again.
    void unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) override;
    void getSessionList(const char* owner, ZArrayList& keys, unsigned long* status) override;
    void flushLocalCache(unsigned long* status) override;
    VXCacheKey* getNewKey(const char* replicaSet, unsigned long* status) override;
    // Keeps up to 32 keys a thread, as the local cache does; a later getNewKey of the thread
    // for the same replica set takes the last one kept, emptied, without allocating.
    bool recycleKey(VXCacheKey* key) override;
    void registerAuthFailure(const char* replicaSet, const char* user, const char* reason,
                             unsigned long* status) override;

    // The server's events (on the client's threads) and the engine's destroy call.
    void logoutCb(const char* replicaSet, const char* id);
    void changedSessionCb(const char* replicaSet, const char* id, const vr_dsess_data_t* data,
                          uint32_t version, int32_t depth);
    void ksvAvailableCb(const char* replicaSet, int32_t restarted);
    void sesDeleteCb(VXRemoteCacheMgmtData* record, ses_cache_destroy_reason_t reason);

    // Whether the server's copy equals the local one, apart from the last-access and
    // lifetime-extended values: every item once, in any order, values compared whole.
    static bool compareSessions(const vr_dsess_data_t* local, const vr_dsess_data_t* server);
    // The concurrent-session policy value sent with a creation or change.
    static int32_t calculateSessionPolicy(VXCacheEntry* entry);
    // The realm name of a joined replica set (empty when it has none or is not joined).
    std::string realmName(const char* replicaSet);
    // Deletes an entry that this cache discards while its session lives on.
    void deleteCopy(VXCacheEntry* entry) const;

  private:
    struct ReplicaSet {
        void* handle = nullptr;
        std::string realm;
        mutable std::shared_mutex lock;
    };
    struct CallbackContext {
        VXRemoteCache* cache;
        std::string replicaSet;
    };

    VXRemoteCache() = default;

    static VXRemoteCacheMgmtData* recordOf(VXCacheEntry* entry);
    static void destroyFn(void* data, ses_cache_destroy_reason_t reason);
    static void logoutThunk(void* context, const char* id);
    static void changedThunk(void* context, const char* id, vr_dsess_data_t* data,
                             int32_t version, int32_t depth);
    static void availableThunk(void* context, int32_t restarted);

    ReplicaSet* findReplicaSet(const char* name, unsigned long* status);
    void* getRsHandle(const char* name, unsigned long* status);
    void entrySetup(VXRemoteCacheMgmtData** record, VXCacheEntry** entry, unsigned long* status);
    void localAddSess(VXRemoteCacheMgmtData* record, VXRemoteCacheMgmtData** stored,
                      bool replace, unsigned long* status);
    void localUnlockSess(VXRemoteCacheMgmtData* record);
    void syncLifetimeFromEngine(VXRemoteCacheMgmtData* record);
    // The event's look-up: a held record of the identifier, or null.
    VXRemoteCacheMgmtData* eventFind(const char* replicaSet, const char* id,
                                     VXRemoteCacheKey** key);
    // Ends the hold of a session that has ended at the server (ended elsewhere, or lost with
    // the server's store) by removing it from this cache, without a call back to the server.
    void dropEnded(VXRemoteCacheMgmtData* record);

    // Discards a record that never reached the engine, its entry as a copy.
    void discardRecord(VXRemoteCacheMgmtData* record) const;
    unsigned long ksvSetup();
    void ksvCleanup();
    VXSerializedCacheEntry* ksvSerialize(VXRemoteCacheMgmtData* record, bool all,
                                         unsigned long* status);
    void recordRealm(ReplicaSet* rs, VXCacheEntry* entry, bool inCredential);
    void ksvCreateSess(VXCacheEntry** entry, VXRemoteCacheMgmtData* record,
                       VXSerializedCacheEntry* data, unsigned long* status);
    void ksvUpdateSess(VXRemoteCacheMgmtData* record, VXSerializedCacheEntry* data, bool push,
                       unsigned long* status);
    // *ended (when given): the server answered that it holds no such session.
    void ksvFetchSess(VXRemoteCacheKey& key, VXRemoteCacheMgmtData* record, bool* sso,
                      unsigned long* status, bool* ended = nullptr);
    VXRemoteCacheMgmtData* ksvFetchNewSess(VXRemoteCacheKey& key, bool* sso,
                                           unsigned long* status);
    void ksvDecodeNewSess(const vr_dsess_data_t* data, VXRemoteCacheMgmtData* record,
                          unsigned long* status);
    // mustEnd: a termination that is answered as done (a removal): one that reached no server
    // fails instead of being queued.
    void ksvDeleteSess(VXRemoteCacheMgmtData* record, bool pop, bool idle,
                       int32_t* depth, unsigned long* status, bool mustEnd = false);
    bool canIgnoreOutOfDateSessionError(VXRemoteCacheMgmtData* record,
                                        const vr_dsess_data_t* local);
    // A call of the session server failed with st (message id: the creation, update or end
    // NTXNS1061E-1063E): logged when st is not the failure last logged for that call, so that
    // an outage writes one line for each kind of call, not one for each request; a call the
    // server served ends that state.
    void serverCallFailed(unsigned long id, unsigned long st);
    void serverCallServed() {
        if (m_failing.load(std::memory_order_relaxed)) [[unlikely]] {
            m_failing.store(false, std::memory_order_relaxed);
            for (auto& f : m_failedWith) {
                f.store(0, std::memory_order_relaxed);
            }
        }
    }

    // A copy that the full cache displaced before its own idle time: the server keeps counting
    // it, and the session client reports it idle at that time, unless its session comes back
    // into this cache first; so a displacement ends no session that is not idle.
    void reportIdleAt(VXRemoteCacheMgmtData* record, int64_t idleAt);

    void* m_client = nullptr;
    std::map<std::string, std::unique_ptr<ReplicaSet>, std::less<>> m_replicaSets;
    std::vector<std::unique_ptr<CallbackContext>> m_contexts;
    VXRemoteCacheConfig m_config;
    // Set while flushLocalCache runs; read by the destroy calls the flush makes.
    std::atomic<uint32_t> m_flushing{0};
    // By call (creation, update, end): the failure last logged; 0: none since served.
    std::atomic<unsigned long> m_failedWith[3] = {};
    std::atomic<bool> m_failing{false};  // one of them is set
    // Guards the replica-set table: the first join's event can arrive while it fills.
    mutable std::shared_mutex m_rsLock;
    // This cache's mark on the keys it takes back (see VXSpareKeys).
    const uint64_t m_spareOwner = VXSpareKeys<VXRemoteCacheKey>::newOwner();
};
