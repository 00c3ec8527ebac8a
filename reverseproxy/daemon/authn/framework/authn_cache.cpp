/*
 * Gives the daemon one set of calls for its session cache, whether that cache is local to the
 * process or a remote one shared between servers. authn_cache_init chooses the kind from the
 * settings and keeps the cache in g_cache, to which the other calls pass their work. Most failures
 * of the cache are reduced to AUTHN_CACHE_TRY_LATER, with a few codes passed on where a caller
 * needs to tell them apart. A caller gets a key, finds or creates an entry with it, works on the
 * entry, and then unlocks, releases or removes it. The globals have no lock here, so start-up,
 * install and shutdown must not overlap with requests.
 */
#include "reverseproxy/daemon/authn/framework/authn_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <ctime>
#include <string>
#include <vector>

#include "reverseproxy/daemon/authn/modules/su/authn_su.h"
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/session/vx_local_cache.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_remote_cache.h"
#include "reverseproxy/session/vx_remote_cache_key.h"
#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

// The cache's answer for an unknown key; authn_cache_find_entry turns it into a success without an
// entry.
constexpr unsigned long kNotFound = 0x38b9a41c;     // NTXNS1052W
// The one refusal that authn_cache_maintain_session_policy passes on unchanged, so that its caller
// can tell a session limit from a cache failure.
constexpr unsigned long kAtSessionLimit = 0x38b9a41f;  // NTXNS1055E
constexpr unsigned long kItemMissing = 0x38ad509c;  // NTXKQ0156E
// Both kinds of cache get the same list. It ends with a null because no count is passed along with
// it.
const char* const kPartitions[] = {"unauth", "auth", nullptr};

// Owned here and null until initialisation succeeds; noCache() tests it before a call uses the
// cache.
VXCache* g_cache = nullptr;
uint32_t g_remote = 0;
VXTempSessionCache g_temp;
// Set only after g_temp has been initialised, so that shutdown does not stop a cache that was
// never started.
uint32_t g_tempEnabled = 0;

// The remote cache's entries: copies it discards (replaced, surplus or pushed ones) leave the
// session's end actions (single sign-off, the SSL id) to the session that lives on.
class RemoteEntryFactory : public VXCredsCacheEntryFactory {
  public:
    // An entry of any other class makes the cast return null and is deleted directly; a null entry
    // also ends there, where the delete does nothing.
    void deleteCopy(VXCacheEntry* entry) override {
        if (auto* creds = dynamic_cast<VXCredsCacheEntry*>(entry)) {
            VXCredsCacheEntry::deleteCopy(creds);
        } else {
            delete entry;
        }
    }
};
// Owned here, while the remote cache just holds the pointer, so it has to outlive g_cache.
VXCredsCacheEntryFactory* g_factory = nullptr;

// The status is logged as a decimal number: 0x38b9a41c, for example, appears as 951690268.
void logCall(const char* routine, const char* operation, unsigned long st) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, AUTHN_CACHE_CALL_FAILED, "%s%s%ld",
            routine, operation, static_cast<long>(st));
}

// The facade's status of a cache failure: the pass-through codes as they are, others
// "try again later".
unsigned long mapStatus(unsigned long st, unsigned long pass1 = 0, unsigned long pass2 = 0) {
    // A pass code of 0 means that none was given. With kAtSessionLimit as pass1 that status comes
    // back unchanged, while kNotFound in the same call becomes AUTHN_CACHE_TRY_LATER.
    if (st == 0 || (pass1 != 0 && st == pass1) || (pass2 != 0 && st == pass2)) {
        return st;
    }
    return AUTHN_CACHE_TRY_LATER;
}

bool noCache(unsigned long* status) {
    // The status is written only when there is no cache, so callers set it to 0 first and return
    // at once on true.
    if (g_cache == nullptr) {
        *status = AUTHN_CACHE_TRY_LATER;
        return true;
    }
    return false;
}

unsigned long initLocal() {
    // Shared-domain cookies take their instance part from the configured key, which every
    // instance sharing them sets alike; there is no built-in one.
    const char* sharedKey = vx_cfg.session_shared_domain_cookie_key;
    // Checked before the cache is made, so a refused start has nothing to undo.
    if (vx_cfg.session_shared_domain_cookie != 0 && (sharedKey == nullptr || *sharedKey == '\0')) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_GENERAL, VRW_SVC_ERROR, kItemMissing, "%s%s", "session",
                "shared-domain-cookie-key");
        vx_config_log_place("session", "shared-domain-cookie-key", nullptr, VRW_SVC_ERROR);
        config_mark_refused();
        return kItemMissing;
    }
    VXLocalCacheConfig config;
    config.lifetime = vx_cfg.session_timeout;
    config.inactivity = vx_cfg.session_inactive_timeout;
    config.maxFlushInterval = vx_cfg.session_max_timeout_flush_interval;
    config.maxEntries = vx_cfg.session_max_entries;
    config.reauthForInactive = vx_cfg.reauthentication_reauth_for_inactive;
    config.reauthResetLifetime = vx_cfg.reauthentication_reauth_reset_lifetime;
    config.reauthExtendLifetime = vx_cfg.reauthentication_reauth_extend_lifetime;
    config.trackOwners = vx_cfg.session_user_session_ids != 0 ? 1 : 0;
    // The limit on sessions per user can be enforced only when the cache knows whose sessions they
    // are, so this setting switches owner tracking on even if session_user_session_ids is off.
    if (vx_cfg.session_enforce_local_max_sessions_policy != 0) {
        config.trackOwners = 1;
        config.enforceLocalMaxSessions = 1;
    }
    config.partitionNames = kPartitions;
    config.configFile = vx_config_file_path() != nullptr ? vx_config_file_path() : "";
    unsigned long st = 0;
    g_cache = VXLocalCache::makeLocalCache(config, &st);
    // Either sign counts as a failure, a null cache or a non-zero status. Whatever was made is
    // deleted and g_cache reset, and a null cache with status 0 is reported as
    // VXSES_CREATE_FAILED, so that the caller does not take it for a success.
    if (g_cache == nullptr || st != 0) {
        logCall("VXLocalCache::makeLocalCache", "authn_cache_init_local", st);
        delete g_cache;
        g_cache = nullptr;
        return st != 0 ? st : VXSES_CREATE_FAILED;
    }
    // These key settings belong to the key class and not to one cache, so they apply to all local
    // keys of the process.
    VXLocalCacheKey::setIncrementingKey(vx_cfg.session_session_id_add_incrementer != 0 ? 1 : 0);
    if (vx_cfg.session_shared_domain_cookie != 0) {
        ZUTF8String instanceKey;
        st = authn_cache_shared_instance_key(
            vx_cfg.vexgard_config_instance_name != nullptr ? vx_cfg.vexgard_config_instance_name
                                                           : "",
            sharedKey, instanceKey);
        if (st != 0) {
            logCall("VRWICCEncrypt", "authn_cache_init_local", st);
        } else {
            VXLocalCacheKey::setInstanceKey(instanceKey.c_str());
        }
    }
    return 0;
}

unsigned long initRemote() {
    g_remote = 1;
    // The corrected value is written back to the settings because authn_cache_find_entry reads it
    // there for each lookup. With 1, an entry last used at second 100 is next stamped at second
    // 102, the first time at which 100 < now - 1 holds.
    if (vx_cfg.session_dsess_last_access_update_interval <= 0) {
        vx_cfg.session_dsess_last_access_update_interval = 1;
    }
    VXRemoteCacheConfig config;
    // Negative settings become 0; a bare cast would turn -1 into 4294967295.
    auto unsignedOf = [](int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
    config.maxFlushInterval = unsignedOf(vx_cfg.session_max_timeout_flush_interval);
    config.lifetime = unsignedOf(vx_cfg.session_timeout);
    // When inactive sessions may reauthenticate, the cache is given 0 as its inactivity time, and
    // authn_cache_find_entry marks idle entries as inactive by itself from their last access time.
    if (vx_cfg.reauthentication_reauth_for_inactive != 0) {
        config.inactivity = 0;
        config.reauthExtendLifetime = vx_cfg.reauthentication_reauth_extend_lifetime;
    } else {
        config.inactivity = unsignedOf(vx_cfg.session_inactive_timeout);
    }
    config.reauthResetLifetime = vx_cfg.reauthentication_reauth_reset_lifetime != 0 ? 1 : 0;
    config.maxEntries = unsignedOf(vx_cfg.session_max_entries);
    config.configFile = vx_config_file_path() != nullptr ? vx_config_file_path() : "";
    const char* replica = vx_cfg.dsess_dsess_replica_name;
    // The replica name falls back to the authorization server name, and to an empty text if that
    // is not set either.
    if (replica == nullptr || *replica == '\0') {
        replica = vx_cfg.aznapi_configuration_azn_server_name;
    }
    config.replicaName = replica != nullptr ? replica : "";
    // Every [replica-sets] entry (its value, or its name when it has none), then the
    // standard junction's replica set when it is not among them.
    const config_stanza_table& sets = vx_cfg.replica_sets;
    for (uint32_t i = 0; sets.entries != nullptr && i < sets.count; ++i) {
        const config_stanza_entry& e = sets.entries[i];
        // An entry "a = b" contributes "b", and an entry "a" without a value contributes "a".
        // Duplicates within the stanza are kept as they are.
        const char* name = e.value != nullptr && *e.value != '\0' ? e.value : e.name;
        if (name != nullptr && *name != '\0') {
            config.replicaSets.emplace_back(name);
        }
    }
    const char* standard = vx_cfg.session_standard_junction_replica_set;
    if (standard != nullptr && *standard != '\0') {
        bool listed = false;
        // The comparison is exact, so a name that differs in case counts as not listed and is
        // added.
        for (const std::string& n : config.replicaSets) {
            listed = listed || n == standard;
        }
        if (!listed) {
            config.replicaSets.emplace_back(standard);
        }
    }
    g_factory = new (std::nothrow) RemoteEntryFactory();
    if (g_factory == nullptr) {
        VXSES_LOG_NO_MEMORY();
    }
    config.factory = g_factory;
    // The cache gets the registry of VXCredsCacheEntry, which is why authn_cache_init sets that
    // class up before it calls this function.
    config.registry = VXCredsCacheEntry::getRegistry();
    config.partitionNames = kPartitions;
    VXRemoteCacheKey::setSoleKeyType(2);
    unsigned long st = 0;
    g_cache = VXRemoteCache::makeRemoteCache(config, &st);
    if (g_cache == nullptr || st != 0) {
        if (st != VXSES_CREATE_FAILED) {  // that one the cache logged with its reason
            logCall("VXRemoteCache::makeRemoteCache", "authn_cache_init_remote", st);
        }
        // The factory is left in place after a failure; authn_cache_shutdown deletes it.
        delete g_cache;
        g_cache = nullptr;
        return st != 0 ? st : VXSES_CREATE_FAILED;
    }
    // Sessions reach the server with their credential as a PAC: without a PAC key every login
    // fails, so the start says at once which setting or file is missing.
    vx_pac_key_missing();
    return 0;
}

}  // namespace

// Turns the instance name into text fit for a cookie by encrypting it under the shared key and
// writing the cipher bytes in hex. Neither pointer may be null; an empty name still gives one byte
// to encrypt, its NUL. The output is cleared first and set only at the very end, so it is empty
// after any failure.
unsigned long authn_cache_shared_instance_key(const char* instanceName, const char* key,
                                              ZUTF8String& out) {
    out.clear();
    char* text = nullptr;
    uint32_t textLen = 0;
    uint32_t st = VRWICC::encrypt(key, "DES-EDE3",
                                  reinterpret_cast<const unsigned char*>(instanceName),
                                  static_cast<uint32_t>(strlen(instanceName) + 1), &text,
                                  &textLen);
    if (st != 0) {
        return st;
    }
    unsigned char* raw = nullptr;
    uint32_t rawLen = 0;
    // The result of the decoding is judged by raw alone: null means failure. The base64 text is no
    // longer needed in either case and is freed before the test.
    base64_std_decode(text, textLen, &raw, &rawLen);
    free(text);
    if (raw == nullptr) {
        return VRWICC_FAILURE;
    }
    // The cipher's bytes (NUL, "|", ";" among them) go into cookie text as hex.
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, the high half first: 0x3b, the ";" character, becomes "3b". The
    // result is therefore twice as long as the cipher text.
    for (uint32_t i = 0; i < rawLen; ++i) {
        hex.push_back(kHex[raw[i] >> 4]);
        hex.push_back(kHex[raw[i] & 0x0f]);
    }
    free(raw);
    out = hex.c_str();
    return 0;
}

// Runs the set-up steps in the order of their dependencies: the cache engine, the base entry
// class, the credential entry class, the cache itself, and last the temporary sessions. The first
// failure ends the start with its status, and what was already made stays until
// authn_cache_shutdown.
unsigned long authn_cache_init() {
    unsigned long st = 0;
    unsigned long failure = 0;
    bool remote = vx_cfg.session_dsess_enabled != 0;
    if (remote) {
        VXRemoteCache::setup(&st);
    } else {
        VXLocalCache::setup(&st);
    }
    if (st != 0) {
        logCall(remote ? "VXRemoteCache::setup" : "VXLocalCache::setup", "authn_cache_init", st);
        return st;
    }
    VXCacheEntry::setup(&st);
    if (st != 0) {
        logCall("VXCacheEntry::setup", "authn_cache_init", st);
        return st;
    }
    VXCredsCacheEntry::setup(&st);
    if (st != 0) {
        logCall("VXCredsCacheEntry::setup", "authn_cache_init", st);
        return st;
    }
    failure = remote ? initRemote() : initLocal();
    // Not logged again here, because the failure was already logged where it occurred.
    if (failure != 0) {
        return failure;
    }
    // A lifetime of 0 or less leaves temporary sessions disabled, which is not an error.
    if (vx_cfg.session_temp_session_max_lifetime > 0) {
        st = g_temp.initialize(static_cast<uint32_t>(vx_cfg.session_temp_session_max_lifetime),
                               vx_cfg.session_temp_session_one_time_use != 0);
        if (st != 0) {
            logCall("VXTempSessionCache::initialize", "authn_cache_init_tempsession", st);
            return st;
        }
        g_tempEnabled = 1;
    }
    return 0;
}

void authn_cache_shutdown() {
    // A cache put in place by authn_cache_install need not be a local cache.
    if (auto* local = g_remote == 0 ? dynamic_cast<VXLocalCache*>(g_cache) : nullptr) {
        local->shutdown();
    }
    // The cache goes before the factory, since it holds a pointer to the factory and may still
    // need it to discard entries. Resetting the pointers and flags makes a second shutdown do
    // nothing.
    delete g_cache;
    g_cache = nullptr;
    delete g_factory;
    g_factory = nullptr;
    if (g_tempEnabled != 0) {
        g_temp.shutdown();
        g_tempEnabled = 0;
    }
    g_remote = 0;
}

// Takes ownership of the cache and deletes the one in place, so the same cache must not be
// installed twice in a row. The remote flag has to match its kind: it controls the access time
// handling in authn_cache_find_entry and the way authn_cache_shutdown ends the cache.
void authn_cache_install(VXCache* cache, uint32_t remote) {
    delete g_cache;
    g_cache = cache;
    g_remote = remote;
}

uint32_t authn_cache_is_remote() { return g_remote; }
// The pointer is never null, even when temporary sessions are off, so callers have to ask
// authn_cache_temp_session_enabled and not test the pointer.
VXTempSessionCache* authn_cache_temp_session_cache() { return &g_temp; }
uint32_t authn_cache_temp_session_enabled() { return g_tempEnabled; }

// The caller owns the returned key and gives it back with authn_cache_drop_key. An unknown replica
// set keeps its own status, so it can be told from a cache that is out of service.
VXCacheKey* authn_cache_new_key(const char* replicaSet, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return nullptr;
    }
    VXCacheKey* key = g_cache->getNewKey(replicaSet, status);
    *status = mapStatus(*status, AUTHN_CACHE_UNKNOWN_REPLICA_SET);
    // A key that came together with an error is deleted, so a non-zero status always goes with a
    // null result.
    if (*status != 0) {
        delete key;
        key = nullptr;
    }
    return key;
}

// The cache may take the key back for reuse; if it declines, or if there is no cache, the key is
// deleted. In both cases the caller must not use it again. Null is accepted.
void authn_cache_drop_key(VXCacheKey* key) {
    if (key != nullptr && (g_cache == nullptr || !g_cache->recycleKey(key))) {
        delete key;
    }
}

VXCredsCacheEntry* cache_entry_create_and_add(VXCacheKey& key, int64_t createTime,
                                              const int64_t* lifetime, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return nullptr;
    }
    VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(status);
    if (entry == nullptr) {
        *status = AUTHN_CACHE_TRY_LATER;
        return nullptr;
    }
    // A time of 0 means that none was given, and the entry keeps the creation time it already has.
    if (createTime != 0) {
        entry->setCreateTime(createTime);
    }
    // A null lifetime is passed on as 0, so the cache cannot tell it from an explicit 0.
    g_cache->addEntry(key, entry, lifetime != nullptr ? *lifetime : 0, status);
    if (*status != 0) {
        *status = AUTHN_CACHE_TRY_LATER;
        return nullptr;
    }
    return entry;
}

// A null result has two meanings: with status 0 the session does not exist, and with any other
// status the lookup failed. Callers must check the status before they treat the user as having no
// session.
VXCredsCacheEntry* authn_cache_find_entry(VXCacheKey& key, VXCache::ExtendTimer mode,
                                          unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return nullptr;
    }
    VXCacheEntry* found = nullptr;
    g_cache->findEntry(key, mode, &found, status);
    if (*status == kNotFound) {
        *status = 0;
        return nullptr;
    }
    // This code reports an entry that was fetched, so it counts as success when there is an entry.
    // Without one it stays an error and becomes AUTHN_CACHE_TRY_LATER below.
    if (*status == AUTHN_CACHE_FETCHED && found != nullptr) {
        *status = 0;
    }
    if (*status != 0) {
        *status = AUTHN_CACHE_TRY_LATER;
        return nullptr;
    }
    // The unchecked cast relies on the cache holding nothing but VXCredsCacheEntry objects, which
    // matters for a cache passed to authn_cache_install as well.
    auto* entry = static_cast<VXCredsCacheEntry*>(found);
    if (entry != nullptr && g_remote != 0 && vx_cfg.reauthentication_reauth_for_inactive != 0) {
        int64_t now = time(nullptr);
        // Read once, before the access time is changed, so that both tests use the old value. With
        // last 1000, now 1700, a timeout of 600 and an interval of 60, 1000 < 1100 marks the entry
        // inactive and 1000 < 1640 moves its access time to 1700.
        int64_t last = entry->getLastAccessTime();
        if (last < now - entry->getInactivityTimeout()) {
            entry->setIsInactive_(1);
        }
        // The access time is moved on only when it is older than the interval, so a busy session
        // does not cause an update with every request.
        if (last < now - vx_cfg.session_dsess_last_access_update_interval) {
            entry->setLastAccessTime(now);
        }
    }
    return entry;
}

// The marks of the old state, the extended lifetime and the last status, are cleared after the
// cache has accepted the reactivation; on a failure they stay as they were.
void cache_entry_reactivate(VXCredsCacheEntry* entry, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    g_cache->reactivateEntry(entry, status);
    if (*status != 0) {
        *status = AUTHN_CACHE_TRY_LATER;
        return;
    }
    entry->setLifetimeExtended(0);
    entry->setLastStatus(0);
}

void authn_cache_set_entry_inactivity_timeout(VXCredsCacheEntry* entry, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    // The status of the cache goes to the caller unchanged here, without mapStatus.
    g_cache->setEntryInactivityTimeout(entry, status);
}

void authn_cache_maintain_session_policy(VXCredsCacheEntry** entry, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    // The cache may put another entry in place of this one. It needs a pointer to a base class
    // pointer, which a VXCredsCacheEntry** does not convert to, hence the local variable. It is
    // copied back even after a failure, so callers must continue with *entry and not with an older
    // copy.
    VXCacheEntry* e = *entry;
    g_cache->maintainSessionPolicy(&e, status);
    *entry = static_cast<VXCredsCacheEntry*>(e);
    *status = mapStatus(*status, kAtSessionLimit);
}

// Puts newEntry on top of entry for the same session; authn_cache_pop_entry is the way back to the
// entry beneath.
void authn_cache_push_entry(VXCredsCacheEntry* entry, VXCredsCacheEntry* newEntry,
                            unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    g_cache->pushEntry(entry, newEntry, status);
    *status = mapStatus(*status);
}

void authn_cache_rename_entry(VXCredsCacheEntry* entry, VXCacheKey& newKey,
                              unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    g_cache->renameEntry(entry, newKey, status);
    *status = mapStatus(*status);
}

void authn_cache_unlock_entry(VXCredsCacheEntry* entry, VXCacheKey** newKey,
                              unsigned long* status) {
    *status = 0;
    // The new key is optional. It is set to null before anything can fail, so a caller may test it
    // after any outcome.
    if (newKey != nullptr) {
        *newKey = nullptr;
    }
    if (noCache(status)) {
        return;
    }
    g_cache->unlockEntry(entry, newKey, status);
    *status = mapStatus(*status);
}

// The caller's pointer is cleared even if unlocking failed, because an entry that was handed back
// must not be touched any more.
void authn_cache_release_entry(VXCredsCacheEntry** entry, VXCacheKey** newKey,
                               unsigned long* status) {
    authn_cache_unlock_entry(*entry, newKey, status);
    *entry = nullptr;
}

// Ends the whole session. During a switch-user session the switch is ended first, and then the
// restored entry is removed, so the session beneath does not survive. If nothing was restored, the
// given entry is removed.
void authn_cache_remove_entry(VXCredsCacheEntry* entry, creds_cache_destroy_reason_t reason,
                              unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    unsigned long st = 0;
    if (entry->getIsImpersonated() != 0) {
        VXCredsCacheEntry* restored = nullptr;
        su_end_switch(entry, &restored, &st);
        if (restored != nullptr) {
            entry = restored;
        }
    }
    // Set on the entry that will really go, after the possible exchange above, and before the
    // removal, because the reason is read when the entry is destroyed.
    entry->setDetailedDestroyReason(reason);
    unsigned long removed = 0;
    // The removal has a status of its own, so it is tried even if ending the switch failed, and
    // either failure is reported.
    g_cache->removeEntry(entry, &removed);
    *status = st != 0 || removed != 0 ? AUTHN_CACHE_TRY_LATER : 0;
}

// Differs from authn_cache_remove_entry for an impersonated entry: only the switch is ended, and
// the restored session lives on, unlocked and possibly with a new key. The reason is not used in
// that case. An ordinary entry is removed, and newKey stays null.
void authn_cache_remove_or_pop_entry(VXCredsCacheEntry* entry,
                                     creds_cache_destroy_reason_t reason, VXCacheKey** newKey,
                                     unsigned long* status) {
    *status = 0;
    if (newKey != nullptr) {
        *newKey = nullptr;
    }
    if (noCache(status)) {
        return;
    }
    unsigned long st = 0;
    if (entry->getIsImpersonated() != 0) {
        VXCredsCacheEntry* restored = nullptr;
        su_end_switch(entry, &restored, &st);
        // The restored entry is unlocked only after the switch ended without an error; otherwise
        // the first status is the one reported.
        if (st == 0 && restored != nullptr) {
            g_cache->unlockEntry(restored, newKey, &st);
        }
    } else {
        entry->setDetailedDestroyReason(reason);
        g_cache->removeEntry(entry, &st);
    }
    *status = mapStatus(st);
}

// Returns the entry to go on with: the restored one or, if there is no cache or nothing was
// restored, the one passed in. The result alone therefore does not show whether it worked; the
// status does.
VXCredsCacheEntry* authn_cache_pop_entry(VXCredsCacheEntry* entry, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return entry;
    }
    VXCacheEntry* restored = nullptr;
    g_cache->popEntry(entry, &restored, status);
    *status = mapStatus(*status);
    return restored != nullptr ? static_cast<VXCredsCacheEntry*>(restored) : entry;
}

namespace {

// A user name lower-cased for the cache's owner tracking; null text, logged, when memory runs
// out.
struct LoweredName {
    // A null user is treated as an empty name. "Alice" and "ALICE" both become "alice", so their
    // sessions are found under one owner.
    LoweredName(const char* user, unsigned long* status)
        : text(vrw_utf8_strtolower(user != nullptr ? user : "")) {
        if (text == nullptr) {
            VXSES_LOG_NO_MEMORY();
            *status = AUTHN_CACHE_NO_MEMORY;
        }
    }
    ~LoweredName() { free(text); }
    // The text is freed by the destructor, so a copy would free it a second time.
    LoweredName(const LoweredName&) = delete;
    LoweredName& operator=(const LoweredName&) = delete;
    char* text;
};

}  // namespace

void authn_cache_get_session_list(const char* user, ZArrayList& keys, unsigned long* status) {
    *status = 0;
    // Emptied before the first possible return, so a failed call does not leave the keys of an
    // earlier one behind.
    keys.removeAll();
    if (noCache(status)) {
        return;
    }
    LoweredName lower(user, status);
    if (lower.text == nullptr) {
        return;
    }
    g_cache->getSessionList(lower.text, keys, status);
}

// The name is lower-cased as in authn_cache_get_session_list, so failures typed with different
// capitals reach the cache under one name. Running out of memory keeps its own status, as the
// function returns before mapStatus.
void authn_cache_register_auth_failure(const char* replicaSet, const char* user,
                                       const char* reason, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return;
    }
    LoweredName lower(user, status);
    if (lower.text == nullptr) {
        return;
    }
    g_cache->registerAuthFailure(replicaSet, lower.text, reason, status);
    *status = mapStatus(*status);
}

// Without a cache the return value is 0 although the call failed, so the status is what shows
// success. Otherwise the cache's own code is returned, next to the general status.
int32_t authn_cache_revert_inactivity_time(VXCacheKey& key, unsigned long* status) {
    *status = 0;
    if (noCache(status)) {
        return 0;
    }
    int32_t rc = g_cache->revertInactivityTime(key);
    if (rc != 0) {
        *status = AUTHN_CACHE_TRY_LATER;
    }
    return rc;
}
