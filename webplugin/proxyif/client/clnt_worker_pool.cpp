#include "webplugin/proxyif/client/clnt_worker_pool.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/proxy_if_message.h"
#include "webplugin/proxyif/ipc/class_new.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

namespace {

constexpr uint32_t kProxyIfSub = 8;

int64_t system_clock() {
    return static_cast<int64_t>(::time(nullptr));
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* state_name(uint32_t state) {
    switch (state) {
        case GTW_WORKER_TAKEN:
            return "TAKEN";
        case GTW_WORKER_FREE:
            return "FREE";
        case GTW_WORKER_CLEANED:
            return "CLEANED";
        default:
            return "?";
    }
}

}  // namespace

// ---- GTWClntWorkerBuffer -------------------------------------------------------------------

GTWClntWorkerBuffer::GTWClntWorkerBuffer(GTWWinSharedMem* segment, GTWWorkerInfo* info,
                                         GTWWinSemSetManager* sems, GTWClntWorkerPool* pool)
    : GTWWorkerBuffer(segment, info, sems), m_pool(pool) {
    m_questionOffset = gtw_question_offset(info->startOffset);
    m_end = info->startOffset + info->size;
}

uint32_t GTWClntWorkerBuffer::send(GTWProxyIFMessage& question) {
    GTWWorkerBufferHeader* h = header();
    if (h == nullptr || m_questionOffset >= m_end)
        return GTW_S_IF_BAD_BUFFER;
    int semId = static_cast<int>(m_info->semId);
    int resSem = static_cast<int>(m_info->resSemNum);
    // An answer that came after its client had given up must not reach this question.
    while (m_semSetMgr->tryWait(semId, resSem) == GTW_S_OK)
        GTW_PROXYIF_LTRACE(2, "Took a late answer off worker %d\n", static_cast<int>(m_info->index));
    GTWSharedMemAllocator writer;
    if (writer.initialize(m_segment, static_cast<int32_t>(m_questionOffset),
                          static_cast<int32_t>(m_end - m_questionOffset)) != 0)
        return GTW_S_IF_BAD_BUFFER;
    // A question that the worker buffer cannot hold is the request's size (0x35F02220).
    if (uint32_t st = question.marshal(writer))
        return writer.refusedForRoom() ? GTW_S_IPC_NO_ROOM : st;
    uint32_t length = static_cast<uint32_t>(writer.getLength());
    h->questionOffset = m_questionOffset;
    h->questionType = static_cast<uint32_t>(question.getType());
    h->questionLength = length;
    h->answerType = 0;
    h->answerLength = 0;
    h->answerOffset = m_questionOffset + ((length + 3u) & ~3u);
    GTW_PROXYIF_TRACE("Wrote request --> Start Offset = %d, Length = %d\n, Result Start Offset = %d\n",
                      static_cast<int>(h->questionOffset), static_cast<int>(length),
                      static_cast<int>(h->answerOffset));
    return m_semSetMgr->post(semId, static_cast<int>(m_info->reqSemNum), 1);
}

uint32_t GTWClntWorkerBuffer::receive(int timeout, int* type, GTWSharedMemIterator& answer) {
    const int semId = static_cast<int>(m_info->semId);
    const int resSem = static_cast<int>(m_info->resSemNum);
    const int reqSem = static_cast<int>(m_info->reqSemNum);
    // With a watched server the wait looks at it every kEndLookMs; else it is one wait.
    const bool watched = m_pool->watching();
    const int64_t deadline = watched ? monotonic_ms() + timeout : 0;
    for (int left = timeout;;) {
        const int step = watched ? std::min(left, GTWClntWorkerPool::kEndLookMs) : left;
        // The worker that took the question posts the answer: the wait watches while it runs.
        uint32_t st = m_semSetMgr->wait(semId, resSem, 1, step, reqSem);
        if (st == 0)
            break;
        if ((st == GTW_S_IPC_TIMEOUT || st == GTW_S_IPC_REMOVED) && watched &&
            m_pool->serverEnded()) {
            if ((st = settle()) != 0)
                return st;
            break;
        }
        if (st != GTW_S_IPC_TIMEOUT || !watched ||
            (left = static_cast<int>(deadline - monotonic_ms())) <= 0)
            return st;
    }
    if (gtw_shared_load(&m_info->cleaned))
        return GTW_S_WORKER_RESET;
    GTWWorkerBufferHeader* h = header();
    if (h == nullptr || gtw_shared_load(&h->owner) != gtw_shared_load(&m_info->index))
        return GTW_S_IF_BAD_BUFFER;
    uint32_t offset = gtw_shared_load(&h->answerOffset);
    uint32_t length = gtw_shared_load(&h->answerLength);
    // The answer must lie in this worker's buffer, after its header.
    if (offset < m_questionOffset || offset > m_end || length > m_end - offset || offset % 4 != 0)
        return GTW_S_IF_BAD_BUFFER;
    *type = static_cast<int>(gtw_shared_load(&h->answerType));
    return answer.initialize(m_segment, static_cast<int32_t>(offset), static_cast<int32_t>(length));
}

uint32_t GTWClntWorkerBuffer::settle() {
    const int semId = static_cast<int>(m_info->semId);
    // An answer posted before the end is read as any other: while the set is current no new
    // server has reset the workers, so no other client can have this buffer.
    if (m_semSetMgr->wait(semId, static_cast<int>(m_info->resSemNum), 1, 0) == GTW_S_OK)
        return GTW_S_OK;
    // The question's unit is still there: no thread of that server took it.
    if (m_semSetMgr->withdraw(semId, static_cast<int>(m_info->reqSemNum)) == GTW_S_OK) {
        GTW_PROXYIF_LTRACE(2, "Worker %d: the server ended before it took the question\n",
                           static_cast<int>(m_info->index));
        return GTW_S_IPC_REMOVED;
    }
    GTW_PROXYIF_LTRACE(2, "Worker %d: the server ended while it held the question\n",
                       static_cast<int>(m_info->index));
    return GTW_S_IPC_ABANDONED;
}

// ---- GTWClntWorkerPool ---------------------------------------------------------------------

GTWClntWorkerPool::GTWClntWorkerPool(GTWWinSemSetManager* semSetManager)
    : GTWWorkerPool(semSetManager), m_clock(system_clock) {}

GTWClntWorkerPool::~GTWClntWorkerPool() {
    detach();
}

uint32_t GTWClntWorkerPool::initialize(const char* id, uid_t serverUser, int waitTimeout) {
    for (ThreadCount& c : m_threads)
        c.threads.store(0);
    m_reattaching.store(false);
    m_serverUser = serverUser;
    m_waitTimeout = waitTimeout > 0 ? waitTimeout : 60;
    if (!m_syncMade) {
        if (pthread_mutex_init(&m_mutex, nullptr) != 0)
            return GTW_S_THREAD_INIT;
        if (pthread_cond_init(&m_cond, nullptr) != 0) {
            pthread_mutex_destroy(&m_mutex);
            return GTW_S_THREAD_INIT;
        }
        m_syncMade = true;
    }
    m_gone.store(false);
    m_goneAtMs.store(0);
    uint32_t st = configure(id, 1, 0);
    if (st == 0)
        st = watchServer();
    if (st == 0)
        st = openPoolSemaphores();
    if (st == 0)
        st = setupManagerSegment(false, false, nullptr);
    if (st == 0)
        st = setupWorkerSemaphores(false, false);
    if (st == 0)
        st = setupWorkerSegment(false, false, nullptr);
    if (st == 0)
        st = checkTrusted();
    if (st == 0)
        st = checkWatchedServer();
    if (st != 0)
        return st;
    makeBuffers();
    if (lockPool() == 0) {
        logPool();
        unlock();
    }
    return GTW_S_OK;
}

uint32_t GTWClntWorkerPool::openPoolSemaphores() {
    uint32_t st = setupPoolSemaphores(false, false);
    if (st == 0 && m_lock == nullptr)
        st = GTW_S_IPC_REMOVED;  // the set is there but its lock is gone: a server going away
    return st;
}

uint32_t GTWClntWorkerPool::checkTrusted() {
    uint32_t st = GTWWinIPCHelper::checkTrusted(m_lock, m_serverUser, m_lockName.getData());
    if (st == 0)
        st = GTWWinIPCHelper::checkTrusted(m_managerSeg->getHandle(), m_serverUser,
                                           m_managerSeg->getName());
    if (st == 0)
        st = GTWWinIPCHelper::checkTrusted(m_workerSeg->getHandle(), m_serverUser,
                                           m_workerSeg->getName());
    if (st == 0)
        st = m_semSetMgr->checkTrusted(m_poolSetId, m_serverUser);
    if (st == 0)
        st = m_semSetMgr->checkTrusted(m_workerSetId, m_serverUser);
    if (st == GTW_S_IPC_INCOMPATIBLE)
        GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_IPC_INCOMPATIBLE);
    return st;
}

uint32_t GTWClntWorkerPool::watchServer() {
    if (m_watch.open(m_name.getData(), m_serverUser) == GTWServerWatch::notServing) {
        GTW_PROXYIF_LTRACE(2, "No authorization server serves %s\n", m_name.getData());
        return GTW_S_IPC_NO_SEGMENT;
    }
    return GTW_S_OK;
}

uint32_t GTWClntWorkerPool::checkWatchedServer() {
    // Objects opened while another server took the channel over may be either's.
    if (m_watch.watching() && !m_watch.unchanged(m_name.getData())) {
        m_watch.close();
        return GTW_S_IPC_REMOVED;
    }
    return GTW_S_OK;
}

bool GTWClntWorkerPool::serverEnded() {
    if (m_gone.load(std::memory_order_acquire))
        return true;
    if (!m_watch.ended())
        return false;
    int64_t none = 0;
    if (m_goneAtMs.compare_exchange_strong(none, monotonic_ms()))
        GTW_PROXYIF_LTRACE(2, "The authorization server of %s has ended\n", m_name.getData());
    m_gone.store(true, std::memory_order_release);
    return true;
}

bool GTWClntWorkerPool::awaitServing() {
    const int64_t until = m_goneAtMs.load() + kRestartWaitMs;
    for (;;) {
        unsigned long long word = 0;
        // A serving owner lives: it is not the one that ended.
        if (gtw_server_serving(m_name.getData(), m_serverUser, &word) == GTWServerWatch::serving)
            return true;
        const int64_t left = until - monotonic_ms();
        if (left <= 0)
            return false;
        usleep(static_cast<useconds_t>(std::min<int64_t>(left, 20) * 1000));
    }
}

uint32_t GTWClntWorkerPool::lockPool() {
    uint32_t st = lock();
    if (st == GTW_S_IPC_ABANDONED) {
        GTW_PROXYIF_TRACE("*** Pool lock abandoned ***\n");
        st = GTW_S_OK;
    }
    return st;
}

void GTWClntWorkerPool::logPool() {
    if (m_info == nullptr || !GTWProxyIFLog::enabled(7))
        return;
    GTW_PROXYIF_TRACE("Pool Manager info...\n");
    GTW_PROXYIF_TRACE("Ref = %p\n", static_cast<void*>(m_info));
    GTW_PROXYIF_TRACE("Version %d%d\n", static_cast<int>(m_info->versionMajor),
                      static_cast<int>(m_info->versionMinor));
    GTW_PROXYIF_TRACE("Server Name %.60s\n", m_info->serverName);
    GTW_PROXYIF_TRACE("numWorkers = %d\n", m_numWorkers);
    GTW_PROXYIF_TRACE("semId = %d\n", static_cast<int>(m_info->semSetId));
    GTW_PROXYIF_TRACE("lockNum = %d\n", static_cast<int>(m_info->lockNum));
    GTW_PROXYIF_TRACE("semNum = %d\n", static_cast<int>(m_info->semNum));
    GTW_PROXYIF_TRACE("State List Ref = %p\n", static_cast<void*>(m_stateList));
    GTW_PROXYIF_TRACE("State List -->");
    for (int i = 0; i < m_numWorkers; ++i)
        GTW_PROXYIF_TRACE("%s", state_name(getState(i)));
    GTW_PROXYIF_TRACE(" <-- End of State List\n");
}

void GTWClntWorkerPool::makeBuffers() {
    m_buffers.clear();
    if (m_workerInfo == nullptr || m_workerSeg == nullptr || m_numWorkers <= 0)
        return;
    m_buffers.reserve(static_cast<size_t>(m_numWorkers));
    for (int i = 0; i < m_numWorkers; ++i)
        m_buffers.emplace_back(m_workerSeg, &m_workerInfo[i], m_semSetMgr, this);
}

namespace {
// The worker the calling thread took last (a hint where a FREE one is).
thread_local int t_lastWorker = 0;

// The calling thread's stripe of the thread counts.
int count_stripe(int stripes) {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned ticket = next.fetch_add(1);
    return static_cast<int>(ticket % static_cast<unsigned>(stripes));
}
}  // namespace

// The counts and the flag are sequentially consistent on both sides: a thread counts itself
// in and then looks at the flag, a re-attacher raises the flag and then looks at the counts,
// so at least one of them sees the other. A thread that counts out while a re-attach is under
// way wakes the re-attacher under the mutex, which the re-attacher holds from its look at the
// counts to its wait, so that it looks again.
void GTWClntWorkerPool::countIn() {
    std::atomic<int>& count = m_threads[count_stripe(kCountStripes)].threads;
    for (;;) {
        count.fetch_add(1);
        if (!m_reattaching.load())
            return;
        countOut();
        pthread_mutex_lock(&m_mutex);
        while (m_reattaching.load())
            pthread_cond_wait(&m_cond, &m_mutex);
        pthread_mutex_unlock(&m_mutex);
    }
}

void GTWClntWorkerPool::countOut() {
    m_threads[count_stripe(kCountStripes)].threads.fetch_sub(1);
    if (m_reattaching.load()) {
        pthread_mutex_lock(&m_mutex);
        pthread_cond_broadcast(&m_cond);
        pthread_mutex_unlock(&m_mutex);
    }
}

int GTWClntWorkerPool::threadsIn() const {
    int n = 0;
    for (const ThreadCount& c : m_threads)
        n += c.threads.load();
    return n;
}

uint32_t GTWClntWorkerPool::acquireWorker(GTWClntWorkerBuffer** buffer) {
    *buffer = nullptr;
    countIn();

    const int64_t deadline = monotonic_ms() + int64_t{m_waitTimeout} * 1000;
    uint32_t st = GTW_S_OK;
    for (int attempts = 0;;) {
        if (m_gone.load(std::memory_order_relaxed)) {
            st = GTW_S_IPC_BAD_ID;  // the server ended: re-attached first
            break;
        }
        if (m_workerInfo == nullptr || m_workerSeg == nullptr ||
            m_buffers.size() != static_cast<size_t>(m_numWorkers)) {
            st = GTW_S_IPC_BAD_ID;  // a failed re-attach left no pool
            break;
        }
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            st = GTW_S_IPC_TIMEOUT;
            break;
        }
        GTW_PROXYIF_TRACE("Waiting on pool semaphore...\n");
        // A removed set (0x35F0220A) is left to the dispatcher's re-attach, which replaces
        // the pool lock only when no other thread can be using it.
        const int step = m_watch.watching() ? std::min<int64_t>(left, kEndLookMs) : left;
        st = m_semSetMgr->wait(m_poolSetId, 0, 1, step);
        if (st == GTW_S_IPC_TIMEOUT) {
            serverEnded();  // looked at again above
            continue;
        }
        if (st != 0)
            break;
        if ((st = lockPool()) != 0) {
            postPool();
            break;
        }
        uint32_t now = static_cast<uint32_t>(m_clock());
        int taken = -1;
        // The look starts at the worker this thread had last: it released it FREE, so the
        // pool lock is mostly held for one look instead of a walk over the taken ones.
        const int first = t_lastWorker < m_numWorkers ? t_lastWorker : 0;
        for (int k = 0; k < m_numWorkers && taken < 0; ++k) {
            const int i = first + k < m_numWorkers ? first + k : first + k - m_numWorkers;
            if (getState(i) != GTW_WORKER_FREE)
                continue;
            GTWWorkerInfo* r = &m_workerInfo[i];
            if (gtw_shared_load(&r->use) != GTW_USE_IDLE) {
                if (static_cast<int64_t>(now) - gtw_shared_load(&r->time) <= GTW_STALE_FREE_SECONDS)
                    continue;
                gtw_shared_store(&r->use, GTW_USE_IDLE);
                gtw_shared_store(&r->cleaned, 0);
                gtw_shared_store(&r->time, 0);
                // A worker this process gave up was credited back then; one that a client
                // lost without releasing it is credited now.
                if (m_abandoned & (uint64_t{1} << i))
                    m_abandoned &= ~(uint64_t{1} << i);
                else
                    postPool();
            }
            taken = i;
        }
        if (taken >= 0) {
            GTWWorkerInfo* r = &m_workerInfo[taken];
            setState(taken, GTW_WORKER_TAKEN);
            gtw_shared_store(&r->use, GTW_USE_TAKEN);
            gtw_shared_store(&r->cleaned, 0);
            gtw_shared_store(&r->time, now);
            unlock();
            if (GTWProxyIFLog::enabled(7)) {
                GTW_PROXYIF_TRACE("Client %d using worker %d\n", static_cast<int>(getpid()), taken);
                gtw_trace_worker_record(r);
            }
            *buffer = &m_buffers[static_cast<size_t>(taken)];
            t_lastWorker = taken;
            return GTW_S_OK;
        }
        postPool();
        unlock();
        if (++attempts == 500) {
            attempts = 0;
            sleep(1);
        }
    }
    countOut();
    return st;
}

void GTWClntWorkerPool::releaseWorker(GTWClntWorkerBuffer* buffer) {
    GTWWorkerInfo* r = buffer->info();
    int index = static_cast<int>(r - m_workerInfo);
    bool locked = lockPool() == 0;
    if (getState(index) == GTW_WORKER_TAKEN) {
        setState(index, GTW_WORKER_FREE);
    } else if (getState(index) == GTW_WORKER_FREE && gtw_shared_load(&r->cleaned)) {
        GTW_PROXYIF_TRACE("Replacing cleaned worker %d: Cleaned: %d, Replaced: %ld", index,
                          static_cast<int>(gtw_shared_load(&r->time)),
                          static_cast<long>(m_clock()));
        gtw_shared_store(&r->cleaned, 0);
    }
    gtw_shared_store(&r->time, 0);
    gtw_shared_store(&r->use, GTW_USE_IDLE);
    if (locked)
        unlock();
    postPool();
    countOut();
}

void GTWClntWorkerPool::abandonWorker(GTWClntWorkerBuffer* buffer) {
    GTWWorkerInfo* r = buffer->info();
    int index = static_cast<int>(r - m_workerInfo);
    GTW_PROXYIF_LTRACE(2, "Giving up worker %d: no answer in time\n", index);
    // The worker stays TAKEN, but its unit of the pool semaphore goes back: the other workers
    // stay reachable, and the worker itself once it is FREE again and reclaimed.
    bool locked = lockPool() == 0;
    m_abandoned |= uint64_t{1} << index;
    if (locked)
        unlock();
    postPool();
    countOut();
}

bool GTWClntWorkerPool::beginReattach() {
    pthread_mutex_lock(&m_mutex);
    bool mine = !m_reattaching.load();
    m_reattaching.store(true);
    pthread_mutex_unlock(&m_mutex);
    return mine;
}

uint32_t GTWClntWorkerPool::reattach() {
    GTW_PROXYIF_LTRACE(2, "Re-attaching to the authorization server's objects\n");
    // Every object is replaced only once no thread is between acquire and release: the pool
    // lock and the segments are freed by their replacement.
    pthread_mutex_lock(&m_mutex);
    while (threadsIn() > 0)
        pthread_cond_wait(&m_cond, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
    uint32_t st = watchServer();
    if (st == 0)
        st = openPoolSemaphores();
    if (st == 0)
        st = setupWorkerSemaphores(false, false);
    if (st == 0)
        st = setupManagerSegment(false, false, nullptr);
    if (st == 0)
        st = setupWorkerSegment(false, false, nullptr);
    if (st == 0)
        st = checkTrusted();
    if (st == 0)
        st = checkWatchedServer();
    if (st == 0) {
        m_gone.store(false);
        m_goneAtMs.store(0);
    }
    m_abandoned = 0;
    if (st != 0) {
        // Nothing of the old pool may be used again: the next request tries anew.
        forgetManagerAddresses();
        m_numWorkers = 0;
    }
    makeBuffers();
    pthread_mutex_lock(&m_mutex);
    m_reattachResult = st;
    m_reattaching.store(false);
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
    return st;
}

uint32_t GTWClntWorkerPool::awaitReattach() {
    pthread_mutex_lock(&m_mutex);
    while (m_reattaching.load())
        pthread_cond_wait(&m_cond, &m_mutex);
    uint32_t st = m_reattachResult;
    pthread_mutex_unlock(&m_mutex);
    return st;
}

uint32_t GTWClntWorkerPool::detach() {
    GTW_PROXYIF_TRACE("Detaching from worker shared memory...\n");
    if (m_workerSeg != nullptr) {
        m_workerSeg->detach();
        delete m_workerSeg;
        m_workerSeg = nullptr;
    }
    if (m_managerSeg != nullptr) {
        m_managerSeg->detach();
        delete m_managerSeg;
        m_managerSeg = nullptr;
    }
    forgetManagerAddresses();
    m_numWorkers = 0;
    m_buffers.clear();
    ko_close(m_lock);
    m_lock = nullptr;
    m_poolSetOpen = false;
    m_watch.close();
    if (m_syncMade) {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mutex);
        m_syncMade = false;
    }
    return GTW_S_OK;
}
