// ses_cache: the reverse proxy's thread-safe hash cache of sessions. Entries are found by key
// bytes plus a key kind; whoever finds or adds an entry holds it until it releases it, so one
// session is never worked on by two threads at once. Entries end by lifetime, by inactivity,
// by least-recently-used eviction when the cache is full (the least recently used entry of the
// whole cache that no thread holds), or by removal, and are handed to their destroy function
// with the reason. The keys are spread over up to 256 lock groups, each with its own mutex and
// condition; within a group a hash index finds the key and a use list orders the entries for
// eviction. An expiry thread sweeps the groups when a time-out is set.
//
// Operations on an entry that the calling thread does not hold do nothing (getters give 0).
// Destroy functions run after the group mutex has been released and may call into the cache;
// statistics hooks run with it held.
#pragma once

#include <cstdint>

extern "C" {

typedef struct ses_cache ses_cache_t;
typedef struct ses_cache_entry ses_cache_entry;

typedef enum ses_cache_destroy_reason_t {
    SES_CACHE_DESTROY_INACTIVE = 0,  // the expiry check: inactivity time-out passed
    SES_CACHE_DESTROY_LIFETIME = 1,  // the expiry check: lifetime ended
    SES_CACHE_DESTROY_LRU = 2,       // evicted from a full cache
    SES_CACHE_DESTROY_REPLACED = 3,  // ses_cache_add put new data on the key
    SES_CACHE_DESTROY_FLUSHED = 4,   // flush, destroy, or release with removal pending
    SES_CACHE_DESTROY_REMOVED = 5,   // ses_cache_remove
} ses_cache_destroy_reason_t;

typedef void (*ses_cache_destroy_fn)(void* data, ses_cache_destroy_reason_t reason);
typedef void (*ses_cache_stat_hook)(void);

// A hook is called only when it is set and *enabled is non-zero at that moment.
struct ses_cache_stats_hooks {
    int* enabled;
    ses_cache_stat_hook hit;
    ses_cache_stat_hook miss;
    ses_cache_stat_hook add;
    ses_cache_stat_hook del;
    ses_cache_stat_hook inactive_timeout;
    ses_cache_stat_hook lifetime_timeout;
    ses_cache_stat_hook lru_expired;
};

// Maximum entries M, 0: unbounded, 256 groups; below 8192: ceil(M / 32) groups, a share of 32
// each; else 256 groups, a share of M / 256. A group may hold more than its share while the
// cache holds fewer than M; an add that makes it hold more evicts. The expiry thread runs when
// a time-out is non-zero. 1 on success.
int ses_cache_create(uint32_t lifetime_timeout, uint32_t inactivity_timeout,
                     uint32_t max_flush_interval, uint32_t max_entries,
                     uint32_t reauth_for_inactive, uint32_t reauth_reset_lifetime,
                     int32_t reauth_extend_lifetime, const ses_cache_stats_hooks* hooks,
                     ses_cache_t** cache);
// Within a destroy function called for an eviction (reason 2): when the evicted entry would
// have ended by its own time, idle or at its lifetime (absolute seconds; 0: never). 0 in any
// other call.
int64_t ses_cache_evicted_idle_at(void);
// Stops the expiry thread and destroys every entry with reason 4 (waiting for held ones).
void ses_cache_destroy(ses_cache_t* cache);
// Any out-pointer may be null; the fourth is the share of one lock group.
void ses_cache_get_config(ses_cache_t* cache, uint32_t* lifetime_timeout,
                          uint32_t* inactivity_timeout, uint32_t* max_flush_interval,
                          uint32_t* group_capacity, uint32_t* reauth_for_inactive,
                          uint32_t* reauth_reset_lifetime, int32_t* reauth_extend_lifetime);

// Adds or replaces (the old data is destroyed with reason 3); the entry comes back held.
// lifetime_expiry: absolute seconds, null = the cache's lifetime; inactivity_timeout 0 = the
// cache's.
int ses_cache_add(ses_cache_t* cache, uint32_t kind, const void* key, int32_t key_length,
                  const int64_t* lifetime_expiry, int32_t inactivity_timeout,
                  ses_cache_destroy_fn destroy, void* data, ses_cache_entry** entry);
// As ses_cache_add for a key that no entry has; 0 when one has it, held or not (nothing
// changes, nothing waits).
int ses_cache_add_new(ses_cache_t* cache, uint32_t kind, const void* key, int32_t key_length,
                      const int64_t* lifetime_expiry, int32_t inactivity_timeout,
                      ses_cache_destroy_fn destroy, void* data, ses_cache_entry** entry);
// An existing entry comes back held with its own data (nothing else changes); otherwise as
// ses_cache_add, and *found_data is the given data.
int ses_cache_add_if_not_found(ses_cache_t* cache, uint32_t kind, const void* key,
                               int32_t key_length, const int64_t* lifetime_expiry,
                               int32_t inactivity_timeout, ses_cache_destroy_fn destroy,
                               void* data, ses_cache_entry** entry, void** found_data);
// 1 and the entry held, waiting while another thread holds it; 0 when absent or just expired.
int ses_cache_lookup(ses_cache_t* cache, uint32_t kind, const void* key, int32_t key_length,
                     int refresh_inactivity, int extend_lifetime, ses_cache_entry** entry);
void ses_cache_release(ses_cache_t* cache, ses_cache_entry* entry);
void ses_cache_remove(ses_cache_t* cache, ses_cache_entry* entry);
// Removes without calling the destroy function: the caller keeps the data.
void ses_cache_unlink(ses_cache_t* cache, ses_cache_entry* entry);
// 1 when the held entry now has the new key, 0 when another entry has it (or it is the key
// the entry already has); the entry stays held and *entry may change.
int ses_cache_rename(ses_cache_t* cache, ses_cache_entry** entry, const void* key,
                     int32_t key_length);
// Removes every entry with reason 4; an entry another thread holds goes at its release.
void ses_cache_flush(ses_cache_t* cache);

void* ses_cache_get_data(ses_cache_entry* entry);
int64_t ses_cache_get_lifetime_timeout(ses_cache_entry* entry);
void ses_cache_set_lifetime_timeout(ses_cache_t* cache, ses_cache_entry* entry, int64_t expiry);
ses_cache_destroy_fn ses_cache_get_destroy_function(ses_cache_entry* entry);
void ses_cache_set_destroy_function(ses_cache_t* cache, ses_cache_entry* entry,
                                    ses_cache_destroy_fn destroy);
int32_t ses_cache_entry_get_inactivity_timeout(ses_cache_entry* entry);
void ses_cache_entry_set_inactivity_timeout(ses_cache_t* cache, ses_cache_entry* entry,
                                            int32_t seconds);
// After a successful re-authentication: restarts the idle timer, clears the inactive and
// grace flags and, with reauth-reset-lifetime, restarts the lifetime.
void ses_cache_entry_reactivate(ses_cache_t* cache, ses_cache_entry* entry);
uint32_t ses_cache_is_inactive(ses_cache_entry* entry);
// Both of the above in one call: the lifetime expiry and the inactive mark of an entry the
// caller holds (0 and 0 otherwise).
void ses_cache_get_hold_state(ses_cache_entry* entry, int64_t* lifetime, uint32_t* inactive);
// Restores the inactivity expiry that the last refresh replaced.
void ses_cache_revert_inactivity_time(ses_cache_entry* entry);

// The clock of every cache (seconds since the epoch); null restores the system clock. The
// engine reads it once per operation and the expiry thread once per sweep.
void ses_cache_set_clock(int64_t (*now)(void));
// Seconds between two sweeps of the expiry thread; 0 when the cache has no expiry thread.
uint32_t ses_cache_sweep_interval(const ses_cache_t* cache);
uint32_t ses_cache_group_count(const ses_cache_t* cache);
// The lock group a key falls in (tests pick keys that share one).
uint32_t ses_cache_group_of_key(const ses_cache_t* cache, const void* key, int32_t key_length);
// Entries in all groups (each group counted under its mutex).
uint32_t ses_cache_entry_count(ses_cache_t* cache);
// One sweep of every group now, as the expiry thread does it.
void ses_cache_sweep(ses_cache_t* cache);
}
