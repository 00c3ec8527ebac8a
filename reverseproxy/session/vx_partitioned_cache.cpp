#include "reverseproxy/session/vx_partitioned_cache.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/stanza.h"

#define PTRACE(level, ...) VRWTRACE(m_trace, (level), __VA_ARGS__)
// A trace line at a level read once for the call (the look-up and release of every request
// ask once, not at each line).
#define PTRACE_AT(current, level, ...)                                       \
    do {                                                                     \
        if ((current) >= static_cast<uint32_t>(level)) {                     \
            vrwrealtrace(m_trace, __FILE__, __LINE__, (level), __VA_ARGS__); \
        }                                                                    \
    } while (0)

namespace {

constexpr const char* kSession = "session";
constexpr const char* kReauth = "reauthentication";

// The partition's configuration file, opened at its first look-up.
class PartitionConfig {
  public:
    explicit PartitionConfig(const char* path) : m_path(path != nullptr ? path : "") {}
    PartitionConfig(const PartitionConfig&) = delete;
    PartitionConfig& operator=(const PartitionConfig&) = delete;
    ~PartitionConfig() {
        if (m_file != nullptr) {
            stzFileClose(m_file);
        }
    }

    // 0 with found/value, or the stanza reader's status after logging the open failure.
    unsigned long find(const char* stanza, const std::string& entry, bool* found,
                       std::string* value) {
        *found = false;
        if (m_path.empty()) {
            return 0;
        }
        if (m_file == nullptr) {
            int err = 0;
            m_file = stzFileOpen(m_path.c_str(), STZ_READ, &err);
            if (m_file == nullptr) {
                int os_error = errno;
                VRW_LOG(VRW_SVC_WKQ, WKQ_S_FILE, VRW_SVC_ERROR, VXSES_OPEN_FILE, "%s%d",
                        m_path.c_str(), os_error);
                return err != 0 ? static_cast<unsigned long>(err) : VXSES_LOAD_CONFIG;
            }
        }
        if (stzMoveEntry(m_file, stanza, entry.c_str()) != 0 && m_file->entryName != nullptr) {
            *found = true;
            *value = m_file->value != nullptr ? m_file->value : "";
        }
        return 0;
    }

  private:
    std::string m_path;
    stzFile* m_file = nullptr;
};

bool parse_int(const std::string& text, int32_t* out) {
    const char* p = text.c_str();
    const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
    if (*digits == '\0') {
        return false;
    }
    for (const char* q = digits; *q != '\0'; ++q) {
        if (*q < '0' || *q > '9') {
            return false;
        }
    }
    errno = 0;
    long long v = strtoll(p, nullptr, 10);
    if (errno != 0 || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_flag(const std::string& text, uint8_t* out) {
    for (const char* yes : {"yes", "y", "true", "t", "enable", "1"}) {
        if (strcasecmp(text.c_str(), yes) == 0) {
            *out = 1;
            return true;
        }
    }
    for (const char* no : {"no", "n", "false", "f", "disable", "0"}) {
        if (strcasecmp(text.c_str(), no) == 0) {
            *out = 0;
            return true;
        }
    }
    return false;
}

// The refused entry, then the line that names it in the file.
void log_config_error(const char* path, const char* stanza, const std::string& entry,
                      const std::string& value) {
    std::string line = std::string("[") + stanza + "] " + entry + " = " + value + "\n";
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VXSES_CONFIG_ERROR, "%s", line.c_str());
    config_log_item_place(path, stanza, entry.c_str(), nullptr, VRW_SVC_ERROR);
    config_mark_refused();
}

}  // namespace

VXPartitionedCache::~VXPartitionedCache() {
    clear();
}

void VXPartitionedCache::clear() {
    for (Partition& p : m_partitions) {
        if (p.cache != nullptr) {
            ses_cache_destroy(p.cache);
        }
    }
    m_partitions.clear();
}

const char* VXPartitionedCache::getName(int32_t index) const {
    return validIndex(index) ? m_partitions[static_cast<size_t>(index)].name.c_str() : nullptr;
}

ses_cache_t* VXPartitionedCache::getCache(int32_t index) const {
    return validIndex(index) ? m_partitions[static_cast<size_t>(index)].cache : nullptr;
}

bool VXPartitionedCache::checkIndex(int32_t index, const char* op) const {
    if (validIndex(index)) {
        return true;
    }
    PTRACE(9, "%s: invalid partition index %d", op, index);
    VXSES_LOG_WNS(VXSES_INVALID_ID);
    return false;
}

unsigned long VXPartitionedCache::initialize(const char* const* names, const char* configFile,
                                             const VXPartitionSettings& defaults,
                                             const ses_cache_stats_hooks* hooks) {
    PTRACE(6, "ENTER %s", "VXPartitionedCache::initialize");
    clear();
    size_t count = 0;
    while (names != nullptr && names[count] != nullptr) {
        ++count;
    }
    unsigned long status = 0;
    m_partitions.reserve(count);
    for (size_t i = 0; i < count && status == 0; ++i) {
        const char* name = names[i];
        PTRACE(9, "initializing: %s", name);
        VXPartitionSettings s = defaults;
        PartitionConfig config(configFile);
        struct IntItem {
            const char* stanza;
            const char* key;
            int32_t* value;
        } ints[] = {{kSession, "timeout", &s.lifetime},
                    {kSession, "inactive-timeout", &s.inactivity},
                    {kSession, "max-timeout-flush-interval", &s.maxFlushInterval},
                    {kSession, "max-entries", &s.maxEntries},
                    {kReauth, "reauth-extend-lifetime", &s.reauthExtendLifetime}};
        for (const IntItem& item : ints) {
            std::string entry = std::string(name) + "-" + item.key;
            bool found = false;
            std::string value;
            status = config.find(item.stanza, entry, &found, &value);
            if (status != 0) {
                break;
            }
            if (found) {
                PTRACE(9, "found(%s): %s = %s", name, entry.c_str(), value.c_str());
                if (!parse_int(value, item.value)) {
                    log_config_error(configFile, item.stanza, entry, value);
                    status = VXSES_LOAD_CONFIG;
                    break;
                }
            }
            PTRACE(9, "using (%s): %s = %d", name, item.key, *item.value);
        }
        struct FlagItem {
            const char* key;
            uint8_t* value;
        } flags[] = {{"reauth-for-inactive", &s.reauthForInactive},
                     {"reauth-reset-lifetime", &s.reauthResetLifetime}};
        for (const FlagItem& item : flags) {
            if (status != 0) {
                break;
            }
            std::string entry = std::string(name) + "-" + item.key;
            bool found = false;
            std::string value;
            status = config.find(kReauth, entry, &found, &value);
            if (status != 0) {
                break;
            }
            if (found) {
                PTRACE(9, "found(%s): %s = %s", name, entry.c_str(), value.c_str());
                if (!parse_flag(value, item.value)) {
                    log_config_error(configFile, kReauth, entry, value);
                    status = VXSES_LOAD_CONFIG;
                    break;
                }
            }
            PTRACE(9, "using (%s): %s = %d", name, item.key, *item.value);
        }
        if (status != 0) {
            break;
        }
        Partition p;
        if (ses_cache_create(static_cast<uint32_t>(s.lifetime), static_cast<uint32_t>(s.inactivity),
                             static_cast<uint32_t>(s.maxFlushInterval),
                             static_cast<uint32_t>(s.maxEntries), s.reauthForInactive,
                             s.reauthResetLifetime, s.reauthExtendLifetime, hooks,
                             &p.cache) == 0) {
            status = VXSES_CREATE_FAILED;
            break;
        }
        p.name = name;
        m_partitions.push_back(std::move(p));
    }
    if (status != 0) {
        clear();
    }
    PTRACE(6, "RETURN %s: rc=0x%08lx", "VXPartitionedCache::initialize", status);
    return status;
}

unsigned long VXPartitionedCache::addEntry(VXCacheMgmtData* record, int64_t lifetime,
                                           int32_t inactivity, ses_cache_destroy_fn destroy,
                                           bool replace, VXCacheMgmtData** out) {
    static const char* const kName = "VXPartitionedCache::addEntry";
    PTRACE(6, "ENTER %s", kName);
    unsigned long status = 0;
    int32_t index = record->m_key->getSessionCacheId();
    if (!checkIndex(index, kName)) {
        status = VXSES_INVALID_ID;
        PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
        return status;
    }
    Partition& p = m_partitions[static_cast<size_t>(index)];
    PTRACE(9, "%s[%p]: adding", p.name.c_str(), static_cast<void*>(record));
    uint32_t lifetime_timeout = 0;
    uint32_t inactivity_timeout = 0;
    ses_cache_get_config(p.cache, &lifetime_timeout, &inactivity_timeout, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
    VXCacheEntry* entry = record->m_entry;
    if (lifetime == 0 && lifetime_timeout != 0) {
        lifetime = entry->getCreateTime() + lifetime_timeout;
        entry->setLifetimeTimeout(lifetime, false);
    }
    bool own = false;
    entry->getInactivityTimeout(&own);
    if (!own && inactivity_timeout != 0) {
        entry->setInactivityTimeout(static_cast<int32_t>(inactivity_timeout), false);
    }
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    record->m_key->getSesCacheIndex(&kind, &bytes, &length);
    ses_cache_entry* node = nullptr;
    int ok = 0;
    if (replace) {
        ok = ses_cache_add(p.cache, kind, bytes, length, &lifetime, inactivity, destroy, record,
                           &node);
        if (ok != 0) {
            record->m_engineNode = node;
            if (out != nullptr) {
                *out = record;
            }
        }
    } else {
        void* found = nullptr;
        ok = ses_cache_add_if_not_found(p.cache, kind, bytes, length, &lifetime, inactivity,
                                        destroy, record, &node, &found);
        if (ok != 0) {
            auto* existing = static_cast<VXCacheMgmtData*>(found);
            existing->m_engineNode = node;
            if (out != nullptr) {
                *out = existing;
            }
        }
    }
    if (ok == 0) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        status = VXSES_NOT_ADDED;
    }
    PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
    return status;
}

unsigned long VXPartitionedCache::lookUp(VXCacheKey& key, bool refresh, bool extend,
                                         ses_cache_entry** node, int32_t* foundIn) {
    return lookUp(key, refresh, extend, node, foundIn, vrwtrace_level(m_trace));
}

unsigned long VXPartitionedCache::lookUp(VXCacheKey& key, bool refresh, bool extend,
                                         ses_cache_entry** node, int32_t* foundIn,
                                         uint32_t traceLevel) {
    *node = nullptr;
    int32_t index = key.getSessionCacheId();
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    key.getSesCacheIndex(&kind, &bytes, &length);
    // The key itself may be a session secret or a basic-authentication header: only its
    // length is traced.
    PTRACE_AT(traceLevel, 9, "searching for (%d): key of %d bytes", index, length);
    if (index < -1 || index >= getCount()) {
        return VXSES_NOT_FOUND;
    }
    int32_t first = index == -1 ? getCount() - 1 : index;
    int32_t last = index == -1 ? 0 : index;
    for (int32_t i = first; i >= last; --i) {
        if (ses_cache_lookup(m_partitions[static_cast<size_t>(i)].cache, kind, bytes, length,
                             refresh ? 1 : 0, extend ? 1 : 0, node) != 0) {
            if (foundIn != nullptr) {
                *foundIn = i;
            }
            return 0;
        }
    }
    return VXSES_NOT_FOUND;
}

unsigned long VXPartitionedCache::findEntry(VXCacheKey& key, bool refreshInactivity,
                                            bool extendLifetime, VXCacheMgmtData** out) {
    static const char* const kName = "VXPartitionedCache::findEntry";
    const uint32_t level = vrwtrace_level(m_trace);
    PTRACE_AT(level, 6, "ENTER %s", kName);
    *out = nullptr;
    ses_cache_entry* node = nullptr;
    unsigned long status = lookUp(key, refreshInactivity, extendLifetime, &node, nullptr, level);
    if (status == 0) {
        auto* record = static_cast<VXCacheMgmtData*>(ses_cache_get_data(node));
        record->m_engineNode = node;
        *out = record;
        PTRACE_AT(level, 9, "%s[%p]: found", "findEntry", static_cast<void*>(record));
    }
    PTRACE_AT(level, 6, "RETURN %s: rc=0x%08lx", kName, status);
    return status;
}

void VXPartitionedCache::removeEntry(VXCacheMgmtData* record) {
    static const char* const kName = "VXPartitionedCache::removeEntry";
    PTRACE(6, "ENTER %s", kName);
    int32_t index = record->m_key->getSessionCacheId();
    if (checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE(9, "%s[%p]: removing", p.name.c_str(), static_cast<void*>(record));
        ses_cache_remove(p.cache, record->m_engineNode);
    }
    PTRACE(6, "RETURN %s", kName);
}

void VXPartitionedCache::unlockEntry(VXCacheMgmtData* record) {
    static const char* const kName = "VXPartitionedCache::unlockEntry";
    const uint32_t level = vrwtrace_level(m_trace);
    PTRACE_AT(level, 6, "ENTER %s", kName);
    int32_t index = record->m_key->getSessionCacheId();
    if (validIndex(index) || checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE_AT(level, 9, "%s[%p]: unlocking", p.name.c_str(), static_cast<void*>(record));
        ses_cache_release(p.cache, record->m_engineNode);
    }
    PTRACE_AT(level, 6, "RETURN %s", kName);
}

void VXPartitionedCache::reactivateEntry(VXCacheMgmtData* record) {
    static const char* const kName = "VXPartitionedCache::reactivateEntry";
    PTRACE(6, "ENTER %s", kName);
    int32_t index = record->m_key->getSessionCacheId();
    if (checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE(9, "%s[%p]: reactivating", p.name.c_str(), static_cast<void*>(record));
        ses_cache_entry_reactivate(p.cache, record->m_engineNode);
    }
    PTRACE(6, "RETURN %s", kName);
}

bool VXPartitionedCache::entryIsActive(VXCacheMgmtData* record) {
    bool active = ses_cache_is_inactive(record->m_engineNode) == 0;
    traceIsActiveLine(record, active);
    return active;
}

void VXPartitionedCache::traceIsActiveLine(VXCacheMgmtData* record, bool active) {
    PTRACE(9, "%s[%p]: is active = %d", "entryIsActive", static_cast<void*>(record),
           active ? 1 : 0);
}

void VXPartitionedCache::setEntryInactivityTimeout(VXCacheMgmtData* record, int32_t seconds) {
    static const char* const kName = "VXPartitionedCache::setEntryInactivityTimeout";
    PTRACE(6, "ENTER %s", kName);
    int32_t index = record->m_key->getSessionCacheId();
    if (checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE(9, "%s[%p]: set inactive timeout: %d", p.name.c_str(), static_cast<void*>(record),
               seconds);
        ses_cache_entry_set_inactivity_timeout(p.cache, record->m_engineNode, seconds);
    }
    PTRACE(6, "RETURN %s", kName);
}

int64_t VXPartitionedCache::getEntryLifetimeTimeout(VXCacheMgmtData* record) {
    return ses_cache_get_lifetime_timeout(record->m_engineNode);
}

void VXPartitionedCache::setEntryLifetimeTimeout(VXCacheMgmtData* record, int64_t expiry) {
    static const char* const kName = "VXPartitionedCache::setEntryLifetimeTimeout";
    PTRACE(6, "ENTER %s", kName);
    int32_t index = record->m_key->getSessionCacheId();
    if (checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE(9, "%s[%p]: set lifetime timeout: %d", p.name.c_str(), static_cast<void*>(record),
               static_cast<int>(expiry));
        ses_cache_set_lifetime_timeout(p.cache, record->m_engineNode, expiry);
    }
    PTRACE(6, "RETURN %s", kName);
}

unsigned long VXPartitionedCache::revertInactivityTime(VXCacheKey& key) {
    static const char* const kName = "VXPartitionedCache::revertInactivityTime";
    PTRACE(6, "ENTER %s", kName);
    int32_t index = key.getSessionCacheId();
    unsigned long status = 0;
    if (index < -1 || index >= getCount()) {
        VXSES_LOG_WNS(VXSES_INVALID_ID);
        status = VXSES_INVALID_ID;
    } else {
        ses_cache_entry* node = nullptr;
        int32_t found_in = 0;
        status = lookUp(key, false, false, &node, &found_in);
        if (status == 0) {
            ses_cache_revert_inactivity_time(node);
            ses_cache_release(m_partitions[static_cast<size_t>(found_in)].cache, node);
            PTRACE(9, "%s[%p]: reverted inactivity", "revertInactivityTime",
                   static_cast<void*>(node));
        }
    }
    PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
    return status;
}

unsigned long VXPartitionedCache::renameEntry(VXCacheKey& oldKey, VXCacheMgmtData* record) {
    static const char* const kName = "VXPartitionedCache::renameEntry";
    PTRACE(6, "ENTER %s", kName);
    unsigned long status = 0;
    int32_t to = record->m_key->getSessionCacheId();
    int32_t from = oldKey.getSessionCacheId();
    if (!validIndex(to) || !validIndex(from)) {
        VXSES_LOG_WNS(VXSES_INVALID_ID);
        status = VXSES_INVALID_ID;
        PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
        return status;
    }
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    record->m_key->getSesCacheIndex(&kind, &bytes, &length);
    Partition& old_p = m_partitions[static_cast<size_t>(from)];
    Partition& new_p = m_partitions[static_cast<size_t>(to)];
    PTRACE(9, "%s[%p]: rename to %s", old_p.name.c_str(), static_cast<void*>(record),
           new_p.name.c_str());
    if (from == to) {
        if (ses_cache_rename(old_p.cache, &record->m_engineNode, bytes, length) == 0) {
            status = VXSES_NOT_ADDED;
        }
        PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
        return status;
    }
    ses_cache_entry* node = record->m_engineNode;
    ses_cache_destroy_fn destroy = ses_cache_get_destroy_function(node);
    int64_t expiry = ses_cache_get_lifetime_timeout(node);
    int32_t inactivity = ses_cache_entry_get_inactivity_timeout(node);
    uint32_t old_lifetime = 0;
    uint32_t new_lifetime = 0;
    uint32_t new_inactivity = 0;
    ses_cache_get_config(old_p.cache, &old_lifetime, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    ses_cache_get_config(new_p.cache, &new_lifetime, &new_inactivity, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
    VXCacheEntry* entry = record->m_entry;
    bool own_inactivity = false;
    entry->getInactivityTimeout(&own_inactivity);
    if (!own_inactivity) {
        inactivity = static_cast<int32_t>(new_inactivity);
    }
    bool own_lifetime = false;
    entry->getLifetimeTimeout(&own_lifetime);
    if (!own_lifetime) {
        // A session without a lifetime end, or one moving into a partition without a
        // lifetime, would get an end in the past from the shift: it starts afresh from its
        // creation time instead.
        if (expiry == 0 || old_lifetime == 0 || new_lifetime == 0) {
            expiry = new_lifetime != 0 ? entry->getCreateTime() + new_lifetime : 0;
        } else {
            expiry = expiry + static_cast<int64_t>(new_lifetime) - static_cast<int64_t>(old_lifetime);
        }
    }
    // The new partition takes the session only under a key no session there has, as a
    // rename within one partition; otherwise nothing changes. Both engine entries are held
    // while the old one goes.
    ses_cache_entry* added = nullptr;
    if (ses_cache_add_new(new_p.cache, kind, bytes, length, &expiry, inactivity, destroy, record,
                          &added) == 0) {
        status = VXSES_NOT_ADDED;
        PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
        return status;
    }
    if (!own_inactivity) {
        entry->setInactivityTimeout(inactivity, false);
    }
    if (!own_lifetime) {
        entry->setLifetimeTimeout(expiry, false);
    }
    record->m_deleteWithSession = 0;
    ses_cache_remove(old_p.cache, node);
    record->m_deleteWithSession = 1;
    record->m_engineNode = added;
    PTRACE(6, "RETURN %s: rc=0x%08lx", kName, status);
    return status;
}

void VXPartitionedCache::flush(int32_t index) {
    static const char* const kName = "VXPartitionedCache::flush";
    PTRACE(6, "ENTER %s", kName);
    if (index == -1) {
        for (Partition& p : m_partitions) {
            PTRACE(9, "flush: %s", p.name.c_str());
            ses_cache_flush(p.cache);
        }
    } else if (checkIndex(index, kName)) {
        Partition& p = m_partitions[static_cast<size_t>(index)];
        PTRACE(9, "flush: %s", p.name.c_str());
        ses_cache_flush(p.cache);
    }
    PTRACE(6, "RETURN %s", kName);
}
