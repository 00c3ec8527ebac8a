// The in-server plug-in's reader of the configuration answer (type 4). It reads the answer
// straight into the plug-in core's structures named by a GTWConfigAnswerContext: the post-URI
// table, the configuration-flags table, the virtual-host list with each host's permission
// map, and the unprotected-resource-cache settings. A table is replaced under its write lock,
// taken at its first entry and held to the end of the answer, so readers see the old or the
// whole new table (the two tables' locks are taken together, always in one order). The
// server's hosts replace those of the last answer; hosts of the local configuration file stay
// behind them. The core owns the tables and the list; the reader owns nothing after it
// returns. Counts and texts from the server are checked: a negative count, a map without
// entries or one whose first entry is not "<default>" is refused (0x35F02205).
#pragma once

#include <cstdint>

#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/msg/core/config_messages.h"

class GTWLog;
class GTWPluginVirtualHostList;

// A string-to-integer table with its own reader-writer lock; owns keys and values.
class GTWPluginConfigTable {
  public:
    GTWPluginConfigTable();
    ~GTWPluginConfigTable();
    GTWPluginConfigTable(const GTWPluginConfigTable&) = delete;
    GTWPluginConfigTable& operator=(const GTWPluginConfigTable&) = delete;
    int readLock() { return gtwthread_rwlock_rdlock(&m_lock); }
    int writeLock() { return gtwthread_rwlock_wrlock(&m_lock); }
    int unlock() { return gtwthread_rwlock_unlock(&m_lock); }
    // Under the write lock: empties the table into buckets buckets.
    uint32_t reset(uint32_t buckets) { return m_table.initialize(buckets, true); }
    // Under the write lock: the newest entry of a name is found first.
    uint32_t insert(const GTWStringRef& name, int32_t value);
    // Under the read lock.
    bool find(const GTWStringRef& name, int32_t* value) const;
    uint32_t entries() const { return m_table.entries(); }

  private:
    GTWHashTable<GTWString, int32_t> m_table;
    gtwthread_rwlock_t m_lock;
};

inline constexpr uint32_t GTW_CONFIG_TABLE_BUCKETS = 20;

struct GTWConfigAnswerContext {
    GTWLog* log = nullptr;
    GTWPluginConfigTable* postURIs = nullptr;
    uint32_t postURIBuckets = GTW_CONFIG_TABLE_BUCKETS;
    GTWPluginConfigTable* configFlags = nullptr;
    uint32_t configFlagBuckets = GTW_CONFIG_TABLE_BUCKETS;
    GTWPluginVirtualHostList* vhosts = nullptr;
    bool urcEnabled = false;       // filled by the reader
    int64_t urcMaxPollInterval = -1;  // filled by the reader
};

class GTWConfigAnswerUnmarshaller : public GTWConfigAnswerBase,
                                    public GTWClassMemMgr<GTWConfigAnswerUnmarshaller> {
  public:
    using GTWClassMemMgr<GTWConfigAnswerUnmarshaller>::operator new;
    using GTWClassMemMgr<GTWConfigAnswerUnmarshaller>::operator delete;
    // context: a GTWConfigAnswerContext*.
    uint32_t unmarshal(GTWSharedMemIterator& iterator, void* context) override;
    uint32_t marshal(GTWSharedMemAllocator&) override { return 0x35F02001u; }

  private:
    uint32_t readEntries(GTWSharedMemIterator& it, GTWConfigAnswerContext& c);
    uint32_t readHosts(GTWSharedMemIterator& it, GTWConfigAnswerContext& c, int32_t count);
};

using GTWConfigAnswerUnmarshallerFactory = GTWClassMsgFactory<GTWConfigAnswerUnmarshaller, GTW_MSG_CONFIG_ANSWER>;

// Log lines of the plug-in's exchanges, at the error level under "KSWebGTW" (when there is a
// log): the catalogue text of status; the catalogue text of code formatted with the arguments.
void gtw_plugin_log_status(GTWLog* log, uint32_t status);
void gtw_plugin_log_msg(GTWLog* log, uint32_t code, ...);
