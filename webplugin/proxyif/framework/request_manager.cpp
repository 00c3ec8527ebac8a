#include "webplugin/proxyif/framework/request_manager.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/gtw_thread.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

namespace {

constexpr int kIdleLooks = 4;  // yields with a look in between before the last roamer stops

constexpr long kSentinelNs = 1000000;  // how often a parked thread looks for waiting questions

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout = nullptr) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int process_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = sched_getaffinity(getpid(), sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return cores > 0 ? cores : 1;
}

constexpr uint32_t kProxyIfSub = 8;
constexpr int kErrorLimit = 100;

struct WorkerArg {
    GTWProxyIFRequestManager* manager;
    int index;
};

// The four class memory managers of the server's side.
void init_class_allocators() {
    GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
    GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100);
    GTWSvrWorkerBuffer::initializeMemMgr(6, 0x35F02F83u, 100);
    GTWErrorMessage::initializeMemMgr(6, 0x35F02F84u, 100);
}
void shutdown_class_allocators() {
    GTWErrorMessage::shutdownMemMgr();
    GTWSvrWorkerBuffer::shutdownMemMgr();
    GTWSharedMemIterator::shutdownMemMgr();
    GTWSharedMemAllocator::shutdownMemMgr();
}

}  // namespace

// ---- Error answer --------------------------------------------------------------------------

uint32_t GTWErrorMessage::unmarshal(GTWSharedMemIterator& iterator, void*) {
    if (!iterator.hasMoreElements())
        return GTW_S_IF_UNMARSHAL;
    int32_t length = 0;
    void* payload = nullptr;
    if (uint32_t st = iterator.getNextElement(&length, &payload))
        return st;
    if (length < 4)
        return GTW_S_IF_UNMARSHAL;
    memcpy(&m_status, payload, 4);
    return GTW_S_OK;
}

uint32_t GTWErrorMessage::marshal(GTWSharedMemAllocator& allocator) {
    void* payload = nullptr;
    if (uint32_t st = allocator.allocate(4, &payload))
        return st;
    memcpy(payload, &m_status, 4);
    return GTW_S_OK;
}

// ---- Pool cleaner --------------------------------------------------------------------------

GTWPoolCleaner::~GTWPoolCleaner() {
    if (m_started)
        stop();
}

uint32_t GTWPoolCleaner::initialize(GTWSvrWorkerPool* pool, long long interval,
                                    long long maximumAge) {
    if (m_started)
        return GTW_S_IF_ALREADY_INIT;
    m_interval = interval;
    m_maximumAge = maximumAge;
    m_pool = pool;
    if (pool == nullptr)
        return GTW_S_IF_BAD_PARAM;
    if (gtwthread_create(&m_thread, nullptr, run, this) != 0)
        return GTW_S_THREAD_INIT;
    m_started = true;
    return GTW_S_OK;
}

void* GTWPoolCleaner::run(void* self) {
    auto* c = static_cast<GTWPoolCleaner*>(self);
    for (;;) {
        gtwthread_sleep_np(static_cast<int>(c->m_interval > 0 ? c->m_interval : 1));
        GTW_PROXYIF_TRACE("GTWPoolCleaner --> checking pool...\n");
        _pthread_testcancel();
        // A clean pass holds the pool lock: it runs to its end before a cancellation acts.
        int old = 0;
        _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        uint32_t st = c->m_pool->clean(c->m_maximumAge);
        _pthread_setcancelstate(old, nullptr);
        if (st != 0)
            break;
    }
    return nullptr;
}

uint32_t GTWPoolCleaner::stop() {
    if (!m_started)
        return GTW_S_IF_NOT_INIT;
    _pthread_cancel(m_thread);
    _pthread_join(m_thread, nullptr);
    m_started = false;
    return GTW_S_OK;
}

// ---- Request manager -----------------------------------------------------------------------

GTWProxyIFRequestManager::GTWProxyIFRequestManager() : m_clock(5) {}

GTWProxyIFRequestManager::~GTWProxyIFRequestManager() {
    shutdown();
}

void GTWProxyIFRequestManager::setSecurityDescriptor(void* descriptor) {
    m_securityDescriptor = descriptor;
    m_semSetMgr.setSecurityDescriptor(descriptor);
}

uint32_t GTWProxyIFRequestManager::initialize(char* name, int workers, int bufferSize,
                                              long long cleanerInterval,
                                              long long cleanerMaximumAge) {
    if (m_initialized.load())
        return GTW_S_IF_ALREADY_INIT;
    GTWProxyIFLog::create(nullptr);
    if (m_statsMgrRef == nullptr) {
        init_class_allocators();
        m_statsMgrRef = GTWStatsMgr::instance();
    }
    GTW_ASSERT(m_statsMgrRef != NULL);
    if (workers < 1 || workers > GTW_MAX_WORKERS || bufferSize < 64 || name == nullptr)
        return GTW_S_IF_BAD_PARAM;
    m_numWorkers = workers;
    m_statsMgrRef->threads().setTotalThreads(workers);
    uint32_t st = m_semSetMgr.initialize(name, GTW_CHANNEL_SEM_SETS, false);
    if (st == GTW_S_IPC_EXISTS)
        st = m_semSetMgr.initialize(name, GTW_CHANNEL_SEM_SETS, true);
    if (st != 0)
        return st;
    delete m_pool;
    m_pool = new (std::nothrow) GTWSvrWorkerPool(&m_semSetMgr);
    if (m_pool == nullptr)
        return GTW_S_NO_MEMORY;
    if ((st = m_pool->initialize(name, workers, bufferSize)) != 0)
        return st;
    m_numWorkers = m_pool->getNumWorkers();
    delete m_cleaner;
    m_cleaner = new (std::nothrow) GTWPoolCleaner;
    if (m_cleaner == nullptr)
        return GTW_S_NO_MEMORY;
    if ((st = m_cleaner->initialize(m_pool, cleanerInterval, cleanerMaximumAge)) != 0)
        return st;
    m_initialized.store(true);
    return GTW_S_OK;
}

uint32_t GTWProxyIFRequestManager::registerMsgHandler(int type,
                                                      GTWProxyIFRequestHandler* handler) {
    if (!m_initialized.load())
        return GTW_S_IF_NOT_INIT;
    if (m_count == m_capacity) {
        auto* grown = new (std::nothrow) HandlerEntry[m_capacity + 10];
        if (grown == nullptr)
            return GTW_S_NO_MEMORY;
        if (m_count > 0)
            memcpy(grown, m_handlers, sizeof(HandlerEntry) * static_cast<size_t>(m_count));
        delete[] m_handlers;
        m_handlers = grown;
        m_capacity += 10;
    }
    m_handlers[m_count++] = {type, handler};
    return GTW_S_OK;
}

uint32_t GTWProxyIFRequestManager::startWorkers() {
    if (!m_initialized.load())
        return GTW_S_IF_NOT_INIT;
    delete[] m_threads;
    delete[] m_threadStarted;
    delete[] m_ended;
    m_threads = new (std::nothrow) pthread_t[m_numWorkers];
    m_threadStarted = new (std::nothrow) bool[m_numWorkers]();
    m_ended = new (std::nothrow) std::atomic<bool>[m_numWorkers]();
    if (m_threads == nullptr || m_threadStarted == nullptr || m_ended == nullptr)
        return GTW_S_NO_MEMORY;
    // The request semaphores as the pool laid them out (the records are the server's own).
    for (int i = 0; i < m_numWorkers; ++i) {
        m_errors[i].store(0);
        const GTWWorkerInfo* R = m_pool->getWorkerInfo(i);
        m_requestSems[i] = {static_cast<int>(R->semId), static_cast<int>(R->reqSemNum),
                            static_cast<int>(R->resSemNum)};
    }
    m_mostRoamers = process_cores();
    uint32_t remembered = GTW_S_OK;
    for (int i = 0; i < m_numWorkers; ++i) {
        auto* arg = new (std::nothrow) WorkerArg{this, i};
        if (arg == nullptr) {
            remembered = GTW_S_NO_MEMORY;
            m_ended[i].store(true);
            m_pool->retireWorker(i, m_clock.time());
            continue;
        }
        if (gtwthread_create(&m_threads[i], nullptr, workerThread, arg) != 0) {
            delete arg;
            for (int j = i; j < m_numWorkers; ++j) {
                m_ended[j].store(true);
                m_pool->retireWorker(j, m_clock.time());
            }
            return GTW_S_THREAD_INIT;
        }
        m_threadStarted[i] = true;
    }
    return remembered;
}

GTWProxyIFRequestHandler* GTWProxyIFRequestManager::lookupHandler(int type) {
    for (int i = 0; i < m_count; ++i) {
        if (m_handlers[i].type == type)
            return m_handlers[i].handler;
    }
    return nullptr;
}

uint32_t GTWProxyIFRequestManager::handleRequest(GTWProxyIFRequestHandler* handler,
                                                 GTWSharedMemIterator* iterator,
                                                 GTWProxyIFMessage** answer,
                                                 GTWSharedMemAllocator& allocator) {
    if (handler == nullptr || iterator == nullptr)
        return GTW_S_IF_BAD_PARAM;
    GTWProxyIFMsgFactory* factory = handler->getProxyMsgFactory();
    if (factory == nullptr)
        return GTW_S_IF_NO_FACTORY;
    GTWProxyIFMessage* question = nullptr;
    uint32_t st = factory->createMsg(&question);
    if (st == 0)
        st = question->unmarshal(*iterator, nullptr);
    if (st == 0)
        st = handler->handleRequest(*question, answer, allocator);
    gtw_delete_msg(question);
    return st;
}

uint32_t GTWProxyIFRequestManager::sendErrorReply(GTWSvrWorkerBuffer& buffer, uint32_t status,
                                                  GTWSharedMemAllocator& allocator) {
    int index = static_cast<int>(buffer.info()->index);
    GTW_PROXYIF_TRACE("Creating new GTWErrorMessage for error code %d...\n",
                      static_cast<int>(status));
    GTWErrorMessage local(status);
    GTWErrorMessage* message = gtw_class_new<GTWErrorMessage>(status);
    GTWErrorMessage& error = message != nullptr ? *message : local;
    GTW_PROXYIF_TRACE("Worker %d: Marshaling result...\n", index);
    uint32_t st = error.marshal(allocator);
    if (st == 0) {
        GTW_PROXYIF_TRACE("Worker %d: Writing result...\n", index);
        st = buffer.setResult(GTW_MSG_ERROR, allocator);
    }
    if (st == 0) {
        GTW_PROXYIF_TRACE("Worker %d: Signalling result...\n", index);
        st = buffer.postResult();
    }
    if (message != nullptr)
        message->deleteMe();
    return st;
}

void* GTWProxyIFRequestManager::workerThread(void* argument) {
    auto* arg = static_cast<WorkerArg*>(argument);
    GTWProxyIFRequestManager* manager = arg->manager;
    int index = arg->index;
    delete arg;
    // The thread is ended through its interruptible waits, never in the middle of a round.
    _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    manager->serve(index);
    return nullptr;
}

uint32_t GTWProxyIFRequestManager::answer(int index, GTWSvrWorkerBuffer* buffer, uint32_t* post) {
    GTWSvrWorkerPool* pool = m_pool;
    GTWWorkerInfo* R = buffer->info();
    *post = 0;
    // Another thread of this process may have answered the buffer's last question.
    m_semSetMgr.seenPosts(m_requestSems[index].set, m_requestSems[index].answer);
    pool->lockLocal(index);
    gtw_shared_store(&R->use, GTW_USE_PROCESSING);
    pool->unlockLocal(index);
    // Without an allocator object the answer area is still written, through one of this
    // thread's own: the client gets an error answer instead of waiting.
    GTWSharedMemAllocator fallback;
    GTWSharedMemAllocator* allocator = buffer->getResultAllocator();
    bool own = allocator != nullptr;
    if (!own) {
        buffer->initializeResultAllocator(fallback);
        allocator = &fallback;
    }
    int type = 0;
    GTWSharedMemIterator* iterator = nullptr;
    GTWProxyIFMessage* answer = nullptr;
    uint32_t status = own ? buffer->getRequest(&type, &iterator) : GTW_S_NO_MEMORY;
    if (status == 0) {
        GTWProxyIFRequestHandler* handler = lookupHandler(type);
        status = handler == nullptr ? GTW_S_IF_NO_HANDLER
                                    : handleRequest(handler, iterator, &answer, *allocator);
    }
    pool->lockLocal(index);
    int64_t now = m_clock.time();
    if (pool->getState(index) == GTW_WORKER_CLEANED) {
        GTW_PROXYIF_LTRACE(2, "Freeing cleaned worker %d: Cleaned: %d, Freed: %ld", index,
                           static_cast<int>(gtw_shared_load(&R->time)), static_cast<long>(now));
        status = GTW_S_WORKER_RESET;
    }
    // A cleaned exchange whose client has released the buffer already was credited to the
    // pool by that release: the buffer is idle, not waiting for a second credit.
    bool released = status == GTW_S_WORKER_RESET && gtw_shared_load(&R->use) == GTW_USE_IDLE;
    gtw_shared_store(&R->time, released ? 0 : static_cast<uint32_t>(now));
    gtw_shared_store(&R->use, released ? GTW_USE_IDLE : GTW_USE_TAKEN);
    if (released)
        gtw_shared_store(&R->cleaned, 0);
    // A buffer whose own thread ended stays out of service (a roamer may answer its last).
    if (!m_ended[index].load())
        pool->setState(index, GTW_WORKER_FREE);
    pool->unlockLocal(index);
    if (status == 0 && answer != nullptr) {
        status = answer->marshal(*allocator);
        if (status == 0)
            status = buffer->setResult(answer->getType(), *allocator);
        if (status == 0)
            *post = buffer->postResult();
    } else if (status == 0) {
        status = GTW_S_IF_BAD_PARAM;  // a handler that answered nothing
    }
    gtw_delete_msg(answer);
    if (iterator != nullptr)
        iterator->deleteMe();
    if (status != 0 && status != GTW_S_IPC_REMOVED && status != GTW_S_WORKER_RESET) {
        allocator->reset();
        sendErrorReply(*buffer, status, *allocator);
    }
    if (own)
        allocator->deleteMe();
    return status;
}

// ---- Roaming -------------------------------------------------------------------------------
//
// Each worker thread waits on its own buffer's request semaphore. Under load most of them
// would give their processor up once per question (a yield or a sleep) while the thread that
// just answered goes to wait as well. Instead, a thread that has answered while others answer
// too looks at every worker's request semaphore (a load each) and answers the questions it
// finds, one after another, without a switch: it roams. A roamer that finds nothing while
// others roam parks: it sleeps on a word of this process, so that a client's post to its
// buffer is only a count in shared memory (no waiter to wake), and the roamers answer that
// buffer. The unit of the request semaphore stays the question's claim: whoever takes it
// answers, and units never go lost, so a question posted while roles change is found by the
// next look. The last roamer to stop wakes every parked thread back to its own wait; a roamer
// that sees questions piling up wakes one parked thread to help, up to a roamer per core; one
// parked thread, the sentinel, looks every millisecond, for roamers held up in slow handlers.
// A buffer whose last round failed is left to its own thread (it counts failures in a row),
// and one whose thread ended to nobody.

int GTWProxyIFRequestManager::findQuestion(int start, int* waiting) {
    const int n = m_numWorkers;
    int found = -1;
    *waiting = 0;
    // Each look is a load of a line the clients write: the walk ends at a second question
    // (enough to know that questions pile up).
    for (int i = 0; i < n && *waiting < 2; ++i) {
        int j = start + i;
        if (j >= n)
            j -= n;
        if (m_ended[j].load(std::memory_order_relaxed) ||
            m_errors[j].load(std::memory_order_relaxed) != 0)
            continue;
        if (m_semSetMgr.value(m_requestSems[j].set, m_requestSems[j].number) > 0) {
            ++*waiting;
            if (found < 0)
                found = j;
        }
    }
    return found;
}

void GTWProxyIFRequestManager::stopRoaming() {
    // The last roamer raises the word whether or not it saw a parked thread: one that parks
    // meanwhile read the word before and does not sleep.
    if (m_roamers.active.fetch_sub(1) == 1)
        releaseParked();
}

void GTWProxyIFRequestManager::releaseParked() {
    m_parking.wake.fetch_add(1);
    if (m_parking.parked.load() > 0)
        futex(&m_parking.wake, FUTEX_WAKE_PRIVATE, INT32_MAX);
}

bool GTWProxyIFRequestManager::park(int own) {
    const uint32_t word = m_parking.wake.load();
    m_parking.parked.fetch_add(1);
    if (m_roamers.active.fetch_sub(1) == 1) {
        // The others stopped meanwhile: this one was the last.
        m_parking.parked.fetch_sub(1);
        releaseParked();
        return false;
    }
    // Clients that wait for this buffer's answer see its worker away (not worth watching for).
    const GTWWorkerInfo* R = m_pool->getWorkerInfo(own);
    const int semId = static_cast<int>(R->semId), reqSem = static_cast<int>(R->reqSemNum);
    GTWStatsThreads& stats = m_statsMgrRef->threads();
    stats.deactivate();
    m_semSetMgr.markAway(semId, reqSem, true);
    // One parked thread, the sentinel, looks every kSentinelNs: roamers that are all held up
    // in slow handlers leave no question waiting longer than that.
    bool sentinel = false, found = false;
    while (m_parking.wake.load() == word && m_initialized.load() && !m_parking.helpWanted.load()) {
        if (!sentinel)
            sentinel = !m_parking.sentinel.exchange(true);
        if (!sentinel) {
            futex(&m_parking.wake, FUTEX_WAIT_PRIVATE, word);
            continue;
        }
        timespec step{0, kSentinelNs};
        if (futex(&m_parking.wake, FUTEX_WAIT_PRIVATE, word, &step) != 0 && errno == ETIMEDOUT) {
            int waiting = 0;
            if (findQuestion(own, &waiting) >= 0) {
                found = true;
                break;
            }
        }
    }
    if (sentinel) {
        // Another parked thread takes the look over.
        m_parking.sentinel.store(false);
        if (m_parking.parked.load() > 1)
            futex(&m_parking.wake, FUTEX_WAKE_PRIVATE, 1);
    }
    m_semSetMgr.markAway(semId, reqSem, false);
    stats.activate();
    m_parking.parked.fetch_sub(1);
    if (!m_initialized.load() || (!found && m_parking.wake.load() != word))
        return false;
    // Woken to help, or a question found: roaming again.
    m_roamers.active.fetch_add(1);
    if (!found)
        m_parking.helpWanted.store(false);
    return true;
}

void GTWProxyIFRequestManager::roam(int own, GTWSvrWorkerBuffer** buffers) {
    // A thread that answered alone, with nobody parked, has every other buffer's own thread
    // waiting: questions come one at a time, and it waits on its own at once.
    if (m_roamers.active.load(std::memory_order_relaxed) == 1 &&
        m_parking.parked.load(std::memory_order_relaxed) == 0) {
        stopRoaming();
        return;
    }
    int next = own + 1 < m_numWorkers ? own + 1 : 0;
    int idle = 0;
    while (m_initialized.load(std::memory_order_relaxed)) {
        int waiting = 0;
        const int j = findQuestion(next, &waiting);
        if (j < 0) {
            if (m_roamers.active.load(std::memory_order_relaxed) > 1) {
                if (!park(own))
                    return;
                idle = 0;
                continue;
            }
            // With nobody parked every buffer has its own thread waiting: this one waits on
            // its own at once. Else it looks again a few times before it wakes them all.
            if (m_parking.parked.load(std::memory_order_relaxed) == 0 || ++idle > kIdleLooks)
                break;
            sched_yield();
            continue;
        }
        idle = 0;
        if (waiting > 1 && m_parking.parked.load(std::memory_order_relaxed) > 0 &&
            m_roamers.active.load(std::memory_order_relaxed) < m_mostRoamers &&
            !m_parking.helpWanted.exchange(true))
            futex(&m_parking.wake, FUTEX_WAKE_PRIVATE, 1);
        if (m_semSetMgr.tryWait(m_requestSems[j].set, m_requestSems[j].number) != 0)
            continue;  // another thread took it first
        next = j + 1 < m_numWorkers ? j + 1 : 0;
        GTWSvrWorkerBuffer*& buffer = buffers[j];
        if (buffer == nullptr)
            buffer = m_pool->getWorkerBuffer(j);
        uint32_t post = 0;
        if (buffer != nullptr) {
            if (answer(j, buffer, &post) != 0 || post != 0) {
                // The buffer's own thread takes it from here (it counts the failures in a
                // row): a parked one is sent back to its own wait.
                m_errors[j].fetch_add(1);
                releaseParked();
            }
        } else {
            // No object to answer through: the unit goes back to the buffer's own thread.
            m_semSetMgr.post(m_requestSems[j].set, m_requestSems[j].number, 1);
            break;
        }
        GTWTrace::setThreadIP(nullptr);
    }
    stopRoaming();
}

void GTWProxyIFRequestManager::serve(int index) {
    GTWSvrWorkerPool* pool = m_pool;
    GTWStatsThreads& stats = m_statsMgrRef->threads();
    GTWSvrWorkerBuffer* buffer = pool->getWorkerBuffer(index);
    if (buffer == nullptr) {
        m_ended[index].store(true);
        pool->retireWorker(index, m_clock.time());
        return;
    }
    // This thread's objects of the other workers' buffers, for the questions it roams to.
    GTWSvrWorkerBuffer* others[GTW_MAX_WORKERS] = {};
    stats.activate();
    // The buffer's failed rounds in a row (a roamer's failure counts too, see roam()).
    std::atomic<int>& errors = m_errors[index];
    bool recovering = false;
    bool retire = false;
    for (;;) {
        uint32_t post = 0;
        stats.deactivate();
        uint32_t status = buffer->waitRequest();
        stats.activate();
        if (!m_initialized.load())
            break;
        const bool answered = status == 0;
        if (answered) {
            m_roamers.active.fetch_add(1);
            status = answer(index, buffer, &post);
        }
        if (status == 0 && post == 0) {
            if (recovering)
                GTW_MSG_LOG(kProxyIfSub, GTW_SEV_WARNING, GTW_S_WORKER_RECOVERED, index);
            recovering = false;
            errors.store(0);
        } else if (errors.fetch_add(1) + 1 >= kErrorLimit) {
            if (recovering) {
                GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_WORKER_RECOVERY_FAILED, index);
                status = GTW_S_WORKER_ENDED;
            } else {
                GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_WORKER_ERROR_LIMIT, index);
                recovering = true;
                status = GTW_S_IPC_REMOVED;
                errors.store(0);
            }
        }
        GTWTrace::setThreadIP(nullptr);
        bool leave = false;
        if (status == GTW_S_IPC_REMOVED || post == GTW_S_IPC_REMOVED) {
            delete buffer;
            buffer = pool->getWorkerBuffer(index);
            if (buffer == nullptr) {
                retire = true;
                leave = true;
            }
        } else if (status == GTW_S_IPC_INTERRUPTED || status == GTW_S_WORKER_ENDED) {
            retire = m_initialized.load();
            leave = true;
        } else if (status != 0) {
            GTW_PROXYIF_TRACE("Worker %d: Unable to process request --> return code = %d\n", index,
                              static_cast<int>(status));
        }
        if (leave) {
            // Nobody answers this buffer from now on (its questions get the retired reset).
            m_ended[index].store(true);
            if (answered)
                stopRoaming();
            break;
        }
        // After a failure the buffer is left to this thread until it answers well again, so
        // that its failures are counted in a row and the limit ends it as it would alone.
        if (answered && errors.load() == 0)
            roam(index, others);
        else if (answered)
            stopRoaming();
    }
    for (GTWSvrWorkerBuffer* b : others)
        delete b;
    delete buffer;
    stats.deactivate();
    if (retire)
        pool->retireWorker(index, m_clock.time());
}

uint32_t GTWProxyIFRequestManager::shutdown() {
    if (!m_initialized.load())
        return GTW_S_OK;
    m_initialized.store(false);
    if (m_cleaner != nullptr) {
        m_cleaner->stop();
        delete m_cleaner;
        m_cleaner = nullptr;
    }
    if (m_threads != nullptr) {
        // All are told first: each notices within its current wait step, the steps overlap.
        for (int i = 0; i < m_numWorkers; ++i) {
            if (m_threadStarted[i])
                _pthread_cancel(m_threads[i]);
        }
        // Parked threads are not in an interruptible wait: they are woken to see the end.
        releaseParked();
        for (int i = 0; i < m_numWorkers; ++i) {
            if (m_threadStarted[i])
                _pthread_join(m_threads[i], nullptr);
        }
    }
    delete[] m_threads;
    delete[] m_threadStarted;
    delete[] m_ended;
    m_threads = nullptr;
    m_threadStarted = nullptr;
    m_ended = nullptr;
    if (m_pool != nullptr) {
        m_pool->shutdown();
        delete m_pool;
        m_pool = nullptr;
    }
    m_numWorkers = 0;
    for (int i = 0; i < m_count; ++i)
        delete m_handlers[i].handler;
    delete[] m_handlers;
    m_handlers = nullptr;
    m_count = m_capacity = 0;
    shutdown_class_allocators();
    m_statsMgrRef = nullptr;
    return GTW_S_OK;
}
