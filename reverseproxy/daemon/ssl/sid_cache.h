// The SSL session-id cache of the HTTPS listeners: one process-wide store of the session data
// that the toolkit produced for each session id, in 256 buckets with a mutex each, used by
// every listener's environment through the toolkit's get, put, delete and release call-backs
// and by the authentication code (which deletes ids to force full handshakes). The cache has
// no timer; it bounds only the number of entries. It is made by the first sid_cache_create and
// emptied by the last sid_cache_shutdown, both on the daemon's main thread; the call-backs
// run on any thread and hold one bucket mutex at a time.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/trvkit/trv_ssl.h"

struct sid_cache_entry {
    sid_cache_entry* next;
    unsigned char* id;  // the copy after the fixed part
    int32_t idLength;
    trv_sid_data data;  // the record handed to the toolkit
    uint32_t bucket;
    int32_t references;
    int32_t deleted;
    // idLength bytes of the id follow.
};

inline constexpr int SID_CACHE_BUCKETS = 256;

// Adds a user; the first computes the per-bucket limit from size (0 none; below 256 one;
// else size / 256) and makes the buckets. Registers the call-backs with the environment.
int sid_cache_create(trv_handle env, int32_t size);
// Removes a user; the last frees every entry and the buckets' mutexes.
void sid_cache_shutdown();

trv_sid_data* sid_cache_get(const unsigned char* id, int idLength);
trv_sid_data* sid_cache_put(trv_sid_data* data, const unsigned char* id, int idLength);
void sid_cache_delete(const unsigned char* id, int idLength);
void sid_cache_release(trv_sid_data* data);
// Makes room in a full bucket; the bucket's mutex is held by the caller.
void sid_cache_evict(uint32_t bucket);

// The bucket of an id: the first byte of its last whole four-byte group; an id shorter than
// four bytes takes its first byte, an empty id bucket 0.
uint32_t sid_cache_bucket_of(const unsigned char* id, int idLength);
// For tests: the entries of a bucket and the per-bucket limit.
uint32_t sid_cache_bucket_count(uint32_t bucket);
uint32_t sid_cache_bucket_limit();
