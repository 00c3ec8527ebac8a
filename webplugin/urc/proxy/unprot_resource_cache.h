// The authorization server's unprotected-resource cache as the request handlers see it: its
// settings for the in-server plug-in (off by default), the cache itself (the master version,
// a reader-writer lock and the databases that the cache-version answer carries) and the
// manager the request handler asks whether the plug-in's copy needs checking. The databases
// are filled by whoever builds the cache; the cache owns them. The manager owns its cache.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "webplugin/core/sundry/timer.h"
#include "webplugin/urc/proxy/urc_cache_entries.h"

class GTWProxyUnprotResourceCacheConfig {
  public:
    GTWProxyUnprotResourceCacheConfig() = default;
    bool enabled() const { return m_enabled; }
    // Seconds between the plug-in's version questions.
    int64_t maxPollInterval() const { return m_maxPollInterval; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setMaxPollInterval(int64_t seconds) { m_maxPollInterval = seconds; }

  private:
    bool m_enabled = false;
    int64_t m_maxPollInterval = 0;
};

class GTWProxyUnprotResourceCache {
  public:
    GTWProxyUnprotResourceCache() = default;
    GTWProxyUnprotResourceCache(const GTWProxyUnprotResourceCache&) = delete;
    GTWProxyUnprotResourceCache& operator=(const GTWProxyUnprotResourceCache&) = delete;

    // The master version and the databases are read together under the read lock.
    uint32_t readLock() const {
        m_lock.lock_shared();
        return 0;
    }
    uint32_t unlock() const {
        m_lock.unlock_shared();
        return 0;
    }
    uint32_t writeLock() {
        m_lock.lock();
        return 0;
    }
    uint32_t writeUnlock() {
        m_lock.unlock();
        return 0;
    }

    const GTWEpochVersion& getVersion() const { return m_version; }
    void setVersion(const GTWEpochVersion& version) { m_version = version; }
    GTWProxyURCDatabaseList* getDatabases() const { return &m_databases; }

  private:
    mutable std::shared_mutex m_lock;
    GTWEpochVersion m_version;
    mutable GTWProxyURCDatabaseList m_databases;
};

class GTWUnprotResourceCacheManager {
  public:
    GTWUnprotResourceCacheManager() = default;
    GTWUnprotResourceCacheManager(const GTWUnprotResourceCacheManager&) = delete;
    GTWUnprotResourceCacheManager& operator=(const GTWUnprotResourceCacheManager&) = delete;

    const GTWProxyUnprotResourceCacheConfig& getConfig() const { return m_config; }
    GTWProxyUnprotResourceCacheConfig& getConfig() { return m_config; }
    // Null until a cache is built.
    GTWProxyUnprotResourceCache* getCache() const { return m_cache.get(); }
    void setCache(std::unique_ptr<GTWProxyUnprotResourceCache> cache) { m_cache = std::move(cache); }
    // Whether the plug-in's copy should be compared with the master version: never without a
    // cache.
    bool checkCacheAge() const { return m_cache != nullptr && m_config.enabled(); }

  private:
    GTWProxyUnprotResourceCacheConfig m_config;
    std::unique_ptr<GTWProxyUnprotResourceCache> m_cache;
};
