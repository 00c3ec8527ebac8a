/*
 * Implements the session cache within the process: entries live in the partitioned engine, each
 * behind a record that ties together its key copy, its entry and an optional pushed entry. A
 * caller adds or finds an entry, works on it while holding it, and ends with unlockEntry or
 * removeEntry. When owner tracking is on, a second cache maps each owner name to a list of that
 * owner's session keys, and maintainSessionPolicy fills it and checks the session limit. Sessions
 * to be displaced are only noted on the record then; they are removed once the holder has let go
 * of its own entry.
 */
#include "reverseproxy/session/vx_local_cache.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_session_log.h"
#include "reverseproxy/session/vx_spare_keys.h"

#define LTRACE_ENTER(name) VXSES_TRACE(6, "ENTER VXLocalCache::%s", name)
#define LTRACE_RETURN(name, st) \
    VXSES_TRACE(6, "RETURN VXLocalCache::%s rc=0x%08lx", name, static_cast<unsigned long>(st))
// The same lines at a level read once for the call (every request's look-up and release).
#define LTRACE_AT(current, format, ...)                                                   \
    do {                                                                                  \
        if ((current) >= 6) {                                                             \
            vrwrealtrace(vx_session_trace(), __FILE__, __LINE__, 6, format, __VA_ARGS__); \
        }                                                                                 \
    } while (0)

namespace {

bool failed(unsigned long status) {
    return VXCache::fatalError(status) != 0;
}

VXCacheKey* copy_key(const VXCacheKey& key) {
    return dynamic_cast<VXCacheKey*>(key.clone());
}

// The position of a key equal to key in the list, or -1.
long index_of(const ZArrayList& list, const VXCacheKey& key) {
    // Matches by compare rather than by address, so a copy of a key finds the original. Null items
    // are skipped.
    for (size_t i = 0; i < list.size(); ++i) {
        const ZObject* item = list.get(i);
        if (item != nullptr && item->compare(key) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

}  // namespace

VXLocalCache::~VXLocalCache() {
    // Tracking goes off first because destroyAll can run sesDeleteCb for the remaining records,
    // and that must not reach into the owner lists destroyed just below.
    m_trackOwners.store(0);
    if (m_owners != nullptr) {
        ses_cache_destroy(m_owners);
        m_owners = nullptr;
    }
    m_partitions.destroyAll();
}

void VXLocalCache::setup(unsigned long* status) {
    VXCache::setup(status);
}

VXLocalCache* VXLocalCache::makeLocalCache(const VXLocalCacheConfig& config,
                                           unsigned long* status) {
    VXSES_TRACE(6, "ENTER VXLocalCache::makeLocalCache");
    *status = 0;
    auto* cache = new (std::nothrow) VXLocalCache();
    if (cache == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        VXSES_TRACE(6, "RETURN VXLocalCache::makeLocalCache status=0x%08lx", *status);
        return nullptr;
    }
    cache->m_config = config;
    // The limit is counted from the owner lists, so enforcing it forces tracking on: trackOwners 0
    // with enforceLocalMaxSessions 1 ends up as 1.
    if (config.enforceLocalMaxSessions != 0) {
        cache->m_config.trackOwners = 1;
    }
    cache->m_trackOwners.store(cache->m_config.trackOwners != 0 ? 1 : 0);
    VXPartitionSettings defaults;
    defaults.lifetime = config.lifetime;
    defaults.inactivity = config.inactivity;
    defaults.maxFlushInterval = config.maxFlushInterval;
    defaults.maxEntries = config.maxEntries;
    defaults.reauthExtendLifetime = config.reauthExtendLifetime;
    defaults.reauthForInactive = config.reauthForInactive != 0 ? 1 : 0;
    defaults.reauthResetLifetime = config.reauthResetLifetime != 0 ? 1 : 0;
    *status = cache->m_partitions.initialize(config.partitionNames, config.configFile.c_str(),
                                             defaults, &cache->m_config.sessionHooks);
    if (*status == 0 && cache->tracksOwners()) {
        if (ses_cache_create(0, 0, 0, 0, 0, 0, 0, &cache->m_config.ownerHooks, &cache->m_owners) ==
            0) {
            VXSES_LOG_WNS(VXSES_CREATE_FAILED);
            *status = VXSES_CREATE_FAILED;
        }
    }
    // A half-built cache is never returned: the destructor copes with a null m_owners, and the
    // caller gets null together with the failing status.
    if (failed(*status)) {
        delete cache;
        cache = nullptr;
    }
    VXSES_TRACE(6, "RETURN VXLocalCache::makeLocalCache status=0x%08lx", *status);
    return cache;
}

namespace {

// The record as this cache's kind, or null: a type comparison (the class is final) in place
// of a dynamic_cast's walk of the hierarchy.
VXLocalCacheMgmtData* local_record(VXCacheMgmtData* data) {
    return data != nullptr && typeid(*data) == typeid(VXLocalCacheMgmtData)
               ? static_cast<VXLocalCacheMgmtData*>(data)
               : nullptr;
}

}  // namespace

// Null for a null entry, for one without a record and for one with a record of another kind.
// Callers must check the result before using it.
VXLocalCacheMgmtData* VXLocalCache::recordOf(VXCacheEntry* entry) {
    return entry != nullptr ? local_record(entry->getCacheMgmtData()) : nullptr;
}

// Call-back given to the engine with each added entry, run when the engine destroys it. It is the
// place where a stored record normally ends, so cleanup tied to a session's end belongs here.
void VXLocalCache::sesDeleteCb(void* data, ses_cache_destroy_reason_t reason) {
    auto* record = static_cast<VXLocalCacheMgmtData*>(data);
    // Comes before the record is deleted, since the owner list holds a pointer to the record's own
    // key and the search compares against that key.
    if (record->m_cache != nullptr && record->m_cache->tracksOwners()) {
        unsigned long st = 0;
        record->m_cache->removeOwnerCacheEntry(record, &st);
    }
    // The reason is set on both the current and the pushed entry before anything is deleted, so
    // their destructors can still read it.
    if (record->m_entry != nullptr) {
        record->m_entry->setDestroyReason(reason);
    }
    if (record->m_pushed != nullptr) {
        record->m_pushed->setDestroyReason(reason);
    }
    // With the flag at 0 the record outlives the engine's entry, and whoever cleared the flag has
    // to delete it.
    if (record->m_deleteWithSession != 0) {
        delete record;
    }
}

void VXLocalCache::deleteOwnerList(void* data, ses_cache_destroy_reason_t) {
    delete static_cast<ZArrayList*>(data);
}

void VXLocalCache::addEntry(VXCacheKey& key, VXCacheEntry* entry, int64_t lifetime,
                            unsigned long* status) {
    LTRACE_ENTER("addEntry");
    *status = 0;
    auto* record = new (std::nothrow) VXLocalCacheMgmtData(this);
    VXCacheKey* copy = record != nullptr ? copy_key(key) : nullptr;
    if (record == nullptr || copy == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        // The record does not hold the entry yet, so both are deleted here; this keeps the rule
        // that the entry is taken over even on failure.
        delete record;
        delete entry;
        LTRACE_RETURN("addEntry", *status);
        return;
    }
    record->m_entry = entry;
    record->m_key = copy;
    entry->setCacheMgmtData(record);
    // A lifetime of 0 leaves the entry's own value alone; any other value is marked as set for
    // this session.
    if (lifetime != 0) {
        entry->setLifetimeTimeout(lifetime, true);
    }
    entry->setIsInactive_(0);
    const auto* local = dynamic_cast<const VXLocalCacheKey*>(&key);
    // The client has not seen a random key yet. The mark makes unlockEntry hand out a copy of it.
    if (local != nullptr && local->isRandom() != 0) {
        record->m_keyChanged = 1;
    }
    *status = m_partitions.addEntry(record, lifetime, 0, sesDeleteCb, true, nullptr);
    // Deleting the record also deletes the key copy and the entry, so the caller must not touch
    // the entry after a failure.
    if (failed(*status)) {
        delete record;
    }
    LTRACE_RETURN("addEntry", *status);
}

// Copies the engine's view of lifetime and activity into the entry. The caller must hold the
// entry.
void VXLocalCache::refreshFromEngine(VXLocalCacheMgmtData* record) {
    VXCacheEntry* entry = record->m_entry;
    // Both read at once: the entry is held, so its engine state does not change meanwhile.
    int64_t engine = 0;
    bool active = false;
    m_partitions.getEntryState(record, &engine, &active);
    // Written only on a difference, because the write also sets the own flag to false; an equal
    // value keeps a session's own lifetime marked as such.
    if (engine != entry->getLifetimeTimeout()) {
        entry->setLifetimeTimeout(engine, false);
    }
    m_partitions.traceEntryIsActive(record, active);
    entry->setIsInactive_(active ? 0 : 1);
}

void VXLocalCache::findEntry(VXCacheKey& key, ExtendTimer mode, VXCacheEntry** entry,
                             unsigned long* status) {
    const uint32_t level = vrwtrace_level(vx_session_trace());
    LTRACE_AT(level, "ENTER VXLocalCache::%s", "findEntry");
    *entry = nullptr;
    // The mode splits into two independent switches: ExtendLifetime sets only extend,
    // ExtendInactivity only refresh, ExtendBoth both, and NoExtend neither.
    bool extend = mode == ExtendLifetime || mode == ExtendBoth;
    bool refresh = mode == ExtendInactivity || mode == ExtendBoth;
    VXCacheMgmtData* found = nullptr;
    *status = m_partitions.findEntry(key, refresh, extend, &found);
    VXLocalCacheMgmtData* record = local_record(found);
    // The entry handed out is the record's current one, so after pushEntry a look-up yields the
    // pushed-in entry and not the one beneath it.
    if (*status == 0 && record != nullptr) {
        *entry = record->m_entry;
        refreshFromEngine(record);
    } else if (*status == 0) {
        *status = VXSES_NOT_FOUND;
    }
    LTRACE_AT(level, "RETURN VXLocalCache::%s rc=0x%08lx", "findEntry", *status);
}

void VXLocalCache::reactivateEntry(VXCacheEntry* entry, unsigned long* status) {
    LTRACE_ENTER("reactivateEntry");
    *status = 0;
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record != nullptr) {
        m_partitions.reactivateEntry(record);
        // Reactivation changes the engine's state only, so the entry's lifetime and inactive flag
        // are read again.
        refreshFromEngine(record);
    }
    LTRACE_RETURN("reactivateEntry", *status);
}

void VXLocalCache::setEntryInactivityTimeout(VXCacheEntry* entry, unsigned long* status) {
    LTRACE_ENTER("setEntryInactivityTimeout");
    *status = 0;
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record != nullptr) {
        // Here the entry is the source and the engine the target, the reverse of
        // refreshFromEngine.
        m_partitions.setEntryInactivityTimeout(record, entry->getInactivityTimeout());
    }
    LTRACE_RETURN("setEntryInactivityTimeout", *status);
}

// Takes ownership of the list, which may be null. Failures are ignored because the caller's own
// operation has already succeeded and a displaced session may have ended meanwhile.
void VXLocalCache::removeDisplaced(ZArrayList* displaced) {
    if (displaced != nullptr) {
        unsigned long ignored = 0;
        removeEntriesByKey(*displaced, &ignored);
        delete displaced;
    }
}

void VXLocalCache::unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) {
    const uint32_t level = vrwtrace_level(vx_session_trace());
    LTRACE_AT(level, "ENTER VXLocalCache::%s", "unlockEntry");
    *status = 0;
    if (newKey != nullptr) {
        *newKey = nullptr;
    }
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record == nullptr) {
        LTRACE_AT(level, "RETURN VXLocalCache::%s rc=0x%08lx", "unlockEntry", *status);
        return;
    }
    // The key is handed out once. If the caller passes no newKey or the copy fails, the mark stays
    // set and a later unlock tries again.
    if (record->m_keyChanged != 0 && newKey != nullptr) {
        *newKey = copy_key(*record->m_key);
        if (*newKey == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
        } else {
            record->m_keyChanged = 0;
        }
    }
    // The list is detached while the entry is still held, because the record may be deleted by
    // another thread as soon as it is released.
    ZArrayList* displaced = record->m_displaced;
    record->m_displaced = nullptr;
    // A lifetime changed on the entry during the request reaches the engine here, the last moment
    // at which the entry is held.
    if (entry->getLifetimeTimeout() != m_partitions.getEntryLifetimeTimeout(record)) {
        m_partitions.setEntryLifetimeTimeout(record, entry->getLifetimeTimeout());
    }
    // From here on neither the record nor the entry may be used.
    m_partitions.unlockEntry(record);
    // Runs after the release, so that this thread does not look up and lock other sessions while
    // still holding its own.
    removeDisplaced(displaced);
    LTRACE_AT(level, "RETURN VXLocalCache::%s rc=0x%08lx", "unlockEntry", *status);
}

void VXLocalCache::removeEntry(VXCacheEntry* entry, unsigned long* status) {
    LTRACE_ENTER("removeEntry");
    *status = 0;
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record != nullptr) {
        // Saved first, since the record is gone after the removal and the list could not be
        // reached any more.
        ZArrayList* displaced = record->m_displaced;
        record->m_displaced = nullptr;
        m_partitions.removeEntry(record);  // the destroy call-back deletes the record
        removeDisplaced(displaced);
    }
    LTRACE_RETURN("removeEntry", *status);
}

void VXLocalCache::removeEntriesByKey(ZArrayList& keys, unsigned long* status) {
    LTRACE_ENTER("removeEntriesByKey");
    *status = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto* key = dynamic_cast<VXCacheKey*>(keys.get(i));
        if (key == nullptr) {
            continue;
        }
        VXCacheEntry* entry = nullptr;
        unsigned long st = 0;
        // NoExtend keeps the look-up from prolonging a session that is about to be removed.
        findEntry(*key, NoExtend, &entry, &st);
        // A failed look-up does not stop the loop. With three keys of which the second is not
        // found, the first and third are still removed and status reports the failure; after
        // several failures the last one remains.
        if (failed(st)) {
            *status = st;
            continue;
        }
        if (entry != nullptr) {
            removeEntry(entry, &st);
            if (failed(st)) {
                *status = st;
            }
        }
    }
    LTRACE_RETURN("removeEntriesByKey", *status);
}

void VXLocalCache::pushEntry(VXCacheEntry* entry, VXCacheEntry* newEntry, unsigned long* status) {
    LTRACE_ENTER("pushEntry");
    *status = 0;
    VXLocalCacheMgmtData* record = recordOf(entry);
    // Only one level can be pushed. A second push is refused, and newEntry is deleted because this
    // method takes it over in either case.
    if (record == nullptr || record->m_pushed != nullptr) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        delete newEntry;
        *status = VXSES_NOT_ADDED;
    } else {
        // The record, and with it the key and the engine's node, stays the same; only the entry it
        // presents changes. Both entries now point to this record.
        record->m_pushed = record->m_entry;
        record->m_entry = newEntry;
        newEntry->setCacheMgmtData(record);
        newEntry->setIsImpersonated(1);
    }
    LTRACE_RETURN("pushEntry", *status);
}

void VXLocalCache::popEntry(VXCacheEntry* entry, VXCacheEntry** restored, unsigned long* status) {
    LTRACE_ENTER("popEntry");
    *status = 0;
    *restored = nullptr;
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record == nullptr || record->m_pushed == nullptr) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        *status = VXSES_NOT_ADDED;
    } else {
        // The top entry is destroyed, so the caller must go on with restored. That entry never
        // lost its pointer to the record and needs no relinking.
        delete record->m_entry;
        record->m_entry = record->m_pushed;
        record->m_pushed = nullptr;
        *restored = record->m_entry;
    }
    LTRACE_RETURN("popEntry", *status);
}

void VXLocalCache::renameEntry(VXCacheEntry* entry, VXCacheKey& newKey, unsigned long* status) {
    LTRACE_ENTER("renameEntry");
    *status = 0;
    VXLocalCacheMgmtData* record = recordOf(entry);
    if (record == nullptr) {
        *status = VXSES_NOT_ADDED;
        LTRACE_RETURN("renameEntry", *status);
        return;
    }
    bool tracked = tracksOwners();
    ZUTF8String owner;
    VXCacheKey* oldKey = nullptr;
    bool renamed = false;
    if (tracked) {
        // The name is copied because removeOwnerCacheEntry clears m_owner, and it is needed again
        // below to put the session back.
        owner = record->m_owner;
        // The owner list points at the key that is about to be replaced, so the session leaves the
        // list before the swap.
        removeOwnerCacheEntry(record, status);
    }
    if (!failed(*status)) {
        oldKey = record->m_key;
        VXCacheKey* copy = copy_key(newKey);
        if (copy == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = VXSES_NO_MEMORY;
        } else {
            // The record carries the new key when the engine is called, while the old one is
            // passed separately; both must stay alive during the call.
            record->m_key = copy;
            unsigned long st = m_partitions.renameEntry(*oldKey, record);
            if (st != 0) {
                // On failure the old key goes back into the record, so the session remains stored
                // as before.
                delete copy;
                record->m_key = oldKey;
                VXSES_LOG_WNS(VXSES_NOT_ADDED);
                *status = st;
            } else {
                renamed = true;
            }
        }
    }
    // Done after a failed rename too, so the session is tracked again, under whichever key the
    // record now has.
    if (tracked && !owner.isEmpty()) {
        ses_cache_entry* listEntry = nullptr;
        ZArrayList* list = nullptr;
        unsigned long st = 0;
        findOwnerCacheEntry(record, owner.c_str(), &listEntry, &list, &st);
        // An error of the rename itself takes precedence over one from the owner list.
        if (*status == 0) {
            *status = st;
        }
        if (list != nullptr) {
            addOwnerCacheEntry(record, owner.c_str(), list);
            unlockOwnerCacheEntry(listEntry);
        }
    }
    // The old key is deleted last, once the record and the owner list have moved to the new one.
    if (renamed) {
        delete oldKey;
    }
    LTRACE_RETURN("renameEntry", *status);
}

void VXLocalCache::getSessionList(const char* owner, ZArrayList& keys, unsigned long* status) {
    LTRACE_ENTER("getSessionList");
    *status = 0;
    keys.removeAll();
    if (!tracksOwners() || m_owners == nullptr) {
        *status = VXSES_NO_TRACKING;
        LTRACE_RETURN("getSessionList", *status);
        return;
    }
    // A null owner is treated as the empty name. No list is ever made for that name, so the answer
    // is VXSES_NOT_FOUND.
    const char* name = owner != nullptr ? owner : "";
    ses_cache_entry* node = nullptr;
    if (ses_cache_lookup(m_owners, 0, name, static_cast<int32_t>(std::strlen(name)), 0, 0,
                         &node) == 0) {
        *status = VXSES_NOT_FOUND;
    } else {
        const auto* list = static_cast<const ZArrayList*>(ses_cache_get_data(node));
        for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
            // Clones are needed because the listed keys belong to the records and may be deleted
            // once the node is released.
            if (ZObject* copy = list->get(i)->clone()) {
                keys.add(copy);
            }
        }
        ses_cache_release(m_owners, node);
    }
    LTRACE_RETURN("getSessionList", *status);
}

void VXLocalCache::flushLocalCache(unsigned long* status) {
    LTRACE_ENTER("flushLocalCache");
    m_partitions.flush(-1);
    *status = 0;
    LTRACE_RETURN("flushLocalCache", *status);
}

bool VXLocalCache::recycleKey(VXCacheKey* key) {
    return VXSpareKeys<VXLocalCacheKey>::ofThread().put(m_spareOwner, key);
}

VXCacheKey* VXLocalCache::getNewKey(const char* replicaSet, unsigned long* status) {
    const uint32_t level = vrwtrace_level(vx_session_trace());
    LTRACE_AT(level, "ENTER VXLocalCache::%s", "getNewKey");
    *status = 0;
    const char* set = replicaSet != nullptr ? replicaSet : "";
    // Spare keys returned through recycleKey are tried before allocating; the same m_spareOwner is
    // passed on both sides.
    if (VXLocalCacheKey* key = VXSpareKeys<VXLocalCacheKey>::ofThread().take(m_spareOwner, set)) {
        LTRACE_AT(level, "RETURN VXLocalCache::%s rc=0x%08lx", "getNewKey", *status);
        return key;
    }
    auto* key = new (std::nothrow) VXLocalCacheKey(set);
    if (key == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
    }
    LTRACE_AT(level, "RETURN VXLocalCache::%s rc=0x%08lx", "getNewKey", *status);
    return key;
}

// This cache does nothing with authentication failures and reports success.
void VXLocalCache::registerAuthFailure(const char*, const char*, const char*,
                                       unsigned long* status) {
    *status = 0;
}

void VXLocalCache::maintainSessionPolicy(VXCacheEntry** entry, unsigned long* status) {
    LTRACE_ENTER("maintainSessionPolicy");
    *status = 0;
    VXLocalCacheMgmtData* record = entry != nullptr ? recordOf(*entry) : nullptr;
    // Without tracking or without a record of this cache there is no policy to apply, and status
    // stays 0.
    if (!tracksOwners() || record == nullptr) {
        LTRACE_RETURN("maintainSessionPolicy", *status);
        return;
    }
    ZUTF8String owner;
    (*entry)->getSessOwner(owner);
    // The owner may have changed since the last call, for example after a login, so the session
    // first leaves the list of its former owner.
    checkOldOwnerCacheEntry(record, owner.c_str(), status);
    if (failed(*status)) {
        LTRACE_RETURN("maintainSessionPolicy", *status);
        return;
    }
    ses_cache_entry* listEntry = nullptr;
    ZArrayList* list = nullptr;
    findOwnerCacheEntry(record, owner.c_str(), &listEntry, &list, status);
    if (list != nullptr && !failed(*status)) {
        // The session is added before the check, so the count compared with the limit includes it.
        addOwnerCacheEntry(record, owner.c_str(), list);
        checkMaxSessions(record, list, status);
    }
    // The list node is released on each path that obtained one, also when the check reports
    // VXSES_LOGGED_IN or a failure.
    if (list != nullptr) {
        unlockOwnerCacheEntry(listEntry);
    }
    LTRACE_RETURN("maintainSessionPolicy", *status);
}

void VXLocalCache::checkOldOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner,
                                           unsigned long* status) {
    *status = 0;
    // With m_owner "user1" and owner "user2" the key leaves the list of user1. A new record has an
    // empty m_owner, for which the removal returns at once.
    if (std::strcmp(record->m_owner.c_str(), owner) != 0) {
        removeOwnerCacheEntry(record, status);
    }
}

void VXLocalCache::addOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner,
                                      ZArrayList* list) {
    // A matching m_owner means the key is already listed, which keeps repeated calls from adding
    // it twice.
    if (std::strcmp(record->m_owner.c_str(), owner) != 0) {
        record->m_owner = owner;
        // The list stores the record's own key, not a copy, so the key must be taken out before it
        // is deleted or replaced.
        list->add(record->m_key);
    }
}

void VXLocalCache::findOwnerCacheEntry(VXLocalCacheMgmtData* record, const char* owner,
                                       ses_cache_entry** listEntry, ZArrayList** list,
                                       unsigned long* status) {
    *status = 0;
    *listEntry = nullptr;
    *list = nullptr;
    // A session without an owner name is not tracked: status stays 0 and the list stays null,
    // which callers must check.
    if (owner == nullptr || *owner == '\0' || m_owners == nullptr) {
        return;
    }
    // Made in advance because the engine adds it in the same step as the look-up. The list does
    // not own its keys; the records do.
    auto* fresh = new (std::nothrow) ZArrayList(10, false);
    if (fresh == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return;
    }
    void* found = nullptr;
    ses_cache_entry* node = nullptr;
    if (ses_cache_add_if_not_found(m_owners, 0, owner, static_cast<int32_t>(std::strlen(owner)),
                                   nullptr, 0, deleteOwnerList, fresh, &node, &found) == 0) {
        // An empty m_owner states that the session is in no list, so later calls try to add it
        // again.
        record->m_owner.clear();
        delete fresh;
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        *status = VXSES_NOT_ADDED;
        return;
    }
    // An owner already known yields the existing list, and the spare one is dropped. Either way
    // the node stays held until unlockOwnerCacheEntry.
    if (found != fresh) {
        delete fresh;
    }
    *listEntry = node;
    *list = static_cast<ZArrayList*>(found);
}

void VXLocalCache::unlockOwnerCacheEntry(ses_cache_entry* listEntry) {
    ses_cache_release(m_owners, listEntry);
}

void VXLocalCache::removeOwnerCacheEntry(VXLocalCacheMgmtData* record, unsigned long* status) {
    *status = 0;
    if (record->m_owner.isEmpty() || m_owners == nullptr) {
        return;
    }
    // Points into m_owner, so that string may be cleared only at the very end.
    const char* owner = record->m_owner.c_str();
    ses_cache_entry* node = nullptr;
    if (ses_cache_lookup(m_owners, 0, owner, static_cast<int32_t>(record->m_owner.length()), 0, 0,
                         &node) == 0) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
        return;
    }
    auto* list = static_cast<ZArrayList*>(ses_cache_get_data(node));
    long at = index_of(*list, *record->m_key);
    if (at < 0) {
        VXSES_LOG_WNS(VXSES_NOT_ADDED);
    } else {
        list->remove(static_cast<size_t>(at));
    }
    // Removing the last key also removes the owner's node, and deleteOwnerList frees the list;
    // otherwise empty lists would pile up. Both branches end this thread's hold on the node.
    if (list->isEmpty()) {
        ses_cache_remove(m_owners, node);
    } else {
        ses_cache_release(m_owners, node);
    }
    record->m_owner.clear();
}

void VXLocalCache::checkMaxSessions(VXLocalCacheMgmtData* record, ZArrayList* list,
                                    unsigned long* status) {
    *status = 0;
    if (m_config.enforceLocalMaxSessions == 0) {
        return;
    }
    size_t n = list->size();
    int32_t policy = record->m_entry->getMaxSessionPolicy();
    // Widening before the negation keeps the lowest int32_t value from overflowing. A policy of -1
    // gives limit 1, and 3 gives 3.
    size_t limit = policy < 0 ? static_cast<size_t>(-static_cast<int64_t>(policy))
                              : static_cast<size_t>(policy);
    uint32_t displace = record->m_entry->getAutoDisplaceSessions();
    // A limit of 0 means none. With limit 3, three sessions including this one pass and a fourth
    // goes on to the checks below.
    if (limit == 0 || limit >= n) {
        return;
    }
    // A positive policy refuses instead of displacing, as does a negative one when displacement is
    // off. VXSES_LOGGED_IN is not a failure for fatalError, so the session stays in the cache and
    // its list.
    if (policy > 0 || displace == 0) {
        *status = VXSES_LOGGED_IN;
        return;
    }
    // Owns copies of the keys, since the sessions may end before the list is used.
    auto* displaced = new (std::nothrow) ZArrayList(10, true);
    if (displaced == nullptr) {
        VXSES_LOG_NO_MEMORY();
        *status = VXSES_NO_MEMORY;
        return;
    }
    // Collects every session but this one: with policy -1 and three listed keys, two are noted.
    // They are not removed here, because their removal would come back through sesDeleteCb and
    // change the list being walked.
    for (size_t i = 0; i < list->size(); ++i) {
        const ZObject* key = list->get(i);
        if (key == nullptr || key->compare(*record->m_key) == 0) {
            continue;
        }
        if (ZObject* copy = key->clone()) {
            displaced->add(copy);
        }
    }
    // A list left by an earlier check during the same hold is replaced, not merged, as the new one
    // is built from the owner's current list.
    delete record->m_displaced;
    record->m_displaced = displaced;
}
