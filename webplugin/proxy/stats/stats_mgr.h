// The authorization server's statistics: the process-wide manager must exist before the request
// manager starts. Its thread statistics count the worker threads and how many of them are busy
// (always on); its session-cache, authentication and authorization components and the
// per-virtual-host components (addressed by each host's position in the host list) count only
// while switched on (all off by default). Each component registers with the statistics service
// of the trace library, which switches it on and off, resets it and reads its records through
// call-backs; the configuration's [aznapi-configuration] "stats" values name the components to
// switch on at start. Each component's counters are guarded by its own lock; the on flag is read
// without it. The caller owns the timers it passes in.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vraudutl/stats.h"
#include "webplugin/core/sundry/timer.h"

class GTWConfigMgr;

// What every component shares: its name, registration and the on switch.
class GTWStats {
  public:
    GTWStats(std::string name, int32_t records, bool fixed, bool on);
    virtual ~GTWStats();
    GTWStats(const GTWStats&) = delete;
    GTWStats& operator=(const GTWStats&) = delete;

    // Registers with the statistics service and notes whether "stats" names this component.
    virtual uint32_t initialize(GTWConfigMgr& config);
    // Switches the component on when the configuration named it.
    virtual uint32_t finalize();
    virtual uint32_t shutdown();
    virtual uint32_t registerComponent();
    virtual uint32_t unregisterComponent();

    void enable(bool on) { m_enabled.store(on, std::memory_order_relaxed); }
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    void statsOn() { enable(true); }
    // A fixed component always counts.
    void statsOff() {
        if (!m_fixed)
            enable(false);
    }
    virtual void statsReset() = 0;
    // Fills the records (none, count 0, while off); texts are handed back through
    // statsFreeString.
    virtual void statsGet(ks_stats_record_t* records, uint32_t* count) = 0;
    void statsFreeString(void* text);

    const std::string& componentName() const { return m_name; }
    bool registered() const { return m_registered; }
    bool configured() const { return m_configured; }
    bool fixed() const { return m_fixed; }
    ks_trace_component_public* handle() const { return m_statsHandle; }

    // The call-backs the statistics service holds.
    static void statisticsOn(void* arg);
    static void statisticsOff(void* arg);
    static void statisticsReset(void* arg);
    static void statisticsGet(void* arg, ks_stats_record_t* records, uint32_t* count);
    static void statisticsFreeString(void* arg, void* text);

  protected:
    static void integer(ks_stats_record_t& r, uint32_t label, uint64_t value);
    static void text(ks_stats_record_t& r, uint32_t label, const char* value);
    // A heap text of the time in milliseconds, as the timer formats it.
    static void time(ks_stats_record_t& r, uint32_t label, uint64_t milliseconds);

  private:
    const std::string m_name;
    const int32_t m_records;
    const bool m_fixed;
    std::atomic<bool> m_enabled;
    bool m_configured = false;
    bool m_registered = false;
    ks_trace_component_public* m_statsHandle = nullptr;
};

class GTWStatsThreads : public GTWStats {
  public:
    GTWStatsThreads() : GTWStats("kswebgtw.threads", 2, true, true) {}
    void setTotalThreads(int32_t n) { m_total.store(n); }
    void activate() { m_active.fetch_add(1); }
    void deactivate() { m_active.fetch_sub(1); }
    int32_t getTotalThreads() const { return m_total.load(); }
    int32_t getActiveThreads() const { return m_active.load(); }
    void statsReset() override {}
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    std::atomic<int32_t> m_total{0};
    std::atomic<int32_t> m_active{0};
};

// Session-cache events: 0 hit, 1 miss, 2 add, 3 delete, 4 inactive time-out, 5 lifetime
// time-out, 6 least-recently-used expiry.
class GTWStatsSesCache : public GTWStats {
  public:
    static constexpr int kEvents = 7;
    GTWStatsSesCache() : GTWStats("kswebgtw.sescache", kEvents, false, false) {}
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
    void statsReset() override { reset(); }
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    std::mutex m_lock;
    uint64_t m_counts[kEvents] = {};
};

// Authentication attempts: results 0 success, 1 failure, 2 password expired, and the time the
// timed attempts took.
class GTWStatsAuthn : public GTWStats {
  public:
    static constexpr int kResults = 3;
    GTWStatsAuthn() : GTWStats("kswebgtw.authn", 6, false, false) {}
    void _start(GTWHighPrecisionTimer& timer) {
        if (enabled())
            timer.start();
    }
    void _result(int result);
    void _stop(GTWHighPrecisionTimer& timer);
    uint64_t count(int result);
    uint64_t totalMilliseconds();
    uint64_t maxMilliseconds();
    void reset();
    void statsReset() override { reset(); }
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    std::mutex m_lock;
    uint64_t m_counts[kResults] = {};
    uint64_t m_totalMs = 0;
    uint64_t m_maxMs = 0;
};

// Authorization results: 0 pass, 1 fail.
class GTWStatsAuthz : public GTWStats {
  public:
    GTWStatsAuthz() : GTWStats("kswebgtw.authz", 2, false, false) {}
    void _result(int result);
    uint64_t count(int result);
    void reset();
    void statsReset() override { reset(); }
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    std::mutex m_lock;
    uint64_t m_counts[2] = {};
};

// One virtual host's requests: how many, their total and their longest time in milliseconds.
class GTWStatsVHost : public GTWStats {
  public:
    GTWStatsVHost(std::string component, std::string host)
        : GTWStats(std::move(component), 5, false, false), m_name(std::move(host)) {}
    // The virtual host's name.
    const std::string& name() const { return m_name; }
    void _startTimer(GTWHighPrecisionTimer& timer) {
        if (enabled())
            timer.start();
    }
    void _stopTimer(GTWHighPrecisionTimer& timer);
    uint64_t requests();
    uint64_t totalMilliseconds();
    uint64_t maxMilliseconds();
    void reset();
    void statsReset() override { reset(); }
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    const std::string m_name;
    std::mutex m_lock;
    uint64_t m_requests = 0;
    uint64_t m_totalMs = 0;
    uint64_t m_maxMs = 0;
};

// A virtual host as the manager sees it.
struct GTWStatsHost {
    std::string name;
    bool unprotected = false;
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

    // Once: a component per protected host at the host's position ("kswebgtw.vhosts." and
    // the count of protected hosts before it), none for an unprotected one or one whose
    // component could not register; then the four process-wide components. A component the
    // statistics service refuses is logged and left out; the server runs on without it.
    uint32_t initialize(GTWConfigMgr& config, const std::vector<GTWStatsHost>& hosts);
    template <class HostList>
    uint32_t initialize(GTWConfigMgr& config, HostList* list) {
        std::vector<GTWStatsHost> hosts;
        for (auto it = list->begin(); !it.atEnd(); ++it) {
            const auto name = it.item()->getName();
            hosts.push_back({std::string(name.getData(), static_cast<size_t>(name.getLen())),
                             it.item()->unprotected()});
        }
        return initialize(config, hosts);
    }
    // Once, after initialize: switches on the components the configuration named.
    uint32_t finalize();
    // Once: unregisters every component.
    uint32_t shutdown();

    // The component of the host at a position; made on its first call with that name when
    // initialize did not make it (-1 when the list is full or without memory).
    int32_t addVHost(const std::string& name);
    // The component at a position, none outside the list or for a host without one; takes no
    // lock.
    GTWStatsVHost* getStatsVHost(int32_t index) const {
        return index >= 0 && index < m_vhostCount.load(std::memory_order_acquire)
                   ? m_vhosts[index]
                   : nullptr;
    }
    GTWStatsVHost* vhost(int32_t index) const { return getStatsVHost(index); }

  private:
    GTWStatsThreads m_threads;
    GTWStatsSesCache m_sesCache;
    GTWStatsAuthn m_authn;
    GTWStatsAuthz m_authz;
    std::mutex m_vhostLock;
    std::atomic<int32_t> m_vhostCount{0};
    GTWStatsVHost* m_vhosts[kMaxVHosts] = {};
    bool m_initialized = false;
    bool m_finalized = false;
    bool m_shutDown = false;
};
