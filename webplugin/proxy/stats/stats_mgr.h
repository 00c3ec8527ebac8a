// The authorization server's statistics manager, as far as the proxy interface uses it: the
// process-wide manager must exist before the request manager starts, and its thread
// statistics count the worker threads and how many of them are busy.
#pragma once

#include <atomic>
#include <cstdint>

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

class GTWStatsMgr {
  public:
    // Makes the process's manager (once) and gives it.
    static GTWStatsMgr* create();
    // The process's manager, or none before create.
    static GTWStatsMgr* instance();
    static void destroy();
    GTWStatsThreads& threads() { return m_threads; }

  private:
    GTWStatsThreads m_threads;
};
