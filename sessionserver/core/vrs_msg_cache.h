// VRSMsgCache: catalogue texts fetched once per message number and kept, so that every caller
// of a number gets the same pointer. 97 chains, each in ascending order of number, under the
// cache's reader/writer lock (shared for look-ups, exclusive for adding); texts are never
// replaced or removed while the cache lives.
#pragma once

#include <stdint.h>

#include "sessionserver/core/vrs_util.h"

class VRSMsgCache {
  public:
    VRSMsgCache();
    VRSMsgCache(const VRSMsgCache&) = delete;
    VRSMsgCache& operator=(const VRSMsgCache&) = delete;
    ~VRSMsgCache();

    // The text of the number (owned by the cache), or null when it could not be had.
    const char* getMessage(uint32_t number);

  private:
    static constexpr uint32_t kBuckets = 97;
    struct Node {
        uint32_t number;
        char* text;
        Node* next;
    };
    // The stored text; *found tells a stored entry without text from none.
    const char* searchHashTable(uint32_t number, bool* found);
    // Stores *text under the number, or hands back the text stored meanwhile (freeing *text).
    uint32_t addToHashTable(uint32_t number, char** text);

    Node* m_buckets[kBuckets];
    vrsthread_rwlock_t m_lock;
    bool m_lockReady;
};
