// A thread's spare keys of one key class (see VXCache::recycleKey): a request's key goes back
// to the thread when the request is done with it and is handed out again, cleared, by the next
// getNewKey of the same cache and replica set, so that a look-up allocates no key. A thread
// keeps several: its requests wait for their back ends on fibers, many at once, each holding
// its key. The spares are deleted when the thread ends, or when another cache puts a key back.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/utils/threads/thread_object.h"

template <class Key>
class VXSpareKeys {
  public:
    static constexpr unsigned kMost = 32;

    VXSpareKeys() = default;
    VXSpareKeys(const VXSpareKeys&) = delete;
    VXSpareKeys& operator=(const VXSpareKeys&) = delete;
    ~VXSpareKeys() { drop(); }

    // A new cache's owner number: never 0, never one of an earlier cache.
    static uint64_t newOwner() {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    // The calling thread's spares. (A function's own thread_local: its guard lies in the same
    // initial-exec storage.)
    static VXSpareKeys& ofThread() {
        thread_local VXSpareKeys spare KS_STARTUP_TLS;
        return *thread_object(&spare);
    }

    // The newest spare when the owner put it back and it is of the replica set, else null.
    Key* take(uint64_t owner, const char* replicaSet) {
        if (count_ == 0 || owner_ != owner ||
            std::strcmp(keys_[count_ - 1]->getReplicaSet(), replicaSet) != 0) {
            return nullptr;
        }
        return keys_[--count_];
    }

    // Clears and keeps a key of exactly the class that the owner handed out; false (the caller
    // deletes it) for another class or when the thread keeps enough.
    bool put(uint64_t owner, VXCacheKey* key) {
        if (key == nullptr || typeid(*key) != typeid(Key)) {
            return false;
        }
        if (owner_ != owner) {
            drop();
            owner_ = owner;
        }
        if (count_ == kMost) {
            return false;
        }
        auto* spare = static_cast<Key*>(key);
        spare->clear();
        keys_[count_++] = spare;
        return true;
    }

  private:
    void drop() {
        while (count_ != 0) {
            delete keys_[--count_];
        }
    }

    Key* keys_[kMost] = {};
    unsigned count_ = 0;
    uint64_t owner_ = 0;
};
