// The authorization server's statistics: the process-wide manager must exist before the request
// manager starts. Its thread statistics count the worker threads and how many of them are busy
// (always on); its session-cache, authentication and authorization components and the
// per-virtual-host components (addressed by each host's position in the host list) count only
// while switched on (all off by default). Each component registers with the statistics service
// of the trace library, which switches it on and off, resets it and reads its records through
// call-backs; the configuration's [aznapi-configuration] "stats" values name the components to
// switch on at start. Counters are atomic and striped by thread, so counting takes no lock; the
// on flag is a relaxed atomic. The caller owns the timers it passes in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vraudutl/stats.h"
#include "webplugin/core/sundry/timer.h"

class GTWConfigMgr;

// The calling thread's stripe of the counters, 0-15.
uint32_t gtw_stats_stripe();

// N counters split into stripes that threads update apart, so that counting from many worker
// threads does not fight over one cache line; readers add the stripes up. A read taken while
// others count may miss their last updates.
template <int N>
class GTWStatsCounters {
  public:
    void add(int i, int64_t v = 1) {
        m_stripes[gtw_stats_stripe()].c[i].fetch_add(v, std::memory_order_relaxed);
    }
    // Raises the counter to v when below it (a maximum: read with max).
    void raise(int i, int64_t v) {
        std::atomic<int64_t>& a = m_stripes[gtw_stats_stripe()].c[i];
        int64_t cur = a.load(std::memory_order_relaxed);
        while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
        }
    }
    int64_t sum(int i) const {
        int64_t total = 0;
        for (const Stripe& s : m_stripes)
            total += s.c[i].load(std::memory_order_relaxed);
        return total;
    }
    int64_t max(int i) const {
        int64_t m = 0;
        for (const Stripe& s : m_stripes)
            m = std::max(m, s.c[i].load(std::memory_order_relaxed));
        return m;
    }
    void clear() {
        for (Stripe& s : m_stripes)
            for (std::atomic<int64_t>& c : s.c)
                c.store(0, std::memory_order_relaxed);
    }

  private:
    struct alignas(64) Stripe {
        std::atomic<int64_t> c[N] = {};
    };
    Stripe m_stripes[16];
};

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
    void activate() { m_active.add(0, 1); }
    void deactivate() { m_active.add(0, -1); }
    int32_t getTotalThreads() const { return m_total.load(); }
    int32_t getActiveThreads() const { return static_cast<int32_t>(m_active.sum(0)); }
    void statsReset() override {}
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    std::atomic<int32_t> m_total{0};
    GTWStatsCounters<1> m_active;
};

// Session-cache events: 0 hit, 1 miss, 2 add, 3 delete, 4 inactive time-out, 5 lifetime
// time-out, 6 least-recently-used expiry.
class GTWStatsSesCache : public GTWStats {
  public:
    static constexpr int kEvents = 7;
    GTWStatsSesCache() : GTWStats("kswebgtw.sescache", kEvents, false, false) {}
    // Counts one event (an event outside 0-6 is ignored).
    void _event(int event) {
        if (event < 0 || event >= kEvents)
            return;
        m_counts.add(event);
    }
    void added() {
        if (enabled())
            _event(2);
    }
    void deleted() {
        if (enabled())
            _event(3);
    }
    uint64_t count(int event) const {
        return event >= 0 && event < kEvents ? static_cast<uint64_t>(m_counts.sum(event)) : 0;
    }
    void reset() { m_counts.clear(); }
    void statsReset() override { reset(); }
    void statsGet(ks_stats_record_t* records, uint32_t* count) override;

  private:
    GTWStatsCounters<kEvents> m_counts;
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
    // The results, then the total and the longest time.
    enum { kTotal = kResults, kMax, kCounters };
    GTWStatsCounters<kCounters> m_counts;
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
    GTWStatsCounters<2> m_counts;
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
    enum { kRequests, kTotal, kMax, kCounters };
    const std::string m_name;
    GTWStatsCounters<kCounters> m_counts;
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
