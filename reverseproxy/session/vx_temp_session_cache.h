// A small in-memory cache of texts, each filed under a fresh random key that the client
// carries as the temporary-session cookie. Entries expire after a fixed lifetime; a clean-up
// thread removes expired ones; in one-shot mode a read takes the entry out.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "reverseproxy/utils/datastructures/hash_table_template.h"

class VXTempSessionCacheEntry {
  public:
    VXTempSessionCacheEntry() = default;
    // Stores the text with the expiry now plus the lifetime; a null text changes nothing.
    int setEntry(const char* text, uint32_t lifetime);
    void getEntry(ZUTF8String& out) const { out = m_value.c_str(); }
    void setLifetimeTimeout(uint32_t seconds);
    int64_t getLifetimeTimeout() const { return m_expiry; }

  private:
    ZUTF8String m_value;
    int64_t m_expiry = 0;
};

class VXTempSessionCache {
  public:
    VXTempSessionCache();
    VXTempSessionCache(const VXTempSessionCache&) = delete;
    VXTempSessionCache& operator=(const VXTempSessionCache&) = delete;
    ~VXTempSessionCache();

    unsigned long initialize(uint32_t lifetime, bool oneShot);
    unsigned long setCacheEntry(const char* value, ZUTF8String& cookie);
    unsigned long getCacheEntry(const char* cookie, ZUTF8String& value);
    // Whether the cookie names a valid entry, without reading or removing it.
    unsigned long checkCookie(const char* cookie);
    void shutdown();

    // Seconds the clean-up thread waits between sweeps: half the lifetime, at least 1.
    uint32_t sweepWait() const;
    // Completed sweeps of the clean-up thread, and the entries in the table.
    uint32_t sweepCount();
    int32_t entryCount();
    // Clock of every temporary cache (seconds since the epoch); null: the system clock.
    static void setClock(int64_t (*now)());

  private:
    static void* cleanupThread(void* arg);
    void manageCacheEntry();
    void makeRandomKey(ZUTF8String& out, unsigned long* status);

    uint32_t m_lifetime = 0;
    bool m_oneShot = false;
    bool m_stopping = false;
    bool m_initialised = false;
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    pthread_t m_thread;
    hashTable<ZUTF8String, VXTempSessionCacheEntry> m_table;
    int32_t m_count = 0;
    uint32_t m_sweeps = 0;
};
