// The authorization server's statistics manager: the process-wide manager must exist before the
// request manager starts. Its thread statistics count the worker threads and how many of them
// are busy; its session-cache, authentication and authorization components and the
// per-virtual-host components (addressed by each host's statistics index) count only while
// switched on (all off by default). The caller owns the timers it passes in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "webplugin/core/sundry/timer.h"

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

// Authentication attempts: results 0 success, 1 failure, 2 password expired, and the time the
// timed attempts took.
class GTWStatsAuthn {
  public:
    static constexpr int kResults = 3;
    void enable(bool on) { m_enabled.store(on); }
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void _start(GTWHighPrecisionTimer& timer) {
        if (enabled())
            timer.start();
    }
    void _result(int result);
    void _stop(GTWHighPrecisionTimer& timer);
    uint64_t count(int result);
    uint64_t totalMilliseconds();
    void reset();

  private:
    std::atomic<bool> m_enabled{false};
    std::mutex m_lock;
    uint64_t m_counts[kResults] = {};
    uint64_t m_totalMs = 0;
};

// Authorization results: 0 pass, 1 fail.
class GTWStatsAuthz {
  public:
    void enable(bool on) { m_enabled.store(on); }
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void _result(int result);
    uint64_t count(int result);
    void reset();

  private:
    std::atomic<bool> m_enabled{false};
    std::mutex m_lock;
    uint64_t m_counts[2] = {};
};

// One virtual host's requests: how many, their total and their longest time in milliseconds.
class GTWStatsVHost {
  public:
    explicit GTWStatsVHost(std::string name) : m_name(std::move(name)) {}
    const std::string& name() const { return m_name; }
    void enable(bool on) { m_enabled.store(on); }
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void _startTimer(GTWHighPrecisionTimer& timer) {
        if (enabled())
            timer.start();
    }
    void _stopTimer(GTWHighPrecisionTimer& timer);
    uint64_t requests();
    uint64_t totalMilliseconds();
    uint64_t maxMilliseconds();
    void reset();

  private:
    const std::string m_name;
    std::atomic<bool> m_enabled{false};
    std::mutex m_lock;
    uint64_t m_requests = 0;
    uint64_t m_totalMs = 0;
    uint64_t m_maxMs = 0;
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
    GTWStatsAuthn& authn() { return m_authn; }
    GTWStatsAuthz& authz() { return m_authz; }
    static constexpr int32_t kMaxVHosts = 1024;
    GTWStatsMgr() = default;
    ~GTWStatsMgr();
    GTWStatsMgr(const GTWStatsMgr&) = delete;
    GTWStatsMgr& operator=(const GTWStatsMgr&) = delete;
    // The component of a virtual host, made on its first call with that name: its index in the
    // list stays valid for the manager's life (-1 when the list is full or without memory).
    int32_t addVHost(const std::string& name);
    // The component at a statistics index, none outside the list; takes no lock.
    GTWStatsVHost* vhost(int32_t index) const {
        return index >= 0 && index < m_vhostCount.load(std::memory_order_acquire)
                   ? m_vhosts[index]
                   : nullptr;
    }

  private:
    GTWStatsThreads m_threads;
    GTWStatsSesCache m_sesCache;
    GTWStatsAuthn m_authn;
    GTWStatsAuthz m_authz;
    std::mutex m_vhostLock;
    std::atomic<int32_t> m_vhostCount{0};
    GTWStatsVHost* m_vhosts[kMaxVHosts] = {};
};
