// The authorization server's statistics manager, as far as the proxy interface and the session
// caches use it: the process-wide manager must exist before the request manager starts; its
// thread statistics count the worker threads and how many of them are busy, and its session-cache
// component counts cache events while it is switched on (off by default).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class GTWStatsThreads {
  public:
    void setTotalThreads(int32_t n) { m_total.store(n); }
    void activate() { m_active.fetch_add(1); }
    void deactivate() { m_active.fetch_sub(1); }
    int32_t getTotalThreads() const { return m_total.load(); }
    int32_t getActiveThreads() const { return m_active.load(); }

  private:
    std::atomic<int32_t> m_total{0};
    std::atomic<int32_t> m_active{0};
};

// Session-cache events: 0 hit, 1 miss, 2 add, 3 delete, 4 inactive time-out, 5 lifetime
// time-out, 6 least-recently-used expiry.
class GTWStatsSesCache {
  public:
    static constexpr int kEvents = 7;
    void enable(bool on) { m_enabled.store(on); }
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    // Counts one event under the component's lock (an event outside 0-6 is ignored).
    void _event(int event) {
        if (event < 0 || event >= kEvents)
            return;
        std::lock_guard<std::mutex> g(m_lock);
        ++m_counts[event];
    }
    void added() {
        if (enabled())
            _event(2);
    }
    void deleted() {
        if (enabled())
            _event(3);
    }
    uint64_t count(int event) {
        std::lock_guard<std::mutex> g(m_lock);
        return event >= 0 && event < kEvents ? m_counts[event] : 0;
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_lock);
        for (uint64_t& c : m_counts)
            c = 0;
    }

  private:
    std::atomic<bool> m_enabled{false};
    std::mutex m_lock;
    uint64_t m_counts[kEvents] = {};
};

class GTWStatsMgr {
  public:
    // Makes the process's manager (once) and gives it.
    static GTWStatsMgr* create();
    // The process's manager, or none before create.
    static GTWStatsMgr* instance();
    static GTWStatsMgr* getInstance() { return instance(); }
    static void destroy();
    GTWStatsThreads& threads() { return m_threads; }
    GTWStatsSesCache& sesCache() { return m_sesCache; }

  private:
    GTWStatsThreads m_threads;
    GTWStatsSesCache m_sesCache;
};
