#include "reverseproxy/daemon/http/server/vx_worker.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <ctime>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/server_stats.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "webruntime/webcore/azn_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kThreadFailed = 0x38AD51C2;  // NTXKQ0450E
constexpr uint32_t kNoDescriptors = 0x38CF0152;  // NTXWA0338E
constexpr uint32_t kReduced = 0x38CF0153;        // NTXWA0339W

std::mutex g_workers_mutex;  // guards the process-wide counts below (but the active count)
int g_workers = 0;
std::atomic<int32_t> g_active{0};
int32_t g_total_threads = 0;
int32_t g_committed_fds = 0;
thread_local h_s_t* t_context = nullptr;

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
    vx_wait_times times{};
    times.first_read = f == 0 ? 1 : f;
    times.intra = vx_cfg.server_intra_connection_timeout > 0 ? vx_cfg.server_intra_connection_timeout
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
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr;
    if (m_epoll < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeup[1], &wake) != 0) {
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
        m_pool->work_available.notify_all();
        m_pool->entry_free.notify_all();
    }
}

void VxWorker::shutdown() {
    m_stopped = 1;
    if (m_threads != nullptr) {
        {
            std::lock_guard<std::mutex> lock(m_pool->mutex);
            m_shutdown = 1;
            m_pool->work_available.notify_all();
            m_pool->entry_free.notify_all();
        }
        for (auto& t : m_threads->ids) {
            t.join();
        }
        wake_pool();
        m_poolThread.join();
        std::lock_guard<std::mutex> lock(m_persistentMutex);
        while (m_persistentList != nullptr) {
            vx_persistent_entry* e = m_persistentList;
            m_persistentList = e->next;
            delete e->connector;
            delete e;
        }
        while (m_persistentFree != nullptr) {
            vx_persistent_entry* e = m_persistentFree;
            m_persistentFree = e->next;
            delete e;
        }
        m_persistentCount = 0;
        ::close(m_wakeup[0]);
        ::close(m_wakeup[1]);
        ::close(m_epoll);
        m_wakeup[0] = m_wakeup[1] = -1;
        m_epoll = -1;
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
            bool wake = enqueue_locked(connector, requestCount, handler, has_arrival, arrival);
            lock.unlock();
            if (wake) {
                m_pool->work_available.notify_one();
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
// True when a waiting worker is to be woken: one is, unless enough of them already are for
// what is queued.
bool VxWorker::enqueue_locked(VxConnector* connector, int32_t requestCount,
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
    e->next = nullptr;
    e->prev = m_pool->tail;
    if (m_pool->tail != nullptr) {
        m_pool->tail->next = e;
    } else {
        m_pool->head = e;
    }
    m_pool->tail = e;
    ++m_pool->queued;
    assert(m_pool->queued >= 0 && m_pool->queued <= m_pool->size);
    if (m_pool->idle > m_pool->signaled && m_pool->queued > m_pool->signaled) {
        ++m_pool->signaled;
        return true;
    }
    return false;
}

// Queues the connections whose next request arrived, under one lock; closes those that find
// the list stopped or full.
void VxWorker::queue_kept(const std::vector<vx_persistent_entry*>& taken) {
    arm_arrival_time_t arrival{};
    bool has_arrival = VxArm::getArrivalTime(&arrival);
    int wakes = 0;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_pool->mutex);
        for (; queued < taken.size() && !m_stopped && m_pool->free_list != nullptr; ++queued) {
            translog_event(0);
            vx_persistent_entry* e = taken[queued];
            if (enqueue_locked(e->connector, e->request_count, vx_connection_handler,
                               has_arrival, arrival)) {
                ++wakes;
            }
        }
    }
    for (int i = 0; i < wakes; ++i) {
        m_pool->work_available.notify_one();
    }
    for (size_t i = queued; i < taken.size(); ++i) {
        delete taken[i]->connector;
    }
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

void VxWorker::work() {
    h_s_t context;
    VxArm arm{};
    t_context = &context;
    thread_data_setup_me();
    populate_thread_data();
    vx_queue_entry* served = nullptr;
    for (;;) {
        vx_queue_entry* entry;
        {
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
                ++m_pool->idle;
                m_pool->work_available.wait(lock);
                --m_pool->idle;
                if (m_pool->signaled > 0) {
                    --m_pool->signaled;
                }
            }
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
            --m_pool->queued;
        }
        served = entry;
        while (serve(entry, &context, &arm)) {
        }
    }
    t_context = nullptr;
}

// Serves one request of the entry's connection. True when the connection is kept and its next
// request is already readable: the caller serves it at once with the same entry.
bool VxWorker::serve(vx_queue_entry* entry, h_s_t* context_p, VxArm* arm_p) {
    h_s_t& context = *context_p;
    VxArm& arm = *arm_p;
    arm = VxArm{};
    memset(&context, 0, sizeof context);
    context.arm = &arm;
    VxConnector* connector = entry->connector;
    int physical_type = connector->getPhysicalType();
    vx_stats_timer timer;
    vx_server_timer_start(physical_type, &timer, 0);
    int32_t threads = m_threads->threads;
    int32_t active = m_threads->active.fetch_add(1, std::memory_order_relaxed) + 1;
    g_active.fetch_add(1, std::memory_order_relaxed);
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
            // A next request already waiting is served at once by this thread; otherwise
            // the pool watches the connection.
            pollfd p{static_cast<int>(connector->getFD()), POLLIN, 0};
            if (m_stopped == 0 && poll(&p, 1, 0) > 0) {
                again = true;
                context.connector = nullptr;
            } else if (addPersistentEntry(connector, entry->request_count) == 0) {
                context.connector = nullptr;
            }
        }
    }
    client_ident_cleanup(&context.client_ident);
    if (context.connector != nullptr) {
        delete context.connector;
        context.connector = nullptr;
    }
    if (!again) {
        entry->connector = nullptr;
    }
    halloc_free_all(&context);
    m_threads->active.fetch_sub(1, std::memory_order_relaxed);
    g_active.fetch_sub(1, std::memory_order_relaxed);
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

vx_persistent_entry* VxWorker::new_persistent_entry() {
    if (m_persistentFree != nullptr) {
        vx_persistent_entry* e = m_persistentFree;
        m_persistentFree = e->next;
        return e;
    }
    return new vx_persistent_entry;
}

void VxWorker::free_persistent_entry(vx_persistent_entry* entry) {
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
    --m_persistentCount;
}

int VxWorker::addPersistentEntry(VxConnector* connector, int32_t requestCount) {
    if (m_stopped) {
        return -1;
    }
    int fd = static_cast<int>(connector->getFD());
    std::lock_guard<std::mutex> lock(m_persistentMutex);
    if (m_persistentCount >= vx_cfg.server_max_idle_persistent_connections) {
        return -1;
    }
    vx_persistent_entry* e = new_persistent_entry();
    *e = vx_persistent_entry{connector, requestCount, -1, now_seconds(), m_persistentList,
                             nullptr};
    if (m_persistentList != nullptr) {
        m_persistentList->prev = e;
    }
    m_persistentList = e;
    ++m_persistentCount;
    // Armed for one event, under the persistent mutex: the pool thread takes the entry only
    // once it is complete and cannot expire it before the socket is armed.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = e;
    bool known = connector->getWatchSet() == m_epoll;
    connector->setWatchSet(m_epoll);
    if (epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 &&
        epoll_ctl(m_epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != 0) {
        connector->setWatchSet(-1);
        unlink_persistent_entry(e);
        free_persistent_entry(e);
        return -1;
    }
    return 0;
}

void VxWorker::waitOnConnections() {
    int32_t p = vx_derived.server_persistent_con_timeout;
    int timeout_ms = (p / 2 > 2 ? p / 2 : 2) * 1000;
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    std::vector<vx_persistent_entry*> taken;
    std::vector<vx_persistent_entry*> expired;
    taken.reserve(kEvents);
    char discard[1024];
    int64_t scanned = now_seconds();
    while (!m_shutdown) {
        int ready = epoll_wait(m_epoll, events, kEvents, timeout_ms);
        if (m_shutdown) {
            break;
        }
        taken.clear();
        for (int i = 0; i < ready; ++i) {
            auto* e = static_cast<vx_persistent_entry*>(events[i].data.ptr);
            if (e == nullptr) {
                while (::recv(m_wakeup[1], discard, sizeof discard, 0) > 0) {
                }
            } else {
                taken.push_back(e);
            }
        }
        if (!taken.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_persistentMutex);
                for (vx_persistent_entry* e : taken) {
                    unlink_persistent_entry(e);
                }
            }
            // The sockets stay disarmed in the set until a worker keeps them again.
            queue_kept(taken);
            std::lock_guard<std::mutex> lock(m_persistentMutex);
            for (vx_persistent_entry* e : taken) {
                free_persistent_entry(e);
            }
        }
        // Idle connections past their time-out, looked for at most once a second.
        int64_t now = now_seconds();
        if (now == scanned && ready != 0) {
            continue;
        }
        scanned = now;
        expired.clear();
        {
            std::lock_guard<std::mutex> lock(m_persistentMutex);
            for (vx_persistent_entry* e = m_persistentList; e != nullptr;) {
                vx_persistent_entry* next = e->next;
                if (e->queued < now - e->connector->getFirstTimeout()->tv_sec) {
                    unlink_persistent_entry(e);
                    expired.push_back(e);
                }
                e = next;
            }
        }
        for (vx_persistent_entry* e : expired) {
            // Out of the set first: a drained socket stays open after its connector.
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, static_cast<int>(e->connector->getFD()), nullptr);
            delete e->connector;
        }
        if (!expired.empty()) {
            std::lock_guard<std::mutex> lock(m_persistentMutex);
            for (vx_persistent_entry* e : expired) {
                free_persistent_entry(e);
            }
        }
    }
}
