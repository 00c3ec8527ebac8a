#include "reverseproxy/daemon/http/server/vx_worker.h"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/kstranslog/kstranslog.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/server_stats.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/azn/azn_trace.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwtrace.h"

namespace {

constexpr uint32_t kThreadFailed = 0x38AD51C2;  // NTXKQ0450E
constexpr uint32_t kNoDescriptors = 0x38CF0152;  // NTXWA0338E
constexpr uint32_t kReduced = 0x38CF0153;        // NTXWA0339W

std::mutex g_workers_mutex;  // guards the process-wide counts below (but the active count)
int g_workers = 0;
std::atomic<int32_t> g_active{0};
int32_t g_total_threads = 0;
int32_t g_committed_fds = 0;
thread_local h_s_t* t_context KS_STARTUP_TLS = nullptr;

[[noreturn]] void thread_failed(const std::system_error& e) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kThreadFailed,
            "%d", e.code().value());
    exit(1);
}

// The threads statistics call-backs: process-wide counts and the per-pool lines of the
// primary interface factory.
void work_list_get_active(int* active) {
    *active = g_active.load(std::memory_order_relaxed);
}

void work_list_get_total(int* total) {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    *total = g_total_threads;
}

void work_list_get_perworklist(ks_stats_record_t* lines, uint32_t* count) {
    if (const VxInterfaceFactory* factory = VxInterfaceFactory::getPrimaryFactory()) {
        factory->addWorkListStats(lines, count);
    }
}

void work_list_free_string(void* text) {
    VxInterfaceFactory::freeStatsString(text);
}

// Event tags of the watch set besides the slots (index << 32 | generation).
constexpr uint64_t kStopTag = ~uint64_t{0};
constexpr uint64_t kQueueTag = ~uint64_t{0} - 1;
constexpr uint64_t kReadyTag = ~uint64_t{0} - 2;
// A listener's socket: this high half and the listener's index.
constexpr uint64_t kListenHigh = 0xfffffffe;
constexpr uint64_t listen_tag(uint32_t index) { return kListenHigh << 32 | index; }
// Events taken from the set at most at once, by a worker while no other waits on it.
constexpr int kBatch = 16;
// At shut-down the requests in progress go on at most this long; a wait for a peer still
// parked then times out, so the request ends with its error answer.
constexpr int64_t kStopGraceMs = 10000;

enum { kWakeNone = 0, kWakeIdle = 1, kWakeWatcher = 2 };

// Slots of the watch set: blocks of kBlockSlots, at most kBlocks of them. A slot's state is
// its generation << 32 | takes << 2 | phase.
constexpr uint32_t kBlockSlots = 256;
constexpr uint32_t kBlocks = 4096;
constexpr uint64_t kFree = 0;     // no connection (or one leaving the pool)
constexpr uint64_t kIdle = 1;     // watched, nobody serves it
constexpr uint64_t kOwned = 2;    // a worker serves it
constexpr uint64_t kPending = 3;  // a worker serves it and an event came meanwhile
constexpr uint64_t kPhase = 3;
constexpr uint32_t kTakesMask = 0x3fffffff;
constexpr uint64_t state_of(uint32_t generation, uint32_t takes, uint64_t phase) {
    return static_cast<uint64_t>(generation) << 32 | static_cast<uint64_t>(takes & kTakesMask) << 2 |
           phase;
}
constexpr uint32_t generation_of(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
constexpr uint32_t takes_of(uint64_t state) {
    return static_cast<uint32_t>(state >> 2) & kTakesMask;
}
constexpr uint64_t with_phase(uint64_t state, uint64_t phase) { return (state & ~kPhase) | phase; }

// Marks the most recently idle worker waiting for the queue woken (under the pool mutex); the
// caller signals it with notify() once the mutex is let go. Null when none waits.
vx_sleeper* wake_one_locked(vx_work_pool* pool) {
    if (pool->sleepers.empty()) {
        return nullptr;
    }
    vx_sleeper* s = pool->sleepers.back();
    pool->sleepers.pop_back();
    s->woken.store(1, std::memory_order_release);
    return s;
}

void notify(vx_sleeper* s) {
    if (s != nullptr) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->woken), FUTEX_WAKE_PRIVATE, 1, nullptr,
                nullptr, 0);
    }
}

// Waits (without the pool mutex) until the sleeper is marked woken. The futex sleeps only
// while the word is still 0, so a mark made before it began is not missed.
void sleep_until_woken(vx_sleeper* s) {
    while (s->woken.load(std::memory_order_acquire) == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->woken), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
    }
}

void wake_all_locked(vx_work_pool* pool) {
    for (vx_sleeper* s : pool->sleepers) {
        s->woken.store(1, std::memory_order_release);
        notify(s);
    }
    pool->sleepers.clear();
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

}  // namespace

h_s_t* vx_current_context() {
    return t_context;
}

azn_creds_h_t vx_thread_unauth_cred() {
    void* slot = thread_data_get_mydata(0);
    return slot != nullptr ? static_cast<azn_creds_h_t>(reinterpret_cast<uintptr_t>(slot))
                           : AZN_C_INVALID_HANDLE;
}

namespace {

constexpr uint32_t kAznInitFailed = 0x38CF013A;  // NTXWA0314E

void unauth_cred_cleanup(void* data) {
    auto creds = static_cast<azn_creds_h_t>(reinterpret_cast<uintptr_t>(data));
    azn_creds_delete(&creds);
}

// The thread's unauthenticated credential, kept in per-thread data slot 0.
void populate_thread_data() {
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_status_t st = azn_creds_create(&creds);
    if (st == 0) {
        azn_buffer_desc info{0, nullptr};
        st = vrw_azn_id_get_creds2(nullptr, KQ_UNAUTH, &info, &creds);
    }
    if (st != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kAznInitFailed, "%x%x",
                static_cast<unsigned>(st), 0u);
        azn_creds_delete(&creds);
        return;
    }
    azn_creds_set_attr_value_string(creds, 0, azn_cred_principal_name, "unauthenticated");
    azn_creds_set_attr_value_string(creds, 0, azn_cred_browser_info, "unauth_browser_info");
    thread_data_set_mydata(0, reinterpret_cast<void*>(static_cast<uintptr_t>(creds)),
                           unauth_cred_cleanup);
}

}  // namespace

vx_wait_times vx_wait_time_values(int32_t n, int32_t threads, int32_t active) {
    int32_t c = vx_cfg.server_client_connect_timeout;
    int32_t p = vx_derived.server_persistent_con_timeout;
    int32_t limit = vx_cfg.server_connection_request_limit;
    int32_t f;
    int32_t k;
    if (n <= 1) {
        f = c;
        k = p;
    } else if (n < limit) {
        f = p;
        k = p;
    } else {
        f = p;
        k = 0;
    }
    if (vx_cfg.server_disable_timeout_reduction == 0) {
        int64_t t = threads;
        int64_t a = active;
        int32_t percent = 100;
        if (a <= t * 10 / 100) {
            percent = 100;
        } else if (a <= t * 33 / 100) {
            percent = 85;
        } else if (a <= t * 67 / 100) {
            percent = 50;
        } else if (a <= t * 85 / 100) {
            percent = 20;
        } else {
            percent = 20;
            k = 0;
        }
        f = static_cast<int32_t>(static_cast<int64_t>(f) * percent / 100);
        c = static_cast<int32_t>(static_cast<int64_t>(c) * percent / 100);
        k = static_cast<int32_t>(static_cast<int64_t>(k) * percent / 100);
    }
    // A reduction to 0 seconds leaves 1: a zero time-out would fail every transfer at once
    // (a write of the answer, a read after the first), so a short client-connect-timeout on
    // a busy list would close connections unanswered.
    vx_wait_times times{};
    times.first_read = f == 0 ? 1 : f;
    times.intra = vx_cfg.server_intra_connection_timeout > 0 ? vx_cfg.server_intra_connection_timeout
                  : c == 0                                   ? 1
                                                             : c;
    times.keep = k != 0;
    return times;
}

VxWorker::VxWorker(const char* name, int32_t threads) : m_threadCount(threads), m_name(name) {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    if (g_workers++ == 0) {
        thread_data_setup();
    }
}

VxWorker::~VxWorker() {
    assert(m_stopped && "stopped_");
    assert((m_shutdown || m_pool == nullptr) && "shutdown_");
    if (m_pool != nullptr) {
        close_queued();
        delete m_pool;
    }
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    if (--g_workers == 0) {
        thread_data_cleanup();
    }
}

void VxWorker::start() {
    translog_register();
    m_pool = new vx_work_pool;
    uint64_t pair[2];
    if (KSWSocketUtil::socketPair(pair) != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kThreadFailed, "%d", errno);
        exit(1);
    }
    m_wakeup[0] = static_cast<int>(pair[0]);
    m_wakeup[1] = static_cast<int>(pair[1]);
    KSWSocketUtil::nonblocking(pair[1]);
    KSWSocketUtil::nonblocking(pair[0]);
    m_blocks.reset(new std::atomic<vx_persistent_entry*>[kBlocks]);
    for (uint32_t i = 0; i < kBlocks; ++i) {
        m_blocks[i].store(nullptr, std::memory_order_relaxed);
    }
    m_slotCount = 0;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_queueEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_readyEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopTag;
    epoll_event queue{};
    queue.events = EPOLLIN | EPOLLONESHOT;
    queue.data.u64 = kQueueTag;
    // Never read: every write is a new edge.
    epoll_event ready{};
    ready.events = EPOLLIN | EPOLLET;
    ready.data.u64 = kReadyTag;
    if (m_epoll < 0 || m_stopEvent < 0 || m_queueEvent < 0 || m_readyEvent < 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stopEvent, &stop) != 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_queueEvent, &queue) != 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_readyEvent, &ready) != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kThreadFailed, "%d", errno);
        exit(1);
    }
    m_shutdown = 0;
    try {
        m_poolThread = std::thread([this] { waitOnConnections(); });
    } catch (const std::system_error& e) {
        thread_failed(e);
    }
    int32_t available;
    {
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        int32_t reserve = vx_cfg.server_reserve_file_descriptors > 65
                              ? vx_cfg.server_reserve_file_descriptors
                              : 65;
        available = vx_cfg.server_max_file_descriptors - g_committed_fds - reserve;
    }
    if (available < 2) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kNoDescriptors, "%s", m_name.c_str());
        exit(1);
    }
    if (m_threadCount < 1) {
        m_threadCount = 1;
    }
    if (2 * static_cast<int64_t>(m_threadCount) > available) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kReduced, "%s%d%d", m_name.c_str(),
                m_threadCount, available / 2);
        m_threadCount = available / 2;
    }
    int32_t size = available - m_threadCount < 2 * m_threadCount ? available - m_threadCount
                                                                  : 2 * m_threadCount;
    {
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        g_committed_fds += m_threadCount + size;
        g_total_threads += m_threadCount;
    }
    m_wakeThreshold = size / 4;
    m_pool->size = size;
    m_pool->entries.resize(static_cast<size_t>(size));
    for (auto& e : m_pool->entries) {
        e = vx_queue_entry{};
        e.next = m_pool->free_list;
        m_pool->free_list = &e;
    }
    m_pool->free_count = size;
    m_pool->sleeper_slots.reset(new vx_sleeper[static_cast<size_t>(m_threadCount)]);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        m_pool->cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0
                           ? CPU_COUNT(&cpus)
                           : 1;
        m_pool->threads = m_threadCount;
    }
    m_threads = new vx_thread_record;
    m_threads->threads = m_threadCount;
    m_stopped = 0;
    try {
        for (int32_t i = 0; i < m_threadCount; ++i) {
            m_threads->ids.emplace_back([this] { work(); });
        }
    } catch (const std::system_error& e) {
        thread_failed(e);
    }
    vx_stats_threads_register_active(work_list_get_active);
    vx_stats_threads_register_total(work_list_get_total);
    vx_stats_threads_register_perworklist(work_list_get_perworklist);
    vx_stats_threads_register_free_string(work_list_free_string);
}

void VxWorker::stop() {
    m_stopped = 1;
    if (m_pool != nullptr) {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        wake_all_locked(m_pool);
        m_pool->entry_free.notify_all();
    }
}

void VxWorker::shutdown() {
    m_stopped = 1;
    if (m_threads != nullptr) {
        m_drainUntil = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count() +
                       kStopGraceMs;
        {
            std::lock_guard<std::mutex> lock(m_pool->mutex);
            m_shutdown = 1;
            wake_all_locked(m_pool);
            m_pool->entry_free.notify_all();
        }
        uint64_t one = 1;
        ssize_t ignored = ::write(m_stopEvent, &one, sizeof one);
        (void)ignored;
        for (auto& t : m_threads->ids) {
            t.join();
        }
        wake_pool();
        m_poolThread.join();
        std::lock_guard<std::mutex> lock(m_persistentMutex);
        reclaim_taken();
        while (m_persistentList != nullptr) {
            vx_persistent_entry* e = m_persistentList;
            m_persistentList = e->next;
            delete e->connector;
        }
        m_persistentFree = nullptr;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            delete[] m_blocks[i].exchange(nullptr, std::memory_order_relaxed);
        }
        m_slotCount = 0;
        m_persistentCount = 0;
        {
            // The listeners' accept threads arm nothing in the set from now on.
            std::lock_guard<std::mutex> listen(m_listenMutex);
            for (auto& l : m_listen) {
                l.listener.store(nullptr, std::memory_order_relaxed);
            }
            ::close(m_epoll);
            m_epoll = -1;
        }
        ::close(m_wakeup[0]);
        ::close(m_wakeup[1]);
        ::close(m_stopEvent);
        ::close(m_queueEvent);
        ::close(m_readyEvent);
        m_wakeup[0] = m_wakeup[1] = -1;
        m_stopEvent = m_queueEvent = m_readyEvent = -1;
        {
            std::lock_guard<std::mutex> ready(m_readyMutex);
            m_ready.clear();
            m_readyCount = 0;
        }
        std::lock_guard<std::mutex> counts(g_workers_mutex);
        g_total_threads -= m_threads->threads;
        g_committed_fds -= m_threads->threads + m_pool->size;
        delete m_threads;
        m_threads = nullptr;
    }
    m_shutdown = 1;
    if (m_pool != nullptr) {
        close_queued();
    }
}

// Closes the connections still queued. The pool itself stays until the destructor: a listener
// may still be leaving addEntry until its interface has been shut down.
void VxWorker::close_queued() {
    std::lock_guard<std::mutex> lock(m_pool->mutex);
    for (vx_queue_entry* e = m_pool->head; e != nullptr;) {
        vx_queue_entry* next = e->next;
        delete e->connector;
        e->connector = nullptr;
        e->next = m_pool->free_list;
        m_pool->free_list = e;
        ++m_pool->free_count;
        e = next;
    }
    m_pool->head = m_pool->tail = nullptr;
    m_pool->queued = 0;
}

int32_t VxWorker::getNumActiveWorkers() const {
    if (m_threads == nullptr) {
        return 0;
    }
    return m_threads->active.load(std::memory_order_relaxed);
}

int32_t VxWorker::getPersistentCount() const {
    std::lock_guard<std::mutex> lock(m_persistentMutex);
    return m_persistentCount;
}

int VxWorker::addEntry(VxConnector* connector, int32_t requestCount, vx_entry_handler_t handler,
                       int force) {
    if (m_stopped && force == 0) {
        return -1;
    }
    translog_event(0);
    arm_arrival_time_t arrival{};
    bool has_arrival = VxArm::getArrivalTime(&arrival);
    std::unique_lock<std::mutex> lock(m_pool->mutex);
    for (;;) {
        if (m_pool->free_list != nullptr) {
            int kind = enqueue_locked(connector, requestCount, handler, has_arrival, arrival);
            bool deferred = kind == kWakeNone && m_pool->deferred;
            vx_sleeper* woken = kind == kWakeIdle ? wake_one_locked(m_pool) : nullptr;
            lock.unlock();
            notify(woken);
            if (kind == kWakeWatcher) {
                wake(kind);
            } else if (deferred) {
                // The pool thread sees to it that the entry does not wait on busy workers.
                wake_pool();
            }
            return 0;
        }
        if (requestCount != 0 || m_shutdown || (m_stopped && force == 0)) {
            return -1;
        }
        ++m_pool->waiting;
        m_pool->entry_free.wait(lock);
    }
}

// Queues the connection on a free entry (the caller holds the pool mutex and has seen one).
// What to wake for it (kWake*: a worker waiting for the queue under the mutex, one on the set
// after the unlock): a worker on the watch set by the queue event, else a worker waiting for
// the queue; none when enough are already woken for what is
// queued.
int VxWorker::enqueue_locked(VxConnector* connector, int32_t requestCount,
                             vx_entry_handler_t handler, bool has_arrival,
                             const arm_arrival_time_t& arrival) {
    vx_queue_entry* e = m_pool->free_list;
    m_pool->free_list = e->next;
    --m_pool->free_count;
    e->arm_has_arrival = has_arrival ? 1 : 0;
    e->arm_arrival = arrival;
    e->request_count = requestCount;
    e->connector = connector;
    e->handler = handler;
    e->slot = nullptr;
    e->next = nullptr;
    e->prev = m_pool->tail;
    if (m_pool->tail != nullptr) {
        m_pool->tail->next = e;
    } else {
        m_pool->head = e;
    }
    m_pool->tail = e;
    m_pool->queued.fetch_add(1, std::memory_order_relaxed);
    int32_t queued = m_pool->queued.load(std::memory_order_relaxed);
    assert(queued >= 0 && queued <= m_pool->size);
    int32_t idle = m_pool->idle.load(std::memory_order_relaxed);
    int32_t watchers = m_pool->watchers.load(std::memory_order_relaxed);
    int32_t pending = m_pool->signaled + (m_pool->queue_wake ? 1 : 0);
    bool watcher = watchers > 0 && !m_pool->queue_wake;
    if (queued <= pending || (idle <= m_pool->signaled && !watcher)) {
        return kWakeNone;
    }
    // With a worker running (or woken) on every processor, a running one takes the entry when
    // it is done: no wake-up and sleep of another thread for it. Workers waiting on a peer do
    // not count as running; the pool thread wakes one after all should the running ones take
    // too long (wake_stalled).
    int32_t running = m_pool->threads - idle - watchers -
                      __atomic_load_n(&m_pool->waiting_on_peer, __ATOMIC_RELAXED);
    if (running + pending >= m_pool->cpus) {
        m_pool->deferred = true;
        return kWakeNone;
    }
    if (watcher) {
        m_pool->queue_wake = true;
        return kWakeWatcher;
    }
    ++m_pool->signaled;
    return kWakeIdle;
}

// Wakes a worker on the watch set for the queue.
void VxWorker::wake(int kind) {
    if (kind == kWakeWatcher) {
        uint64_t one = 1;
        ssize_t ignored = ::write(m_queueEvent, &one, sizeof one);
        (void)ignored;
    }
}

// Wakes workers for queued entries when no worker has taken one for kStallMs: *seen is the
// count of taken entries at the last look, *since when it last changed (steady clock,
// milliseconds). The number woken.
int VxWorker::wake_stalled(uint64_t* seen, int64_t* since) {
    constexpr int64_t kStallMs = 10;
    int64_t now = now_ms();
    int wakes = 0;
    bool watcher = false;
    std::vector<vx_sleeper*> woken;  // allocates only when entries stall
    {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        int32_t queued = m_pool->queued.load(std::memory_order_relaxed);
        if (m_pool->taken != *seen || queued == 0) {
            *since = now;
        }
        if (queued == 0) {
            m_pool->deferred = false;
        } else if (now - *since >= kStallMs) {
            if (!m_pool->queue_wake && m_pool->watchers.load(std::memory_order_relaxed) > 0) {
                m_pool->queue_wake = true;
                watcher = true;
            }
            int32_t idle = m_pool->idle.load(std::memory_order_relaxed);
            while (queued > m_pool->signaled + (watcher ? 1 : 0) && idle > m_pool->signaled) {
                ++m_pool->signaled;
                ++wakes;
                if (vx_sleeper* s = wake_one_locked(m_pool)) {
                    woken.push_back(s);
                }
            }
        }
        *seen = m_pool->taken;
    }
    for (vx_sleeper* s : woken) {
        notify(s);
    }
    if (watcher) {
        wake(kWakeWatcher);
    }
    return wakes + (watcher ? 1 : 0);
}

// Wakes a waiting worker to wait on the watch set when kept connections have had requests
// ready for kStallMs while no worker waited on the set and none was taken: all the workers
// that may run are busy or waiting on peers. *seen and *since as for wake_stalled, for the
// taken events.
void VxWorker::wake_watch_stalled(uint64_t* seen, int64_t* since) {
    constexpr int64_t kStallMs = 10;
    int64_t now = now_ms();
    uint64_t claims = m_claims.load(std::memory_order_relaxed);
    if (claims != *seen || m_pool->watchers.load(std::memory_order_relaxed) > 0) {
        *seen = claims;
        *since = now;
        return;
    }
    pollfd p{m_epoll, POLLIN, 0};
    if (m_readyCount.load(std::memory_order_relaxed) == 0 && poll(&p, 1, 0) <= 0) {
        *since = now;
        return;
    }
    if (now - *since < kStallMs) {
        return;
    }
    *since = now;
    vx_sleeper* woken;
    {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        if (m_pool->idle.load(std::memory_order_relaxed) <= m_pool->signaled) {
            return;
        }
        ++m_pool->extra_watchers;
        ++m_pool->signaled;
        woken = wake_one_locked(m_pool);
    }
    notify(woken);
}

// A worker is about to block on a peer (a back-end answer, a slow client): with nobody on the
// watch set, or entries queued, and fewer workers running than processors, a waiting worker is
// woken to take its place, so that requests do not wait for the pool thread's stall look.
void VxWorker::peer_wait_hook(void* arg) {
    auto* self = static_cast<VxWorker*>(arg);
    vx_work_pool* pool = self->m_pool;
    bool queued = pool->queued.load(std::memory_order_relaxed) > 0;
    int32_t watchers = pool->watchers.load(std::memory_order_relaxed);
    if (self->m_shutdown != 0 || (watchers > 0 && !queued)) {
        return;
    }
    int32_t idle = pool->idle.load(std::memory_order_relaxed);
    int32_t running = pool->threads - idle - watchers -
                      __atomic_load_n(&pool->waiting_on_peer, __ATOMIC_RELAXED);
    if (idle == 0 || running >= pool->cpus) {
        return;
    }
    // A busy mutex means another thread is at the queue: no wait behind it (a wake-up missed
    // here is the pool thread's to make).
    std::unique_lock<std::mutex> lock(pool->mutex, std::try_to_lock);
    if (!lock.owns_lock() || pool->idle.load(std::memory_order_relaxed) <= pool->signaled ||
        running + pool->signaled >= pool->cpus) {
        return;
    }
    if (pool->head == nullptr) {
        ++pool->extra_watchers;
    }
    ++pool->signaled;
    vx_sleeper* woken = wake_one_locked(pool);
    lock.unlock();
    notify(woken);
}

// A worker thread's fibers: their wait covers the watch set too while the thread has parked
// fibers or had them lately, so that one wait hears both a back end's answer and a kept
// connection's request. It is let go before the thread sleeps for the queue.
// The thread counts in the active counts from the start of a request until it next waits with
// nothing to run: a fiber's park, its resumption and the next request's start on a busy thread
// touch no count that the other threads write too.
struct VxWorker::fiber_loop {
    VxWorker* worker;
    h_s_t* loop_context;
    VxFiberLoop fibers;
    bool counted = false;
    fiber_loop(VxWorker* w, h_s_t* context);
    // The worker's active count with this thread in it.
    int32_t count() {
        if (counted) {
            return worker->m_threads->active.load(std::memory_order_relaxed);
        }
        counted = true;
        g_active.fetch_add(1, std::memory_order_relaxed);
        return worker->m_threads->active.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Before the thread waits.
    void uncount() {
        if (counted) {
            counted = false;
            worker->m_threads->active.fetch_sub(1, std::memory_order_relaxed);
            g_active.fetch_sub(1, std::memory_order_relaxed);
        }
    }
};

namespace {

// A fiber's request: the entry it serves, the request's context and the objects its requests
// keep from one to the next.
struct request_fiber {
    VxWorker* worker = nullptr;
    vx_queue_entry entry{};
    h_s_t context;
    VxArm arm{};
    request_local_slots locals;
    // The request's transactions in collection (the thread's would mix the requests' events).
    ks_trans_records* translog = ks_trans_records_new();
    request_fiber() = default;
    request_fiber(const request_fiber&) = delete;
    request_fiber& operator=(const request_fiber&) = delete;
    ~request_fiber() { ks_trans_records_delete(translog); }
};

// Generous for the request road (the worker threads run it on the default thread stack); only
// the pages touched are committed.
constexpr size_t kFiberStack = 1024 * 1024;

thread_local VxWorker::fiber_loop* t_loop = nullptr;

// The thread's fiber loop when it is worker's own, else null.
VxWorker::fiber_loop* own_loop(const VxWorker* worker) {
    VxWorker::fiber_loop* loop = t_loop;
    return loop != nullptr && loop->worker == worker ? loop : nullptr;
}

// The running request's context and objects follow the fiber.
void switch_request(void* arg, vx_fiber* fiber) {
    auto* loop = static_cast<VxWorker::fiber_loop*>(arg);
    if (fiber != nullptr) {
        auto* r = static_cast<request_fiber*>(fiber->user);
        t_context = &r->context;
        request_local_current() = &r->locals;
        ks_trans_use_records(r->translog);
        if (!fiber->done && r->context.connector != nullptr) {
            // Resumed within its request: the trace's client address is its own again.
            vrwtrace_set_thread_ip(r->context.connector->getAddrString());
        }
    } else {
        t_context = loop->loop_context;
        request_local_current() = nullptr;
        ks_trans_use_records(nullptr);
    }
}

void delete_request_fiber(void* user) {
    delete static_cast<request_fiber*>(user);
}

}  // namespace

VxWorker::fiber_loop::fiber_loop(VxWorker* w, h_s_t* context)
    : worker(w), loop_context(context),
      fibers(kFiberStack, switch_request, this, delete_request_fiber) {}

// On a fiber: parks it (see VxFiberLoop::park); a parked request holds no thread, so the
// thread leaves the active counts if it waits before the fiber runs again.
int VxWorker::park_hook(void* arg, int fd, short events, int timeout_ms) {
    auto* loop = static_cast<fiber_loop*>(arg);
    if (loop->fibers.current() == nullptr) {
        return -1;
    }
    int woke = loop->fibers.park(fd, events, timeout_ms);
    loop->count();
    return woke;
}

void VxWorker::fiber_main(vx_fiber* fiber, void* arg) {
    (void)fiber;
    auto* r = static_cast<request_fiber*>(arg);
    VxWorker* self = r->worker;
    vx_queue_entry* entry = &r->entry;
    // Again while a next request on the connection came before it could be let go.
    while (self->serve(entry, &r->context, &r->arm) &&
           self->own_persistent_entry(entry->slot, entry) != nullptr) {
    }
}

// Serves the entry (and the next requests of its connection that are there) on a fiber of the
// thread; returns when it is done or parks. Without a fiber, on the thread itself.
void VxWorker::run_on_fiber(fiber_loop* loop, vx_queue_entry* entry, h_s_t* context,
                            VxArm* arm) {
    vx_fiber* f = loop->fibers.take();
    if (f != nullptr && f->user == nullptr) {
        f->user = new request_fiber;
    }
    if (f == nullptr) {
        while (serve(entry, context, arm) && own_persistent_entry(entry->slot, entry) != nullptr) {
        }
        return;
    }
    auto* r = static_cast<request_fiber*>(f->user);
    r->worker = this;
    r->entry = *entry;
    loop->fibers.run(f, fiber_main, r);
}

void VxWorker::wait_time_calculation(vx_queue_entry* entry, int32_t threads, int32_t active,
                                     bool* keep) {
    entry->request_count += 1;
    vx_wait_times times = vx_wait_time_values(entry->request_count, threads, active);
    VxConnector* c = entry->connector;
    *c->getFirstTimeout() = ksw_timeval{times.first_read, 0};
    *c->getIntraTimeout() = ksw_timeval{times.intra, 0};
    *keep = times.keep;
}

// True when this worker, done with its entry, is to wait on the watch set: fewer of the other
// workers run or wait on the set than the process has processors. Workers waiting for the
// queue or on a peer do not count. So a kept connection whose request arrives finds a worker
// awake for it at once, and no more workers wake for the set than can run.
bool VxWorker::may_watch() const {
    int32_t others = m_pool->threads - m_pool->idle.load(std::memory_order_relaxed) -
                     __atomic_load_n(&m_pool->waiting_on_peer, __ATOMIC_RELAXED) - 1;
    return others < m_pool->cpus;
}

// Waits on the watch set for a kept connection's request: a ready one heard by another
// worker first, else from the set, several at once while no other worker waits on it (the
// rest go to the ready list, before this worker serves its own: a worker at a long request
// holds no other connection). Returns own, filled with the kept connection whose request
// arrived, or null: nothing to serve (a wake-up, a queued entry to look at, an event that
// came late for a connection already taken or closed).
vx_queue_entry* VxWorker::watch(vx_queue_entry* own) {
    uint64_t tag;
    while (m_readyCount.load(std::memory_order_acquire) > 0 && pop_ready(&tag)) {
        if (vx_queue_entry* entry = take_event(tag, own)) {
            return entry;
        }
    }
    // Counted before the ready list is looked at, and the pusher looks at the count after
    // pushing: either this worker sees the push or the pusher wakes a worker on the set.
    int32_t others = m_pool->watchers.fetch_add(1, std::memory_order_seq_cst);
    if (m_readyCount.load(std::memory_order_seq_cst) > 0) {
        m_pool->watchers.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    epoll_event events[kBatch];
    int n;
    fiber_loop* loop = t_loop;
    if (loop != nullptr) {
        loop->uncount();
    }
    if (loop != nullptr && loop->fibers.parkedCount() > 0 && loop->fibers.nested()) {
        // Parked fibers: one wait for their answers and the watch set's events.
        n = loop->fibers.wait(-1) ? epoll_wait(m_epoll, events, others == 0 ? kBatch : 1, 0) : 0;
    } else {
        n = epoll_wait(m_epoll, events, others == 0 ? kBatch : 1, -1);
    }
    m_pool->watchers.fetch_sub(1, std::memory_order_relaxed);
    vx_queue_entry* entry = nullptr;
    uint64_t rest[kBatch];
    int more = 0;
    for (int i = 0; i < n; ++i) {
        tag = events[i].data.u64;
        if (tag == kStopTag || tag == kReadyTag) {
            continue;
        }
        if (tag == kQueueTag) {
            uint64_t count = 0;
            ssize_t ignored = ::read(m_queueEvent, &count, sizeof count);
            (void)ignored;
            epoll_event again{};
            again.events = EPOLLIN | EPOLLONESHOT;
            again.data.u64 = kQueueTag;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_queueEvent, &again);
            std::lock_guard<std::mutex> lock(m_pool->mutex);
            m_pool->queue_wake = false;
            continue;
        }
        if (entry == nullptr) {
            entry = take_event(tag, own);
        } else {
            rest[more++] = tag;
        }
    }
    if (more > 0) {
        push_ready(rest, more);
    }
    return entry;
}

// The connection of the event, taken for this worker (own, filled), or null: a kept one, or a
// new one accepted on a listener's socket.
vx_queue_entry* VxWorker::take_event(uint64_t tag, vx_queue_entry* own) {
    auto index = static_cast<uint32_t>(tag >> 32);
    auto generation = static_cast<uint32_t>(tag);
    if (index == kListenHigh) {
        return accept_connection(generation, own);
    }
    vx_persistent_entry* e = slot(index);
    if (e == nullptr || !take_persistent_entry(e, generation)) {
        return nullptr;
    }
    m_persistentCount.fetch_sub(1, std::memory_order_relaxed);
    m_claims.fetch_add(1, std::memory_order_relaxed);
    own->slot = e;
    own->connector = e->connector;
    own->request_count = e->request_count;
    own->handler = vx_connection_handler;
    return own_persistent_entry(e, own);
}

// The oldest event of the ready list; more left while a worker waits on the set: it is woken
// for them.
bool VxWorker::pop_ready(uint64_t* tag) {
    int32_t left;
    {
        std::lock_guard<std::mutex> lock(m_readyMutex);
        if (m_ready.empty()) {
            return false;
        }
        *tag = m_ready.front();
        m_ready.pop_front();
        left = m_readyCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
    }
    if (left > 0 && m_pool->watchers.load(std::memory_order_seq_cst) > 0) {
        poke_watcher();
    }
    return true;
}

void VxWorker::push_ready(const uint64_t* tags, int count) {
    {
        std::lock_guard<std::mutex> lock(m_readyMutex);
        m_ready.insert(m_ready.end(), tags, tags + count);
        m_readyCount.fetch_add(count, std::memory_order_seq_cst);
    }
    if (m_pool->watchers.load(std::memory_order_seq_cst) > 0) {
        poke_watcher();
    }
}

void VxWorker::poke_watcher() {
    uint64_t one = 1;
    ssize_t ignored = ::write(m_readyEvent, &one, sizeof one);
    (void)ignored;
}

// Takes the slot's connection for the event of its generation: true when this worker is now
// its owner. An event for a connection owned by another worker marks it pending (its owner
// serves the new request); one for an earlier connection of the slot is ignored. Acquire on
// the take orders the last owner's writes (count, connection) before this worker's use.
bool VxWorker::take_persistent_entry(vx_persistent_entry* e, uint32_t generation) {
    uint64_t state = e->state.load(std::memory_order_acquire);
    for (;;) {
        uint64_t phase = state & kPhase;
        if (generation_of(state) != generation || phase == kFree || phase == kPending) {
            return false;
        }
        if (phase == kOwned) {
            if (e->state.compare_exchange_weak(state, with_phase(state, kPending),
                                               std::memory_order_relaxed,
                                               std::memory_order_acquire)) {
                return false;
            }
            continue;
        }
        if (e->state.compare_exchange_weak(
                state, state_of(generation, takes_of(state) + 1, kOwned),
                std::memory_order_acq_rel, std::memory_order_acquire)) {
            return true;
        }
    }
}

// The entry, filled with the connection the worker now owns in slot e, to be served; null
// after stop() (the connection is closed).
vx_queue_entry* VxWorker::own_persistent_entry(vx_persistent_entry* e, vx_queue_entry* own) {
    if (m_stopped) {
        drop_persistent_entry(e, true);
        delete own->connector;
        own->connector = nullptr;
        own->slot = nullptr;
        return nullptr;
    }
    stamp_arrival(own);
    return own;
}

void VxWorker::stamp_arrival(vx_queue_entry* own) {
    translog_event(0);
    arm_arrival_time_t arrival{};
    bool has_arrival = VxArm::getArrivalTime(&arrival);
    own->arm_has_arrival = has_arrival ? 1 : 0;
    own->arm_arrival = arrival;
}

bool VxWorker::watchListener(VxListener* listener) {
    std::lock_guard<std::mutex> lock(m_listenMutex);
    if (m_epoll < 0 || m_stopped) {
        return false;
    }
    for (uint32_t i = 0; i < kListenSlots; ++i) {
        if (m_listen[i].listener.load(std::memory_order_relaxed) == nullptr) {
            m_listen[i].listener.store(listener, std::memory_order_seq_cst);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = listen_tag(i);
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, static_cast<int>(listener->getSocket()), &ev) !=
                0) {
                m_listen[i].listener.store(nullptr, std::memory_order_seq_cst);
                return false;
            }
            return true;
        }
    }
    return false;
}

void VxWorker::arm_listener(uint32_t index, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = listen_tag(index);
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void VxWorker::rearmListener(VxListener* listener) {
    std::lock_guard<std::mutex> lock(m_listenMutex);
    for (uint32_t i = 0; i < kListenSlots; ++i) {
        if (m_listen[i].listener.load(std::memory_order_relaxed) == listener) {
            arm_listener(i, static_cast<int>(listener->getSocket()));
            return;
        }
    }
}

void VxWorker::unwatchListener(VxListener* listener) {
    for (uint32_t i = 0; i < kListenSlots; ++i) {
        listen_slot& s = m_listen[i];
        {
            std::lock_guard<std::mutex> lock(m_listenMutex);
            if (s.listener.load(std::memory_order_relaxed) != listener) {
                continue;
            }
            s.listener.store(nullptr, std::memory_order_seq_cst);
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(listener->getSocket()), nullptr);
        }
        // A worker that saw the listener before it went finishes its accept first.
        while (s.busy.load(std::memory_order_seq_cst) > 0) {
            sched_yield();
        }
        return;
    }
}

// Accepts one connection on the listener of slot index (its socket's one-shot event came),
// armed again before the connection is served so that the next one goes to the next worker.
vx_queue_entry* VxWorker::accept_connection(uint32_t index, vx_queue_entry* own) {
    if (index >= kListenSlots) {
        return nullptr;
    }
    listen_slot& s = m_listen[index];
    s.busy.fetch_add(1, std::memory_order_seq_cst);
    VxConnector* connector = nullptr;
    if (VxListener* listener = s.listener.load(std::memory_order_seq_cst)) {
        bool rearm = false;
        connector = listener->acceptForWorker(&rearm);
        if (rearm) {
            arm_listener(index, static_cast<int>(listener->getSocket()));
        }
    }
    s.busy.fetch_sub(1, std::memory_order_release);
    if (connector == nullptr) {
        return nullptr;
    }
    m_claims.fetch_add(1, std::memory_order_relaxed);
    return first_request(connector, own);
}

// A new connection for this worker: own, filled, when its request is there (or the pool is
// full: the worker waits for it in the read); else null, the connection waiting in the set
// for its request for as long as its first-read time-out.
vx_queue_entry* VxWorker::first_request(VxConnector* connector, vx_queue_entry* own) {
    if (m_stopped) {
        delete connector;
        return nullptr;
    }
    own->connector = connector;
    own->request_count = 0;
    own->handler = vx_connection_handler;
    own->slot = nullptr;
    pollfd p{static_cast<int>(connector->getFD()), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
        // With this thread in the count (it may still be counted from its last request).
        const fiber_loop* loop = own_loop(this);
        int32_t active = m_threads->active.load(std::memory_order_relaxed) +
                         (loop != nullptr && loop->counted ? 0 : 1);
        vx_wait_times times = vx_wait_time_values(1, m_threads->threads, active);
        *connector->getFirstTimeout() = ksw_timeval{times.first_read, 0};
        // Not kept: still this worker's (in its slot, when it got one).
        if (addPersistentEntry(own) == kKept) {
            own->connector = nullptr;
            return nullptr;
        }
    }
    stamp_arrival(own);
    return own;
}

void VxWorker::work() {
    // Batch scheduling: a worker woken (for the queue, or from a wait on a peer) does not
    // preempt the thread that woke it, which is mostly a worker about to wait itself; it runs
    // when that one blocks or at the tick. Otherwise as the default policy (same weight).
    sched_param batch{};
    sched_setscheduler(0, SCHED_BATCH, &batch);
    h_s_t context;
    VxArm arm{};
    t_context = &context;
    ksw_set_wait_counter(&m_pool->waiting_on_peer);
    ksw_set_wait_hook(peer_wait_hook, this);
    thread_data_setup_me();
    populate_thread_data();
    vx_sleeper& sleeper = m_pool->sleeper_slots[m_pool->sleeper_next.fetch_add(1)];
    vx_queue_entry own{};               // a kept connection taken from the watch set
    vx_queue_entry* served = nullptr;   // a queue entry to give back
    fiber_loop loop(this, &context);
    VxFiberLoop& fibers = loop.fibers;
    fibers.setNested(m_epoll);
    t_loop = &loop;
    ksw_set_park_hook(park_hook, &loop);
    for (;;) {
        vx_queue_entry* entry = nullptr;
        if (fibers.hasReady()) {
            fibers.runReady();
        } else if (fibers.parkedCount() > 0 &&
                   (served != nullptr || m_pool->queued.load(std::memory_order_relaxed) != 0)) {
            // About to take a queued entry: the answers that came first.
            fibers.wait(0);
            fibers.runReady();
        }
        // Straight back to the set while nothing is queued: no lock. A thread with parked
        // fibers never sleeps for the queue: it waits for them and the set at once.
        bool watching = served == nullptr && m_shutdown == 0 &&
                        m_pool->queued.load(std::memory_order_relaxed) == 0 &&
                        (fibers.parkedCount() > 0 || may_watch());
        if (!watching) {
            std::unique_lock<std::mutex> lock(m_pool->mutex);
            if (served != nullptr) {
                served->next = m_pool->free_list;
                m_pool->free_list = served;
                ++m_pool->free_count;
                served = nullptr;
                if (m_pool->free_count >= m_wakeThreshold && m_pool->waiting > 0) {
                    m_pool->waiting = 0;
                    m_pool->entry_free.notify_all();
                }
            }
            while (m_pool->head == nullptr && !m_shutdown) {
                if (m_pool->extra_watchers > 0 || may_watch() || fibers.parkedCount() > 0) {
                    if (m_pool->extra_watchers > 0) {
                        --m_pool->extra_watchers;
                    }
                    watching = true;
                    break;
                }
                fibers.unnest();
                loop.uncount();
                m_pool->idle.fetch_add(1, std::memory_order_relaxed);
                sleeper.woken.store(0, std::memory_order_relaxed);
                m_pool->sleepers.push_back(&sleeper);
                lock.unlock();
                sleep_until_woken(&sleeper);
                lock.lock();
                m_pool->idle.fetch_sub(1, std::memory_order_relaxed);
                if (m_pool->signaled > 0) {
                    --m_pool->signaled;
                }
            }
            if (!watching) {
                if (m_pool->head == nullptr) {
                    break;
                }
                entry = m_pool->head;
                m_pool->head = entry->next;
                if (m_pool->head != nullptr) {
                    m_pool->head->prev = nullptr;
                } else {
                    m_pool->tail = nullptr;
                }
                m_pool->queued.fetch_sub(1, std::memory_order_relaxed);
                ++m_pool->taken;
                served = entry;
            }
        }
        if (watching) {
            entry = watch(&own);
            if (entry == nullptr) {
                continue;
            }
        }
        run_on_fiber(&loop, entry, &context, &arm);
    }
    loop.uncount();
    fibers.drain(m_drainUntil.load());
    loop.uncount();
    ksw_set_park_hook(nullptr, nullptr);
    t_loop = nullptr;
    ksw_set_wait_counter(nullptr);
    ksw_set_wait_hook(nullptr, nullptr);
    t_context = nullptr;
}

// Serves one request of the entry's connection; a connection kept goes to the watch set. True
// when the connection is still this worker's, with its next request there: serve it again.
bool VxWorker::serve(vx_queue_entry* entry, h_s_t* context_p, VxArm* arm_p) {
    h_s_t& context = *context_p;
    VxArm& arm = *arm_p;
    VxArm::clear(&arm);
    memset(&context, 0, sizeof context);
    context.arm = &arm;
    VxConnector* connector = entry->connector;
    int physical_type = connector->getPhysicalType();
    vx_stats_timer timer;
    vx_server_timer_start(physical_type, &timer, 0);
    int32_t threads = m_threads->threads;
    // On its worker's thread the count is the thread's (see fiber_loop); else the request's.
    fiber_loop* loop = own_loop(this);
    int32_t active;
    if (loop != nullptr) {
        active = loop->count();
    } else {
        active = m_threads->active.fetch_add(1, std::memory_order_relaxed) + 1;
        g_active.fetch_add(1, std::memory_order_relaxed);
    }
    bool keep = false;
    bool again = false;
    wait_time_calculation(entry, threads, active, &keep);
    VxArm::setArrivalTime(&arm, entry->arm_has_arrival != 0, entry->arm_arrival);
    context.connector = connector;
    translog_event(1);
    bool loaded = connector->setup(&context) >= 0;
    if (loaded) {
        context.request_count = entry->request_count;
        VxInterface* interface = connector->getListener() != nullptr
                                     ? connector->getInterface()
                                     : nullptr;
        int32_t port = interface != nullptr ? interface->getWebPort() : 0;
        if (connector->getWebType() == 2) {
            client_ident_init_https(&context.client_ident, port, connector->getAddrString(),
                                    connector->getAddrFamily() == AF_INET6);
        } else {
            client_ident_init_http(&context.client_ident, port, connector->getAddrString(),
                                   connector->getAddrFamily() == AF_INET6);
        }
        context.flags &= ~HST_READ_BODY;
        if (keep) {
            context.flags |= HST_KEEP_ALIVE;
        } else {
            context.flags &= ~HST_KEEP_ALIVE;
        }
        if (entry->handler != nullptr) {
            entry->handler(&context);
        }
        VxArm::stopWebRequest(&arm);
        if ((context.flags & HST_CLOSE_AFTER_ENTRY) == 0 && !connector->hasIoError() &&
            (context.flags & HST_KEEP_ALIVE) != 0 && keep && context.connector != nullptr) {
            int kept = addPersistentEntry(entry);
            if (kept != kNotKept) {
                context.connector = nullptr;
                again = kept == kAgain;
            }
        }
    }
    client_ident_cleanup(&context.client_ident);
    if (!again && entry->slot != nullptr) {
        // Leaves the pool: out of the set while the socket is still open.
        drop_persistent_entry(entry->slot, context.connector != nullptr);
        entry->slot = nullptr;
    }
    if (context.connector != nullptr) {
        delete context.connector;
        context.connector = nullptr;
    }
    if (!again) {
        entry->connector = nullptr;
    }
    halloc_free_all(&context);
    if (loop == nullptr) {
        m_threads->active.fetch_sub(1, std::memory_order_relaxed);
        g_active.fetch_sub(1, std::memory_order_relaxed);
    }
    if (loaded) {
        vx_server_timer_stop(physical_type, &timer, 0);
    }
    return again;
}

void VxWorker::wake_pool() {
    char byte = 1;
    ssize_t ignored = ::send(m_wakeup[0], &byte, 1, MSG_NOSIGNAL);
    (void)ignored;
}

vx_persistent_entry* VxWorker::slot(uint32_t index) const {
    if (index / kBlockSlots >= kBlocks) {
        return nullptr;
    }
    vx_persistent_entry* block = m_blocks[index / kBlockSlots].load(std::memory_order_acquire);
    return block != nullptr ? &block[index % kBlockSlots] : nullptr;
}

// A taken slot onto the taken stack (any thread, no lock): only pushes and the whole stack
// taken at once, so no slot is popped under another's feet.
void VxWorker::push_taken(vx_persistent_entry* entry) {
    vx_persistent_entry* head = m_taken.load(std::memory_order_relaxed);
    do {
        entry->taken_next = head;
    } while (!m_taken.compare_exchange_weak(head, entry, std::memory_order_release,
                                            std::memory_order_relaxed));
}

// The taken slots out of the watched list and back to the free list (under the mutex).
void VxWorker::reclaim_taken() {
    vx_persistent_entry* e = m_taken.exchange(nullptr, std::memory_order_acquire);
    while (e != nullptr) {
        vx_persistent_entry* next = e->taken_next;
        unlink_persistent_entry(e);
        free_persistent_entry(e);
        e = next;
    }
}

// A free slot (under the mutex), or null when all kBlocks * kBlockSlots are in use.
vx_persistent_entry* VxWorker::new_persistent_entry() {
    vx_persistent_entry* e = m_persistentFree;
    if (e != nullptr) {
        m_persistentFree = e->next;
        return e;
    }
    uint32_t index = m_slotCount;
    if (index / kBlockSlots >= kBlocks) {
        return nullptr;
    }
    if (index % kBlockSlots == 0) {
        auto* block = new vx_persistent_entry[kBlockSlots];
        for (uint32_t i = 0; i < kBlockSlots; ++i) {
            block[i].index = index + i;
        }
        m_blocks[index / kBlockSlots].store(block, std::memory_order_release);
    }
    ++m_slotCount;
    return slot(index);
}

// The slot back to the free list (under the mutex); its state has already moved on.
void VxWorker::free_persistent_entry(vx_persistent_entry* entry) {
    entry->connector = nullptr;
    entry->next = m_persistentFree;
    m_persistentFree = entry;
}

void VxWorker::unlink_persistent_entry(vx_persistent_entry* entry) {
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        m_persistentList = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    }
    entry->next = entry->prev = nullptr;
}

int VxWorker::addPersistentEntry(vx_queue_entry* entry) {
    if (m_stopped) {
        return kNotKept;
    }
    if (entry->slot == nullptr) {
        entry->slot = register_persistent_entry(entry->connector);
        if (entry->slot == nullptr) {
            return kNotKept;
        }
    }
    int kept = release_persistent_entry(entry->slot, entry->connector, entry->request_count);
    if (kept == kKept) {
        entry->slot = nullptr;  // the pool's now
    }
    return kept;
}

// A slot for a connection kept for the first time, owned by this worker, its socket
// registered in the set (edge-triggered, for as long as it stays in the pool); null when
// the pool is full or the registration fails.
vx_persistent_entry* VxWorker::register_persistent_entry(VxConnector* connector) {
    vx_persistent_entry* e;
    uint32_t generation;
    {
        std::lock_guard<std::mutex> lock(m_persistentMutex);
        reclaim_taken();
        if (m_persistentCount.load(std::memory_order_relaxed) >=
            vx_cfg.server_max_idle_persistent_connections) {
            return nullptr;
        }
        e = new_persistent_entry();
        if (e == nullptr) {
            return nullptr;
        }
        e->connector = connector;
        e->prev = nullptr;
        e->next = m_persistentList;
        if (m_persistentList != nullptr) {
            m_persistentList->prev = e;
        }
        m_persistentList = e;
        // Owned before the socket is in the set: an event that comes at once marks it pending.
        generation = generation_of(e->state.load(std::memory_order_relaxed));
        e->state.store(state_of(generation, 0, kOwned), std::memory_order_release);
    }
    int fd = static_cast<int>(connector->getFD());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(e->index) << 32 | generation;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) != 0)) {
        drop_persistent_entry(e, false);
        return nullptr;
    }
    connector->setWatchSet(m_epoll);
    return e;
}

// Lets go of the connection this worker owns in slot e: idle in the set (kKept), unless an
// event came while it was served and a request is there (kAgain: still this worker's), or the
// pool holds max-idle-persistent-connections already (kNotKept: still this worker's).
int VxWorker::release_persistent_entry(vx_persistent_entry* e, VxConnector* connector,
                                       int32_t requestCount) {
    e->request_count = requestCount;
    e->queued.store(now_seconds(), std::memory_order_relaxed);
    e->timeout.store(connector->getFirstTimeout()->tv_sec, std::memory_order_relaxed);
    uint64_t state = e->state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kPhase) == kPending) {
            // New bytes, or bytes this worker has read already: look.
            if (!e->state.compare_exchange_weak(state, with_phase(state, kOwned),
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
                continue;
            }
            state = with_phase(state, kOwned);
            pollfd p{static_cast<int>(connector->getFD()), POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                return kAgain;
            }
            continue;
        }
        if (m_persistentCount.fetch_add(1, std::memory_order_seq_cst) >=
            vx_cfg.server_max_idle_persistent_connections) {
            m_persistentCount.fetch_sub(1, std::memory_order_relaxed);
            return kNotKept;
        }
        // Release: the next owner, or the scan, sees this worker's writes.
        if (e->state.compare_exchange_weak(state, with_phase(state, kIdle),
                                           std::memory_order_release,
                                           std::memory_order_relaxed)) {
            break;
        }
        m_persistentCount.fetch_sub(1, std::memory_order_relaxed);
    }
    // The pool thread looks for stalls and time-outs often while connections are kept.
    if (m_poolSlow.load() && m_poolSlow.exchange(false)) {
        wake_pool();
    }
    return kKept;
}

// Frees slot e, owned by this worker, whose connection leaves the pool (out of the set first
// when registered: a drained socket stays open after its connector). Events still to come
// for it find the generation changed.
void VxWorker::drop_persistent_entry(vx_persistent_entry* e, bool registered) {
    if (registered) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(e->connector->getFD()), nullptr);
        e->connector->setWatchSet(-1);
    }
    uint64_t state = e->state.load(std::memory_order_relaxed);
    e->state.store(state_of(generation_of(state) + 1, 0, kFree), std::memory_order_release);
    push_taken(e);
}

// The pool thread: closes kept connections idle past their time-out (looked for at most once
// a second) and wakes workers when queued entries or ready kept connections stall. It looks
// every 10 ms while connections are kept or entries wait, and for a second after it last saw
// one kept or taken, else at the time-out's pace. Only a keep while it waits at that pace wakes
// it: a connection whose requests follow each other closely is kept and taken again between
// two looks without a wake-up each time.
void VxWorker::waitOnConnections() {
    int32_t p = vx_derived.server_persistent_con_timeout;
    int timeout_ms = (p / 2 > 2 ? p / 2 : 2) * 1000;
    constexpr int kLookMs = 10;
    constexpr int64_t kLingerMs = 1000;
    int64_t looking_until = 0;
    uint64_t looked_claims = 0;
    std::vector<VxConnector*> expired;
    char discard[1024];
    int64_t scanned = now_seconds();
    uint64_t seen = 0;
    int64_t since = 0;
    uint64_t claims = 0;
    int64_t claims_since = 0;
    while (!m_shutdown) {
        m_poolSlow.store(true);
        bool deferred;
        {
            std::lock_guard<std::mutex> lock(m_pool->mutex);
            deferred = m_pool->deferred;
        }
        bool busy = deferred || m_persistentCount.load() > 0;
        uint64_t taken = m_claims.load(std::memory_order_relaxed);
        int64_t now_look = now_ms();
        if (busy || taken != looked_claims) {
            looked_claims = taken;
            looking_until = now_look + kLingerMs;
        }
        busy = busy || now_look < looking_until;
        if (busy) {
            m_poolSlow.store(false);
        }
        pollfd wake{m_wakeup[1], POLLIN, 0};
        int ready = poll(&wake, 1, busy ? kLookMs : timeout_ms);
        m_poolSlow.store(false);
        if (m_shutdown) {
            break;
        }
        if (ready > 0) {
            while (::recv(m_wakeup[1], discard, sizeof discard, 0) > 0) {
            }
        }
        wake_stalled(&seen, &since);
        wake_watch_stalled(&claims, &claims_since);
        int64_t now = now_seconds();
        if (now == scanned) {
            continue;
        }
        scanned = now;
        expired.clear();
        {
            std::lock_guard<std::mutex> lock(m_persistentMutex);
            reclaim_taken();
            for (vx_persistent_entry* e = m_persistentList; e != nullptr;) {
                vx_persistent_entry* next = e->next;
                // Taken while idle only, and only if nobody took it since its idle time was
                // read (the takes count): a worker that hears it meanwhile loses.
                uint64_t idle = e->state.load(std::memory_order_acquire);
                if ((idle & kPhase) == kIdle &&
                    e->queued.load(std::memory_order_relaxed) <
                        now - e->timeout.load(std::memory_order_relaxed) &&
                    e->state.compare_exchange_strong(
                        idle, state_of(generation_of(idle) + 1, 0, kFree),
                        std::memory_order_acquire)) {
                    expired.push_back(e->connector);
                    m_persistentCount.fetch_sub(1, std::memory_order_relaxed);
                    unlink_persistent_entry(e);
                    free_persistent_entry(e);
                }
                e = next;
            }
        }
        for (VxConnector* c : expired) {
            // Out of the set first: a drained socket stays open after its connector. An
            // event already taken for it finds its slot's generation changed.
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(c->getFD()), nullptr);
            c->setWatchSet(-1);
            delete c;
        }
    }
}
