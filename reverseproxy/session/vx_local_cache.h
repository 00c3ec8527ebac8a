// The in-process session cache: sessions in the daemon's memory, partitioned into
// unauthenticated and authenticated ones, with an optional per-user list of session keys that
// serves the session listing and enforces the per-user limit of concurrent sessions.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ksz/zarray_list.h"
#include "reverseproxy/session/vx_cache.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_spare_keys.h"

// Filled by the daemon; copied into the cache. All zero by default.
struct VXLocalCacheConfig {
    int32_t lifetime = 0;                 // [session] timeout
    int32_t inactivity = 0;               // [session] inactive-timeout
    int32_t maxFlushInterval = 0;         // [session] max-timeout-flush-interval
    int32_t maxEntries = 0;               // [session] max-entries (per partition)
    int32_t reauthForInactive = 0;        // [reauthentication] reauth-for-inactive
    int32_t reauthResetLifetime = 0;      // [reauthentication] reauth-reset-lifetime
    int32_t reauthExtendLifetime = 0;     // [reauthentication] reauth-extend-lifetime
    int32_t trackOwners = 0;              // [session] user-session-ids
    int32_t enforceLocalMaxSessions = 0;  // [session] enforce-local-max-sessions-policy
    ses_cache_stats_hooks sessionHooks = {};
    ses_cache_stats_hooks ownerHooks = {};
    const char* const* partitionNames = nullptr;  // "unauth", "auth"; null-terminated
    ZUTF8String configFile;
};

class VXLocalCache;

// One session's record, owned by its engine entry.
class VXLocalCacheMgmtData final : public VXCacheMgmtData {
  public:
    explicit VXLocalCacheMgmtData(VXLocalCache* cache) : m_cache(cache) {}
    ~VXLocalCacheMgmtData() override {
        delete m_pushed;
        delete m_displaced;
    }

    VXLocalCache* m_cache;
    VXCacheEntry* m_pushed = nullptr;
    ZUTF8String m_owner;               // empty: not listed under an owner
    ZArrayList* m_displaced = nullptr;  // key copies to remove at unlock or removal
};

class VXLocalCache : public VXCache {
  public:
    ~VXLocalCache() override;

    static void setup(unsigned long* status);
    static VXLocalCache* makeLocalCache(const VXLocalCacheConfig& config, unsigned long* status);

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
    void unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) override;
    void getSessionList(const char* owner, ZArrayList& keys, unsigned long* status) override;
    void flushLocalCache(unsigned long* status) override;
    VXCacheKey* getNewKey(const char* replicaSet, unsigned long* status) override;
    // Keeps up to 32 keys a thread: a later getNewKey of the thread for the same replica set
    // takes the last one kept, emptied, without allocating.
    bool recycleKey(VXCacheKey* key) override;
    void registerAuthFailure(const char* replicaSet, const char* user, const char* reason,
                             unsigned long* status) override;

    // Turns owner tracking off (daemon stop).
    void shutdown() { m_trackOwners.store(0); }
    bool tracksOwners() const { return m_trackOwners.load() != 0; }

  private:
    VXLocalCache() = default;

    static VXLocalCacheMgmtData* recordOf(VXCacheEntry* entry);
    static void sesDeleteCb(void* data, ses_cache_destroy_reason_t reason);
    static void deleteOwnerList(void* data, ses_cache_destroy_reason_t reason);

    void refreshFromEngine(VXLocalCacheMgmtData* record);
    void findOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner,
                             ses_cache_entry** listEntry, ZArrayList** list,
                             unsigned long* status);
    void addOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner, ZArrayList* list);
    void removeOwnerCacheEntry(VXLocalCacheMgmtData* record, unsigned long* status);
    void checkOldOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner,
                                 unsigned long* status);
    void checkMaxSessions(VXLocalCacheMgmtData* record, ZArrayList* list, unsigned long* status);
    void unlockOwnerCacheEntry(ses_cache_entry* listEntry);
    void removeDisplaced(ZArrayList* displaced);

    ses_cache_t* m_owners = nullptr;
    VXLocalCacheConfig m_config;
    std::atomic<int32_t> m_trackOwners{0};
    // This cache's mark on the keys it takes back (see VXSpareKeys).
    const uint64_t m_spareOwner = VXSpareKeys<VXLocalCacheKey>::newOwner();
};
