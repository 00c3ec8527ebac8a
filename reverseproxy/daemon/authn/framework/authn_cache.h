// The authentication session cache facade: the daemon's one session cache (local, or remote
// with [session] dsess-enabled) and the temporary session cache, built at start-up, and the
// session operations on them. The cache's failures become the single "try again later"
// status, except the few that callers act on; sessions found in the remote cache are marked
// inactive when idle too long and have their last access refreshed.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/session/vx_cache.h"
#include "reverseproxy/session/vx_temp_session_cache.h"

inline constexpr unsigned long AUTHN_CACHE_TRY_LATER = 0x38b9a4b1;  // NTXNS1201E
inline constexpr unsigned long AUTHN_CACHE_NO_MEMORY = 0x38cf0096;  // NTXWA0150E
inline constexpr unsigned long AUTHN_CACHE_CALL_FAILED = 0x38cf0131;  // NTXWA0305E
inline constexpr unsigned long AUTHN_CACHE_UNKNOWN_REPLICA_SET = 0x38b9a429;  // NTXNS1065E
inline constexpr unsigned long AUTHN_CACHE_FETCHED = 0x38b9a42d;

// Builds the caches from the configuration; a failure is returned (the daemon does not run
// without its session cache) after being logged.
unsigned long authn_cache_init();
void authn_cache_shutdown();
uint32_t authn_cache_is_remote();
// The temporary session cache; not initialised when [session] temp-session-max-lifetime is 0.
VXTempSessionCache* authn_cache_temp_session_cache();
uint32_t authn_cache_temp_session_enabled();
// The instance key of shared session cookies: the hex form of the instance name encrypted
// under [session] shared-domain-cookie-key. 0 or the encryption's failure.
unsigned long authn_cache_shared_instance_key(const char* instanceName, const char* key,
                                              ZUTF8String& out);
// Puts a cache in place of the one built (tests); the facade owns it.
void authn_cache_install(VXCache* cache, uint32_t remote);

VXCacheKey* authn_cache_new_key(const char* replicaSet, unsigned long* status);
// Gives a key of authn_cache_new_key's back to the cache, or deletes it.
void authn_cache_drop_key(VXCacheKey* key);
VXCredsCacheEntry* cache_entry_create_and_add(VXCacheKey& key, int64_t createTime,
                                              const int64_t* lifetime, unsigned long* status);
VXCredsCacheEntry* authn_cache_find_entry(VXCacheKey& key, VXCache::ExtendTimer mode,
                                          unsigned long* status);
void cache_entry_reactivate(VXCredsCacheEntry* entry, unsigned long* status);
void authn_cache_set_entry_inactivity_timeout(VXCredsCacheEntry* entry, unsigned long* status);
void authn_cache_maintain_session_policy(VXCredsCacheEntry** entry, unsigned long* status);
void authn_cache_push_entry(VXCredsCacheEntry* entry, VXCredsCacheEntry* newEntry,
                            unsigned long* status);
void authn_cache_rename_entry(VXCredsCacheEntry* entry, VXCacheKey& newKey,
                              unsigned long* status);
// Ends the hold, writing the session to the server first when it is distributed. The hold
// ends on failure too; a failed first write of a distributed session has removed the session
// and deleted the entry.
void authn_cache_unlock_entry(VXCredsCacheEntry* entry, VXCacheKey** newKey,
                              unsigned long* status);
// authn_cache_unlock_entry that also clears the caller's pointer, so that no later step
// releases or uses the entry again.
void authn_cache_release_entry(VXCredsCacheEntry** entry, VXCacheKey** newKey,
                               unsigned long* status);
void authn_cache_remove_entry(VXCredsCacheEntry* entry, creds_cache_destroy_reason_t reason,
                              unsigned long* status);
void authn_cache_remove_or_pop_entry(VXCredsCacheEntry* entry,
                                     creds_cache_destroy_reason_t reason, VXCacheKey** newKey,
                                     unsigned long* status);
VXCredsCacheEntry* authn_cache_pop_entry(VXCredsCacheEntry* entry, unsigned long* status);
void authn_cache_get_session_list(const char* user, ZArrayList& keys, unsigned long* status);
void authn_cache_register_auth_failure(const char* replicaSet, const char* user,
                                       const char* reason, unsigned long* status);
int32_t authn_cache_revert_inactivity_time(VXCacheKey& key, unsigned long* status);
