#include "webplugin/proxy/stats/stats_mgr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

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


// ---- the base of every component ----------------------------------------------------------

namespace {
constexpr uint32_t kNotInitialized = 0x35F02010u;  // QLBIC0016E
constexpr size_t kMinName = 9;
}  // namespace

GTWStats::GTWStats(std::string name, int32_t records, bool fixed, bool on)
    : m_name(std::move(name)), m_records(records), m_fixed(fixed), m_enabled(on) {}

GTWStats::~GTWStats() {
    if (m_registered)
        unregisterComponent();
}

uint32_t GTWStats::registerComponent() {
    if (m_records < 1 || m_name.size() < kMinName)
        return kNotInitialized;
    if (m_registered)
        return GTW_S_ALREADY_INIT;
    ks_stats_component_t descriptor{};
    descriptor.context = this;
    descriptor.on = m_fixed ? nullptr : &GTWStats::statisticsOn;
    descriptor.off = m_fixed ? nullptr : &GTWStats::statisticsOff;
    descriptor.reset = &GTWStats::statisticsReset;
    descriptor.get = &GTWStats::statisticsGet;
    descriptor.max_records = static_cast<uint32_t>(m_records);
    descriptor.free_text = &GTWStats::statisticsFreeString;
    ks_trace_component_public* handle = nullptr;
    uint32_t st = ks_trace_register_component(m_name.c_str(), &handle);
    if (st == KS_TRACE_S_EXISTS)
        st = ks_trace_get_handle(m_name.c_str(), &handle);
    if (st == 0 && handle != nullptr)
        st = ks_stats_register_component(handle, &descriptor);
    if (st != 0 || handle == nullptr) {
        m_statsHandle = nullptr;
        m_registered = false;
        return st != 0 ? st : kNotInitialized;
    }
    m_statsHandle = handle;
    m_registered = true;
    return 0;
}

uint32_t GTWStats::unregisterComponent() {
    if (!m_registered)
        return kNotInitialized;
    if (uint32_t st = ks_stats_unregister_component(m_statsHandle))
        return st;
    m_registered = false;
    return 0;
}

uint32_t GTWStats::initialize(GTWConfigMgr& config) {
    if (uint32_t st = registerComponent())
        return st;
    auto* schema = new (std::nothrow) GTWConfigEntriesSchema("GTWStats");
    if (schema == nullptr)
        return GTW_S_NO_MEMORY;
    if (schema->addEntry("aznapi-configuration", "stats", false) != 0 ||
        schema->addEntry("aznapi-configuration", "logcfg", false) != 0) {
        delete schema;
        return GTW_S_NO_MEMORY;
    }
    int id = -1;
    if (uint32_t st = config.registerSchema(schema, &id, false)) {
        delete schema;
        return st;
    }
    GTWConfigMVString stats;
    stats.ignoreCommas(true);
    GTWConfigMVString logcfg;
    logcfg.ignoreCommas(true);
    GTWConfigData* values[] = {&stats, &logcfg};
    if (uint32_t st = schema->loadData(values, -1); st != 0 && st != GTWCFG_S_NOT_AVAILABLE)
        return st;
    // A value names the component when it starts with the name followed by its end or a
    // blank: "kswebgtw.authn" and "kswebgtw.authn 60" do, "kswebgtw.authnx" does not.
    GTWStringRef value;
    while (!m_configured && stats.next(&value)) {
        const size_t length = static_cast<size_t>(value.getLen());
        if (length >= m_name.size() &&
            std::memcmp(value.getData(), m_name.data(), m_name.size()) == 0 &&
            (length == m_name.size() ||
             std::isspace(static_cast<unsigned char>(value.getData()[m_name.size()]))))
            m_configured = true;
    }
    return 0;
}

uint32_t GTWStats::finalize() {
    if (m_configured)
        statsOn();
    return 0;
}

uint32_t GTWStats::shutdown() {
    return m_registered ? unregisterComponent() : 0;
}

void GTWStats::statsFreeString(void* text) {
    std::free(text);
}

void GTWStats::statisticsOn(void* arg) {
    GTW_ASSERT(arg);
    static_cast<GTWStats*>(arg)->statsOn();
}

void GTWStats::statisticsOff(void* arg) {
    GTW_ASSERT(arg);
    static_cast<GTWStats*>(arg)->statsOff();
}

void GTWStats::statisticsReset(void* arg) {
    GTW_ASSERT(arg);
    static_cast<GTWStats*>(arg)->statsReset();
}

void GTWStats::statisticsGet(void* arg, ks_stats_record_t* records, uint32_t* count) {
    GTW_ASSERT(arg);
    static_cast<GTWStats*>(arg)->statsGet(records, count);
}

void GTWStats::statisticsFreeString(void* arg, void* text) {
    GTW_ASSERT(arg);
    static_cast<GTWStats*>(arg)->statsFreeString(text);
}

void GTWStats::integer(ks_stats_record_t& r, uint32_t label, uint64_t value) {
    r = ks_stats_record_t{};
    r.kind = KS_STATS_LABEL_MSGID;
    r.label.message_id = label;
    r.value_type = KS_STATS_VALUE_INT;
    r.value.integer = static_cast<int32_t>(value);
}

void GTWStats::text(ks_stats_record_t& r, uint32_t label, const char* value) {
    r = ks_stats_record_t{};
    r.kind = KS_STATS_LABEL_MSGID;
    r.label.message_id = label;
    r.value_type = KS_STATS_VALUE_TEXT;
    r.value.text = strdup(value);
}

void GTWStats::time(ks_stats_record_t& r, uint32_t label, uint64_t milliseconds) {
    GTWString formatted;
    GTWHighPrecisionTimer::getFormattedTime(milliseconds, formatted);
    const std::string t(formatted.getData(), static_cast<size_t>(formatted.getLen()));
    text(r, label, t.c_str());
}

// ---- the kinds' records -------------------------------------------------------------------

void GTWStatsThreads::statsGet(ks_stats_record_t* records, uint32_t* count) {
    *count = 0;
    if (!enabled())
        return;
    integer(records[0], 0x35F0250F, static_cast<uint32_t>(getActiveThreads()));
    integer(records[1], 0x35F02510, static_cast<uint32_t>(getTotalThreads()));
    *count = 2;
}

uint32_t gtw_stats_stripe() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t stripe = next.fetch_add(1, std::memory_order_relaxed) % 16;
    return stripe;
}

void GTWStatsSesCache::statsGet(ks_stats_record_t* records, uint32_t* count) {
    *count = 0;
    if (!enabled())
        return;
    for (int i = 0; i < kEvents; ++i)
        integer(records[i], 0x35F02508 + static_cast<uint32_t>(i), m_counts.sum(i));
    *count = kEvents;
}

void GTWStatsAuthn::statsGet(ks_stats_record_t* records, uint32_t* count) {
    *count = 0;
    if (!enabled())
        return;
    const int64_t pass = m_counts.sum(0), fail = m_counts.sum(1), expired = m_counts.sum(2);
    const auto total = static_cast<uint64_t>(m_counts.sum(kTotal));
    integer(records[0], 0x35F02500, pass);
    integer(records[1], 0x35F02501, fail);
    integer(records[2], 0x35F02502, expired);
    time(records[3], 0x35F02505, static_cast<uint64_t>(m_counts.max(kMax)));
    const auto attempts = static_cast<int32_t>(pass + fail + expired);
    time(records[4], 0x35F02503, attempts > 0 ? total / static_cast<uint64_t>(attempts) : 0);
    time(records[5], 0x35F02504, total);
    *count = 6;
}

void GTWStatsAuthz::statsGet(ks_stats_record_t* records, uint32_t* count) {
    *count = 0;
    if (!enabled())
        return;
    integer(records[0], 0x35F02506, m_counts.sum(0));
    integer(records[1], 0x35F02507, m_counts.sum(1));
    *count = 2;
}

void GTWStatsVHost::statsGet(ks_stats_record_t* records, uint32_t* count) {
    *count = 0;
    if (!enabled())
        return;
    const auto requests = static_cast<uint64_t>(m_counts.sum(kRequests));
    const auto total = static_cast<uint64_t>(m_counts.sum(kTotal));
    text(records[0], 0x35F02515, m_name.c_str());
    integer(records[1], 0x35F02511, requests);
    time(records[2], 0x35F02512, static_cast<uint64_t>(m_counts.max(kMax)));
    time(records[3], 0x35F02513, requests > 0 ? total / requests : 0);
    time(records[4], 0x35F02514, total);
    *count = 5;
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
    m_counts.add(result);
}

void GTWStatsAuthn::_stop(GTWHighPrecisionTimer& timer) {
    uint64_t ms = 0;
    if (!enabled() || !elapsed(timer, ms))
        return;
    m_counts.add(kTotal, static_cast<int64_t>(ms));
    m_counts.raise(kMax, static_cast<int64_t>(ms));
}

uint64_t GTWStatsAuthn::count(int result) {
    return result >= 0 && result < kResults ? static_cast<uint64_t>(m_counts.sum(result)) : 0;
}

uint64_t GTWStatsAuthn::totalMilliseconds() {
    return static_cast<uint64_t>(m_counts.sum(kTotal));
}

uint64_t GTWStatsAuthn::maxMilliseconds() {
    return static_cast<uint64_t>(m_counts.max(kMax));
}

void GTWStatsAuthn::reset() {
    m_counts.clear();
}

void GTWStatsAuthz::_result(int result) {
    if (!enabled() || (result != 0 && result != 1))
        return;
    m_counts.add(result);
}

uint64_t GTWStatsAuthz::count(int result) {
    return result == 0 || result == 1 ? static_cast<uint64_t>(m_counts.sum(result)) : 0;
}

void GTWStatsAuthz::reset() {
    m_counts.clear();
}

void GTWStatsVHost::_stopTimer(GTWHighPrecisionTimer& timer) {
    uint64_t ms = 0;
    if (!elapsed(timer, ms))
        return;
    m_counts.add(kRequests);
    m_counts.add(kTotal, static_cast<int64_t>(ms));
    m_counts.raise(kMax, static_cast<int64_t>(ms));
}

uint64_t GTWStatsVHost::requests() {
    return static_cast<uint64_t>(m_counts.sum(kRequests));
}

uint64_t GTWStatsVHost::totalMilliseconds() {
    return static_cast<uint64_t>(m_counts.sum(kTotal));
}

uint64_t GTWStatsVHost::maxMilliseconds() {
    return static_cast<uint64_t>(m_counts.max(kMax));
}

void GTWStatsVHost::reset() {
    m_counts.clear();
}

GTWStatsMgr::~GTWStatsMgr() {
    shutdown();
    for (int32_t i = 0; i < m_vhostCount.load(); ++i)
        delete m_vhosts[i];
}

namespace {
// A component the statistics service would not take: logged, and the server goes on without it.
void refused() {
    GTW_MSG_LOG(GTW_SVC_STATS, GTW_SEV_WARNING, kNotInitialized);
}
}  // namespace

uint32_t GTWStatsMgr::initialize(GTWConfigMgr& config, const std::vector<GTWStatsHost>& hosts) {
    if (m_initialized)
        return 0;
    m_initialized = true;
    std::lock_guard<std::mutex> g(m_vhostLock);
    int32_t position = m_vhostCount.load();
    int32_t n = 0;
    for (const GTWStatsHost& host : hosts) {
        if (position == kMaxVHosts)
            break;
        GTWStatsVHost* component = nullptr;
        if (!host.unprotected) {
            component = new (std::nothrow)
                GTWStatsVHost("kswebgtw.vhosts." + std::to_string(n++), host.name);
            if (component == nullptr) {
                m_vhostCount.store(position, std::memory_order_release);
                return GTW_S_NO_MEMORY;
            }
            if (component->initialize(config) != 0) {
                delete component;
                component = nullptr;
            }
        }
        m_vhosts[position++] = component;
    }
    m_vhostCount.store(position, std::memory_order_release);
    for (GTWStats* c : {static_cast<GTWStats*>(&m_authn), static_cast<GTWStats*>(&m_authz),
                        static_cast<GTWStats*>(&m_threads), static_cast<GTWStats*>(&m_sesCache)})
        if (c->initialize(config) != 0)
            refused();
    return 0;
}

uint32_t GTWStatsMgr::finalize() {
    if (!m_initialized || m_finalized)
        return 0;
    m_finalized = true;
    for (int32_t i = 0; i < m_vhostCount.load(); ++i)
        if (m_vhosts[i] != nullptr)
            m_vhosts[i]->finalize();
    for (GTWStats* c : {static_cast<GTWStats*>(&m_authn), static_cast<GTWStats*>(&m_authz),
                        static_cast<GTWStats*>(&m_threads), static_cast<GTWStats*>(&m_sesCache)})
        c->finalize();
    return 0;
}

uint32_t GTWStatsMgr::shutdown() {
    if (m_shutDown)
        return 0;
    m_shutDown = true;
    for (int32_t i = 0; i < m_vhostCount.load(); ++i)
        if (m_vhosts[i] != nullptr)
            m_vhosts[i]->shutdown();
    uint32_t first = 0;
    for (GTWStats* c : {static_cast<GTWStats*>(&m_authn), static_cast<GTWStats*>(&m_authz),
                        static_cast<GTWStats*>(&m_threads), static_cast<GTWStats*>(&m_sesCache)})
        if (uint32_t st = c->shutdown(); st != 0 && first == 0 && c->registered())
            first = st;
    return first;
}

int32_t GTWStatsMgr::addVHost(const std::string& name) {
    std::lock_guard<std::mutex> g(m_vhostLock);
    const int32_t count = m_vhostCount.load();
    for (int32_t i = 0; i < count; ++i)
        if (m_vhosts[i] != nullptr && m_vhosts[i]->name() == name)
            return i;
    if (count == kMaxVHosts)
        return -1;
    auto* component =
        new (std::nothrow) GTWStatsVHost("kswebgtw.vhosts." + std::to_string(count), name);
    if (component == nullptr)
        return -1;
    m_vhosts[count] = component;
    m_vhostCount.store(count + 1, std::memory_order_release);
    return count;
}
