#include "reverseproxy/daemon/junctions/remote/framework/connection_pool.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/datastreams/byte_stream.h"
#include "reverseproxy/utils/threads/ksthread.h"

namespace {

constexpr uint32_t kMutexCreate = 0x38ad51c6;   // NTXKQ0454E Could not create mutex (%d)
constexpr uint32_t kMutexDestroy = 0x38ad51c7;  // NTXKQ0455E Could not destroy mutex (%d)
constexpr uint32_t kMutexLock = 0x38ad51c8;     // NTXKQ0456E Could not lock mutex (%d)
constexpr uint32_t kMutexUnlock = 0x38ad51c9;   // NTXKQ0457E Could not unlock mutex (%d)

[[noreturn, gnu::noinline, gnu::cold]] void mutex_failed(uint32_t message, int rc) {
    JCT_LOG(VRW_SVC_FATAL, message, "%d", rc);
    abort();
}

int64_t systemClock() { return static_cast<int64_t>(time(nullptr)); }
std::atomic<int64_t (*)()> g_clock{systemClock};

// The pools the sweeper looks at, and whether its thread runs (it ends once the list is
// empty). Never destroyed, so a sweep still running at exit finds it.
struct sweep_list {
    std::mutex mutex;
    std::set<JunctionConnectionPool*> pools;
    bool running = false;
};

sweep_list& sweeper() {
    static sweep_list* list = new sweep_list;
    return *list;
}

// The pool's trace lines go to "ksweb.snoop.jct" at level 8.
ks_trace_component_public* snoop() {
    static ks_trace_component_public* component = [] {
        ks_trace_component_public* c = nullptr;
        return ks_trace_register_component("ksweb.snoop.jct", &c) == 0 ? c : nullptr;
    }();
    return component != nullptr && component->level.load(std::memory_order_relaxed) > 7
               ? component
               : nullptr;
}

#define POOL_TRACE(fmt, ...)                                                               \
    do {                                                                                   \
        if (ks_trace_component_public* c_ = snoop()) {                                     \
            ks_trace(c_, __FILE__, __LINE__, 8, fmt, m_name.c_str(), ##__VA_ARGS__);        \
        }                                                                                  \
    } while (0)

}  // namespace

JunctionConnectionPool::Entry::~Entry() { delete stream; }

void JunctionConnectionPool::setClock(int64_t (*clock)()) {
    g_clock = clock != nullptr ? clock : systemClock;
}

JunctionConnectionPool::JunctionConnectionPool()
    : m_maxIdle(vx_cfg.junction_max_cached_persistent_connections),
      m_idleTimeout(vx_cfg.junction_persistent_con_timeout) {
    int rc = ksthread_mutex_init(&m_mutex);
    if (rc != 0) {
        JCT_LOG(VRW_SVC_FATAL, kMutexCreate, "%d", rc);
        abort();
    }
    sweep_list& list = sweeper();
    std::lock_guard<std::mutex> guard(list.mutex);
    list.pools.insert(this);
    if (!list.running) {
        list.running = true;
        std::thread(sweep).detach();
    }
}

// Once a second, until no pool is left: the expired connections of every pool are closed,
// outside the locks.
void JunctionConnectionPool::sweep() {
    sweep_list& list = sweeper();
    std::unique_lock<std::mutex> guard(list.mutex);
    while (!list.pools.empty()) {
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        guard.lock();
        VXQueue closing;
        int64_t now = g_clock.load()();
        for (JunctionConnectionPool* pool : list.pools) {
            pool->takeExpired(now, &closing);
        }
        guard.unlock();
        closing.clear();
        guard.lock();
    }
    list.running = false;
}

void JunctionConnectionPool::takeExpired(int64_t now, VXQueue* closing) {
    int taken = 0;
    lock();
    // Oldest first: the expired ones are at the front.
    while (VXQueue::Entry* head = m_idle.front()) {
        if (static_cast<Entry*>(head)->lastUsed + m_idleTimeout >= now) {
            break;
        }
        closing->queue(m_idle.dequeue());
        ++taken;
    }
    unlock();
    if (taken > 0) {
        POOL_TRACE("%s CPool> Closing %d connections idle past the time-out", taken);
    }
}

JunctionConnectionPool::~JunctionConnectionPool() {
    {
        sweep_list& list = sweeper();
        std::lock_guard<std::mutex> guard(list.mutex);
        list.pools.erase(this);
    }
    int rc = pthread_mutex_destroy(&m_mutex);
    if (rc != 0) {
        JCT_LOG(VRW_SVC_ERROR, kMutexDestroy, "%d", rc);
    }
    m_idle.clear();
}

// The pool's mutex is taken twice a request: straight from the thread library (the wrappers
// only pass the call on).
void JunctionConnectionPool::lock() {
    int rc = pthread_mutex_lock(&m_mutex);
    if (rc != 0) [[unlikely]] {
        mutex_failed(kMutexLock, rc);
    }
}

void JunctionConnectionPool::unlock() {
    int rc = pthread_mutex_unlock(&m_mutex);
    if (rc != 0) [[unlikely]] {
        mutex_failed(kMutexUnlock, rc);
    }
}

void JunctionConnectionPool::init(const char* point, const JunctionConfig& config) {
    VXQueue old;
    lock();
    m_name = point != nullptr ? point : "";
    while (VXQueue::Entry* e = m_idle.dequeue()) {
        old.queue(e);
    }
    m_maxIdle = config.getInt(JunctionConfig::MAX_CACHED_CONNECTIONS);
    m_idleTimeout = config.getInt(JunctionConfig::PERSISTENT_CON_TIMEOUT);
    unlock();
    old.clear();
}

JunctionConnectionPool::Entry* JunctionConnectionPool::take(HTTPRequest* request) {
    if (m_maxIdle <= 0) {
        if (request != nullptr) {
            request->getHeaders().put("connection", "close");
        }
        POOL_TRACE("%s CPool> Failed to find an existing connection in the pool!");
        return nullptr;
    }
    for (;;) {
        lock();
        auto* entry = static_cast<Entry*>(m_idle.dequeue());
        unlock();
        if (entry == nullptr) {
            POOL_TRACE("%s CPool> Failed to find an existing connection in the pool!");
            return nullptr;
        }
        int64_t now = g_clock.load()();
        int64_t expiry = entry->lastUsed + m_idleTimeout;
        if (expiry < now) {
            POOL_TRACE("%s CPool> Found an expired handle in the pool: %d < %d!",
                       static_cast<int>(expiry), static_cast<int>(now));
            delete entry;
            continue;
        }
        POOL_TRACE("%s CPool> Found an existing connection in the pool (%p)",
                   static_cast<void*>(entry));
        return entry;
    }
}

void JunctionConnectionPool::putBack(Entry* entry) {
    if (entry == nullptr) {
        return;
    }
    entry->lastUsed = g_clock.load()();
    // A reset that fails (an unfinished chunked body, unsent output that cannot go) leaves the
    // connection out of step with the protocol: it is closed, never kept.
    bool usable = entry->stream != nullptr && entry->stream->reset() == 0 &&
                  entry->stream->getReturnToPool();
    bool kept = false;
    if (usable) {
        lock();
        if (m_maxIdle > 0 && m_idle.entries() < m_maxIdle) {
            m_idle.queue(entry);
            kept = true;
        }
        unlock();
    }
    if (kept) {
        POOL_TRACE("%s CPool> Added a new connection to the pool (%p)", static_cast<void*>(entry));
        return;
    }
    POOL_TRACE("%s CPool> Failed to add a new connection in the pool!");
    delete entry;
}

void JunctionConnectionPool::flush() {
    VXQueue old;
    lock();
    while (VXQueue::Entry* e = m_idle.dequeue()) {
        old.queue(e);
    }
    unlock();
    old.clear();
}

void JunctionConnectionPool::acquire(JunctionConnectionPool** holder) {
    // The caller holds a reference already: the count cannot reach 0 meanwhile.
    m_users.fetch_add(1, std::memory_order_relaxed);
    *holder = this;
}

void JunctionConnectionPool::release(JunctionConnectionPool** holder) {
    JunctionConnectionPool* pool = *holder;
    *holder = nullptr;
    if (pool == nullptr) {
        return;
    }
    // The last holder sees every other holder's work on the pool before it frees it.
    if (pool->m_users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete pool;
    }
}

int32_t JunctionConnectionPool::idleCount() {
    lock();
    int32_t n = m_idle.entries();
    unlock();
    return n;
}

int32_t JunctionConnectionPool::users() {
    return m_users.load(std::memory_order_acquire);
}
