// The session cache contract that the daemon uses: a cache (local or remote) over a
// partitioned engine. Every operation reports a status through its last argument, 0 for
// success. A found or added entry is held by the calling thread until unlockEntry or
// removeEntry.
#pragma once

#include <cstdint>

#include "platform/ksz/zarray_list.h"
#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/session/vx_partitioned_cache.h"

class VXCache {
  public:
    enum ExtendTimer : int32_t {
        NoExtend = 0,
        ExtendLifetime = 1,
        ExtendInactivity = 2,
        ExtendBoth = 3,
    };

    VXCache();
    VXCache(const VXCache&) = delete;
    VXCache& operator=(const VXCache&) = delete;
    virtual ~VXCache() = default;

    // Takes the entry in every case; on a failure other than 0x38b9a41f it is deleted.
    virtual void addEntry(VXCacheKey& key, VXCacheEntry* entry, int64_t lifetime,
                          unsigned long* status) = 0;
    virtual void findEntry(VXCacheKey& key, ExtendTimer mode, VXCacheEntry** entry,
                           unsigned long* status) = 0;
    virtual void maintainSessionPolicy(VXCacheEntry** entry, unsigned long* status) = 0;
    // Takes the locked entry out of the cache. On a failure the entry stays in the cache,
    // released: the caller no longer holds it either way.
    virtual void removeEntry(VXCacheEntry* entry, unsigned long* status) = 0;
    virtual void removeEntriesByKey(ZArrayList& keys, unsigned long* status) = 0;
    virtual void pushEntry(VXCacheEntry* entry, VXCacheEntry* newEntry, unsigned long* status) = 0;
    virtual void popEntry(VXCacheEntry* entry, VXCacheEntry** restored, unsigned long* status) = 0;
    virtual void renameEntry(VXCacheEntry* entry, VXCacheKey& newKey, unsigned long* status) = 0;
    virtual void reactivateEntry(VXCacheEntry* entry, unsigned long* status) = 0;
    virtual void setEntryInactivityTimeout(VXCacheEntry* entry, unsigned long* status) = 0;
    // newKey (may be null): a copy of a key the client has not seen yet, owned by the caller.
    virtual void unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) = 0;
    // Fills keys (emptied first, owning copies) with the user's sessions.
    virtual void getSessionList(const char* owner, ZArrayList& keys, unsigned long* status) = 0;
    virtual void flushLocalCache(unsigned long* status) = 0;
    virtual VXCacheKey* getNewKey(const char* replicaSet, unsigned long* status) = 0;
    // Takes back a key of getNewKey's that its owner is done with, to hand out again; false
    // when the cache does not take it (the owner deletes it).
    virtual bool recycleKey(VXCacheKey* key) {
        (void)key;
        return false;
    }
    virtual void registerAuthFailure(const char* replicaSet, const char* user, const char* reason,
                                     unsigned long* status) = 0;

    // Undoes the idle-timer restart of the last look-up of the session.
    int32_t revertInactivityTime(VXCacheKey& key);

    // The first call creates the session trace handle; status 0.
    static void setup(unsigned long* status);
    // 1 for a status that is a failure of the cache (non-zero and not 0x38b9a41f).
    static unsigned int fatalError(unsigned long status);

  protected:
    VXPartitionedCache m_partitions;
};
