// A session cache split into named partitions, each its own ses_cache with its own time-outs,
// size and reauthentication settings. A key's partition index picks the partition; index -1
// searches every partition on look-up. Moving a session between partitions carries its
// time-outs across.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/utils/datastructures/ses_cache.h"
#include "webruntime/webcore/vrwtrace.h"

// Defaults for each partition, before its own "<partition>-<key>" entries are read.
struct VXPartitionSettings {
    int32_t lifetime = 0;                // [session] timeout
    int32_t inactivity = 0;              // [session] inactive-timeout
    int32_t maxFlushInterval = 0;        // [session] max-timeout-flush-interval
    int32_t maxEntries = 0;              // [session] max-entries
    int32_t reauthExtendLifetime = 0;    // [reauthentication] reauth-extend-lifetime
    uint8_t reauthForInactive = 0;       // [reauthentication] reauth-for-inactive
    uint8_t reauthResetLifetime = 0;     // [reauthentication] reauth-reset-lifetime
};

class VXPartitionedCache {
  public:
    explicit VXPartitionedCache(vrwtrace_s_t* trace) : m_trace(trace) {}
    VXPartitionedCache(const VXPartitionedCache&) = delete;
    VXPartitionedCache& operator=(const VXPartitionedCache&) = delete;
    ~VXPartitionedCache();

    // names: null-terminated list. An empty configuration path reads no per-partition entry.
    unsigned long initialize(const char* const* names, const char* configFile,
                             const VXPartitionSettings& defaults,
                             const ses_cache_stats_hooks* hooks);

    unsigned long addEntry(VXCacheMgmtData* record, int64_t lifetime, int32_t inactivity,
                           ses_cache_destroy_fn destroy, bool replace, VXCacheMgmtData** out);
    unsigned long findEntry(VXCacheKey& key, bool refreshInactivity, bool extendLifetime,
                            VXCacheMgmtData** out);
    void removeEntry(VXCacheMgmtData* record);
    void unlockEntry(VXCacheMgmtData* record);
    void reactivateEntry(VXCacheMgmtData* record);
    bool entryIsActive(VXCacheMgmtData* record);
    // The lifetime expiry (as getEntryLifetimeTimeout) and whether the entry is active, in one
    // look at the engine's entry; traceEntryIsActive then writes entryIsActive's trace line.
    void getEntryState(VXCacheMgmtData* record, int64_t* lifetime, bool* active) {
        uint32_t inactive = 0;
        ses_cache_get_hold_state(record->m_engineNode, lifetime, &inactive);
        *active = inactive == 0;
    }
    void traceEntryIsActive(VXCacheMgmtData* record, bool active) {
        if (vrwtrace_level(m_trace) >= 9) [[unlikely]] {
            traceIsActiveLine(record, active);
        }
    }
    void setEntryInactivityTimeout(VXCacheMgmtData* record, int32_t seconds);
    int64_t getEntryLifetimeTimeout(VXCacheMgmtData* record);
    void setEntryLifetimeTimeout(VXCacheMgmtData* record, int64_t expiry);
    unsigned long revertInactivityTime(VXCacheKey& key);
    // The record's key is already the new key; oldKey is the one it is filed under now.
    unsigned long renameEntry(VXCacheKey& oldKey, VXCacheMgmtData* record);
    void flush(int32_t index);

    // Destroys every partition (each session with reason 4); no partitions remain.
    void destroyAll() { clear(); }

    int32_t getCount() const { return static_cast<int32_t>(m_partitions.size()); }
    const char* getName(int32_t index) const;
    ses_cache_t* getCache(int32_t index) const;

  private:
    struct Partition {
        ses_cache_t* cache = nullptr;
        std::string name;
    };

    bool validIndex(int32_t index) const { return index >= 0 && index < getCount(); }
    // Logs NTXNS1054E for an index out of range.
    bool checkIndex(int32_t index, const char* op) const;
    unsigned long lookUp(VXCacheKey& key, bool refresh, bool extend, ses_cache_entry** node,
                         int32_t* foundIn);
    // With the trace level the caller read.
    unsigned long lookUp(VXCacheKey& key, bool refresh, bool extend, ses_cache_entry** node,
                         int32_t* foundIn, uint32_t traceLevel);
    void clear();

    [[gnu::cold]] void traceIsActiveLine(VXCacheMgmtData* record, bool active);

    vrwtrace_s_t* m_trace;
    std::vector<Partition> m_partitions;
};
