#include "webplugin/proxy/stats/stats_mgr.h"

#include <new>

namespace {
std::atomic<GTWStatsMgr*> g_stats{nullptr};
}

GTWStatsMgr* GTWStatsMgr::create() {
    GTWStatsMgr* s = g_stats.load();
    if (s == nullptr) {
        auto* fresh = new (std::nothrow) GTWStatsMgr;
        if (fresh != nullptr && !g_stats.compare_exchange_strong(s, fresh))
            delete fresh;
        else
            s = fresh;
    }
    return s;
}

GTWStatsMgr* GTWStatsMgr::instance() {
    return g_stats.load();
}

void GTWStatsMgr::destroy() {
    delete g_stats.exchange(nullptr);
}

namespace {
// The elapsed milliseconds of a started timer, stopping it first; 0 when it never started.
bool elapsed(GTWHighPrecisionTimer& timer, uint64_t& ms) {
    ms = 0;
    timer.stop();
    return timer.getElapsedTime(ms) == 0;
}
} // namespace

void GTWStatsAuthn::_result(int result) {
    if (!enabled() || result < 0 || result >= kResults)
        return;
    std::lock_guard<std::mutex> g(m_lock);
    ++m_counts[result];
}

void GTWStatsAuthn::_stop(GTWHighPrecisionTimer& timer) {
    uint64_t ms = 0;
    if (!enabled() || !elapsed(timer, ms))
        return;
    std::lock_guard<std::mutex> g(m_lock);
    m_totalMs += ms;
}

uint64_t GTWStatsAuthn::count(int result) {
    std::lock_guard<std::mutex> g(m_lock);
    return result >= 0 && result < kResults ? m_counts[result] : 0;
}

uint64_t GTWStatsAuthn::totalMilliseconds() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_totalMs;
}

void GTWStatsAuthn::reset() {
    std::lock_guard<std::mutex> g(m_lock);
    for (uint64_t& c : m_counts)
        c = 0;
    m_totalMs = 0;
}

void GTWStatsAuthz::_result(int result) {
    if (!enabled() || (result != 0 && result != 1))
        return;
    std::lock_guard<std::mutex> g(m_lock);
    ++m_counts[result];
}

uint64_t GTWStatsAuthz::count(int result) {
    std::lock_guard<std::mutex> g(m_lock);
    return result == 0 || result == 1 ? m_counts[result] : 0;
}

void GTWStatsAuthz::reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_counts[0] = m_counts[1] = 0;
}

void GTWStatsVHost::_stopTimer(GTWHighPrecisionTimer& timer) {
    uint64_t ms = 0;
    if (!elapsed(timer, ms))
        return;
    std::lock_guard<std::mutex> g(m_lock);
    ++m_requests;
    m_totalMs += ms;
    if (ms > m_maxMs)
        m_maxMs = ms;
}

uint64_t GTWStatsVHost::requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

uint64_t GTWStatsVHost::totalMilliseconds() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_totalMs;
}

uint64_t GTWStatsVHost::maxMilliseconds() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_maxMs;
}

void GTWStatsVHost::reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests = m_totalMs = m_maxMs = 0;
}

GTWStatsMgr::~GTWStatsMgr() {
    for (int32_t i = 0; i < m_vhostCount.load(); ++i)
        delete m_vhosts[i];
}

int32_t GTWStatsMgr::addVHost(const std::string& name) {
    std::lock_guard<std::mutex> g(m_vhostLock);
    const int32_t count = m_vhostCount.load();
    for (int32_t i = 0; i < count; ++i)
        if (m_vhosts[i]->name() == name)
            return i;
    if (count == kMaxVHosts)
        return -1;
    auto* component = new (std::nothrow) GTWStatsVHost(name);
    if (component == nullptr)
        return -1;
    m_vhosts[count] = component;
    m_vhostCount.store(count + 1, std::memory_order_release);
    return count;
}
