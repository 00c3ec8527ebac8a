/*
 * Sets up, locks, cleans and tears down a pool of workers whose records, state words and exchange
 * buffers live in shared memory. One named mutex guards the pool, one semaphore counts free
 * workers, and each worker has a request and a response semaphore. The server calls initialize()
 * first, which creates these objects or takes over ones left behind; a worker then waits for a
 * request, prepares its answer area, reads the question, stores the result and posts it. Stale
 * exchanges are given up by clean(), dead threads' slots by retireWorker(), and shutdown() removes
 * the objects with the lock last.
 */
#include "webplugin/proxyif/framework/worker_pool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

namespace {

constexpr uint32_t kProxyIfSub = 8;

// Used for shared words that another process may change at the same moment. Taking a reference
// lets callers name a record field directly.
uint32_t load(const uint32_t& word) {
    return gtw_shared_load(&word);
}
void store(uint32_t& word, uint32_t value) {
    gtw_shared_store(&word, value);
}

// The kernel's id of the calling thread, asked once per thread (the pool lock records it at
// every take).
uint32_t thread_id() {
    thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

// The text is the same for every code; the number logged beside it is what tells failures apart.
const char* status_text(uint32_t) {
    return "IPC error";
}

}  // namespace

// ---- GTWWorkerPool -------------------------------------------------------------------------

GTWWorkerPool::GTWWorkerPool(GTWWinSemSetManager* semSetManager) : m_semSetMgr(semSetManager) {}

// Detaches without destroying: the named objects stay for other processes, and removing them is
// left to shutdown(). A failed detach is logged and the object is deleted all the same.
GTWWorkerPool::~GTWWorkerPool() {
    if (m_workerSeg != nullptr) {
        uint32_t st = m_workerSeg->detach();
        if (st != 0)
            GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_POOL_DETACH_WORKER, status_text(st), st);
        delete m_workerSeg;
    }
    if (m_managerSeg != nullptr) {
        uint32_t st = m_managerSeg->detach();
        if (st != 0)
            GTW_MSG_LOG(kProxyIfSub, GTW_SEV_ERROR, GTW_S_POOL_DETACH_MGR, status_text(st), st);
        delete m_managerSeg;
    }
    ko_close(m_lock);
}

// Checks the arguments and works out both segment sizes, touching no shared object. The name is
// copied first, so running out of memory leaves the earlier counts and sizes as they were.
uint32_t GTWWorkerPool::configure(const char* name, int workers, int bufferSize) {
    if (name == nullptr || workers < 1 || workers > GTW_MAX_WORKERS || bufferSize < 0)
        return GTW_S_IF_BAD_PARAM;
    if (!m_name.assign(name))
        return GTW_S_NO_MEMORY;
    m_numWorkers = workers;
    m_bufSize = bufferSize;
    m_workerSegSize = gtw_worker_segment_size(workers, bufferSize);
    m_mgrSegSize = gtw_manager_segment_size(workers);
    return GTW_S_OK;
}

// Takes the mutex, then sets a marker in the manager segment. unlock() clears that marker, so
// finding it still at 1 means the last holder went away without unlocking. GTW_S_IPC_ABANDONED is
// then returned with the mutex held, and the caller still has to unlock.
uint32_t GTWWorkerPool::lock() {
    uint32_t st = GTWWinIPCHelper::lock(m_lock);
    if (st != 0)
        return st;
    // Without a mapped manager segment there is nowhere to keep the marker, so the mutex alone
    // does the work. initialize() relies on this, as it locks before it maps the segment.
    if (m_info != nullptr) {
        if (load(m_info->lockHeld) == 1)
            st = GTW_S_IPC_ABANDONED;
        else
            store(m_info->lockHeld, 1);
        // Written in the abandoned case too, so the holder fields name the present holder and not
        // the one that vanished.
        store(m_info->holderProcess, static_cast<uint32_t>(m_pid));
        store(m_info->holderThread, thread_id());
    }
    return st;
}

// Does nothing and reports success unless the pool semaphore set is open, since the mutex is set
// up and removed together with that set.
uint32_t GTWWorkerPool::unlock() {
    if (!m_poolSetOpen)
        return GTW_S_OK;
    // The marker is cleared while the mutex is still held. The other way round, the next holder
    // could read 1 and report an abandoned lock, or have its own marker wiped.
    if (m_info != nullptr)
        store(m_info->lockHeld, 0);
    return GTWWinIPCHelper::unlock(m_lock);
}

// Workers share a fixed number of mutexes: index 0 and index kLocalStripes get the same one. A
// thread holding one worker's mutex must therefore not ask for another's. clean() and
// retireWorker() take the pool lock first and this one second; keep that order to avoid a
// deadlock.
void GTWWorkerPool::lockLocal(int index) {
    pthread_mutex_lock(&m_localLocks[static_cast<unsigned>(index) % kLocalStripes].mutex);
}
void GTWWorkerPool::unlockLocal(int index) {
    pthread_mutex_unlock(&m_localLocks[static_cast<unsigned>(index) % kLocalStripes].mutex);
}

// The result points into the manager segment, so it must not be used once that segment is detached
// or removed. An index outside 0 to m_numWorkers - 1 gives null.
GTWWorkerInfo* GTWWorkerPool::getWorkerInfo(int index) const {
    if (m_workerInfo == nullptr || index < 0 || index >= m_numWorkers)
        return nullptr;
    return &m_workerInfo[index];
}

// Unlike getWorkerInfo(), this does not check the index or the mapping; callers must have done so.
uint32_t GTWWorkerPool::getState(int index) const {
    return load(m_stateList[index]);
}

void GTWWorkerPool::setState(int index, uint32_t state) {
    store(m_stateList[index], state);
}

// Gives back one unit of the free-worker count. Call it after the state has been set to
// GTW_WORKER_FREE, so that whoever takes the unit finds a worker to match it.
uint32_t GTWWorkerPool::postPool() {
    return m_semSetMgr->post(m_poolSetId, 0, 1);
}

// Prepares the pool mutex and the semaphore set as a pair, either creating or opening them.
// m_poolSetOpen is set when the set is ready, and unlock() and removePoolSemaphores() depend on
// it.
uint32_t GTWWorkerPool::setupPoolSemaphores(bool create, bool reuse) {
    uint32_t st = GTWWinIPCHelper::lockName(m_name.getData(), GTW_PROJ_POOL, m_lockName);
    if (st != 0)
        return st;
    ko_close(m_lock);
    m_lock = nullptr;
    if (create) {
        bool existed = false;
        int rc = ko_mutex_create(m_lockName.getData(), false,
                                 static_cast<const ko_security*>(m_semSetMgr->getSecurityDescriptor()),
                                 &existed, &m_lock);
        if (rc != 0)
            return GTWWinIPCHelper::mapError(rc);
        // The semaphore starts full: with 4 workers, four waits pass at once and a fifth blocks
        // until a unit is posted. The maximum keeps the count from rising above the number of
        // workers.
        int initial[1] = {m_numWorkers}, maximum[1] = {m_numWorkers};
        st = m_semSetMgr->createSemSet(m_name.getData(), GTW_PROJ_POOL, 1, initial, maximum,
                                       &m_poolSetId, reuse);
    } else {
        ko_mutex_open(m_lockName.getData(), &m_lock);
        st = m_semSetMgr->attachSemSet(m_name.getData(), GTW_PROJ_POOL, &m_poolSetId, reuse);
    }
    if (st == 0)
        m_poolSetOpen = true;
    return st;
}

uint32_t GTWWorkerPool::setupWorkerSemaphores(bool create, bool reuse) {
    uint32_t st;
    if (create) {
        // Request and response semaphores start at 0, so a wait blocks until the other side posts,
        // and their maximum of 1 means that posts do not pile up.
        int initial[GTW_MAX_SEMS_PER_SET] = {};
        int maximum[GTW_MAX_SEMS_PER_SET];
        for (int& m : maximum)
            m = 1;
        // Each worker needs two semaphores, so 3 workers need 6. The arrays above have
        // GTW_MAX_SEMS_PER_SET entries, and a larger pool would make createSemSet() read past
        // them.
        if (2 * m_numWorkers > GTW_MAX_SEMS_PER_SET)
            return GTW_S_IPC_LIMIT;
        st = m_semSetMgr->createSemSet(m_name.getData(), GTW_PROJ_WORKER_SEMS, 2 * m_numWorkers,
                                       initial, maximum, &m_workerSetId, reuse);
    } else {
        st = m_semSetMgr->attachSemSet(m_name.getData(), GTW_PROJ_WORKER_SEMS, &m_workerSetId,
                                       reuse);
    }
    if (st == 0)
        m_workerSetOpen = true;
    return st;
}

// lock() and unlock() write through m_info whenever it is not null, so these pointers have to be
// cleared when the segment behind them goes.
void GTWWorkerPool::forgetManagerAddresses() {
    m_info = nullptr;
    m_stateList = nullptr;
    m_workerInfo = nullptr;
}

// Maps the manager segment and points m_info, m_stateList and m_workerInfo into it. With again
// set, an existing segment object is used once more; otherwise it is replaced. The created flag
// tells the caller whether the contents are new and still have to be filled in.
uint32_t GTWWorkerPool::setupManagerSegment(bool create, bool again, bool* created) {
    m_pid = getpid();
    bool made = false;
    if (created != nullptr)
        *created = false;
    if (!again || m_managerSeg == nullptr) {
        delete m_managerSeg;
        m_managerSeg = new (std::nothrow) GTWWinSharedMem;
        if (m_managerSeg == nullptr)
            return GTW_S_NO_MEMORY;
        m_managerSeg->setSecurityDescriptor(m_semSetMgr->getSecurityDescriptor());
        // Remembers that the object was made in this call, so that a failure deletes this one but
        // leaves a reused object in place.
        made = true;
    }
    uint32_t st;
    bool fresh = false;
    if (create) {
        st = m_managerSeg->create(m_name.getData(), GTW_PROJ_MANAGER, m_mgrSegSize);
        // A segment that already exists is not an error: it is attached, and fresh stays false so
        // that its recorded worker count is checked below.
        if (st == GTW_S_IPC_EXISTS) {
            GTW_PROXYIF_TRACE("Shm already exists -- attaching...\n");
            st = m_managerSeg->attach(m_name.getData(), GTW_PROJ_MANAGER);
        } else if (st == 0) {
            fresh = true;
        }
    } else {
        st = m_managerSeg->attach(m_name.getData(), GTW_PROJ_MANAGER);
    }
    if (st == 0) {
        auto* base = static_cast<char*>(m_managerSeg->getRef());
        m_info = reinterpret_cast<GTWPoolManagerInfo*>(base);
        m_stateList = reinterpret_cast<uint32_t*>(base + GTW_POOL_INFO_SIZE);
        if (!fresh) {
            int recorded = static_cast<int>(load(m_info->numWorkers));
            // What another process recorded must fit the segment it sits in.
            if (recorded < 1 || recorded > GTW_MAX_WORKERS ||
                gtw_manager_segment_size(recorded) > m_managerSeg->getSize()) {
                st = GTW_S_IPC_INCOMPATIBLE;
            } else {
                // The recorded count replaces the configured one, because the segment was laid out
                // for it.
                m_numWorkers = recorded;
            }
        }
        if (st == 0) {
            // The layout is the info block, one 4-byte state word per worker, then the records.
            // With 3 workers the records start 12 bytes after the info block, so m_numWorkers must
            // be final before this address is computed.
            m_workerInfo =
                reinterpret_cast<GTWWorkerInfo*>(base + GTW_POOL_INFO_SIZE + 4 * m_numWorkers);
            if (created != nullptr)
                *created = fresh;
            return GTW_S_OK;
        }
    }
    if (made) {
        delete m_managerSeg;
        m_managerSeg = nullptr;
    }
    // After a failure no pointer into the segment remains, and a worker count of 0 makes
    // getWorkerInfo() refuse every index and loops over the workers do nothing.
    forgetManagerAddresses();
    m_numWorkers = 0;
    return st;
}

// Works like setupManagerSegment(), but does not look at the size of a segment it attaches to;
// initialize() compares that afterwards.
uint32_t GTWWorkerPool::setupWorkerSegment(bool create, bool again, bool* created) {
    bool made = false;
    if (created != nullptr)
        *created = false;
    if (!again || m_workerSeg == nullptr) {
        delete m_workerSeg;
        m_workerSeg = new (std::nothrow) GTWWinSharedMem;
        if (m_workerSeg == nullptr)
            return GTW_S_NO_MEMORY;
        m_workerSeg->setSecurityDescriptor(m_semSetMgr->getSecurityDescriptor());
        made = true;
    }
    uint32_t st;
    if (create) {
        st = m_workerSeg->create(m_name.getData(), GTW_PROJ_WORKERS, m_workerSegSize);
        if (st == GTW_S_IPC_EXISTS) {
            GTW_PROXYIF_TRACE("Shm already exists -- attaching...\n");
            st = m_workerSeg->attach(m_name.getData(), GTW_PROJ_WORKERS);
        } else if (st == 0 && created != nullptr) {
            *created = true;
        }
    } else {
        st = m_workerSeg->attach(m_name.getData(), GTW_PROJ_WORKERS);
    }
    if (st != 0 && made) {
        delete m_workerSeg;
        m_workerSeg = nullptr;
    }
    return st;
}

// Also handles a set this object never opened: it attaches first, so that initialize() can clear
// away what an earlier run left.
uint32_t GTWWorkerPool::removePoolSemaphores() {
    if (!m_poolSetOpen) {
        if (GTWWinIPCHelper::lockName(m_name.getData(), GTW_PROJ_POOL, m_lockName) == 0 &&
            m_lock == nullptr)
            ko_mutex_open(m_lockName.getData(), &m_lock);
        if (m_semSetMgr->attachSemSet(m_name.getData(), GTW_PROJ_POOL, &m_poolSetId, true) == 0)
            m_poolSetOpen = true;
    }
    uint32_t st = GTW_S_OK;
    if (m_poolSetOpen) {
        // The mutex goes together with the set, so the caller must have released the pool lock
        // before this point.
        ko_close(m_lock);
        m_lock = nullptr;
        ko_unlink(m_lockName.getData());
        st = m_semSetMgr->removeSemSet(m_poolSetId);
        m_poolSetOpen = false;
    }
    return st;
}

uint32_t GTWWorkerPool::removeWorkerSemaphores() {
    if (!m_workerSetOpen) {
        uint32_t st =
            m_semSetMgr->attachSemSet(m_name.getData(), GTW_PROJ_WORKER_SEMS, &m_workerSetId, true);
        // Nothing there to remove counts as success.
        if (st == GTW_S_IPC_NO_SEGMENT)
            return GTW_S_OK;
        if (st == 0)
            m_workerSetOpen = true;
    }
    uint32_t st = GTW_S_OK;
    if (m_workerSetOpen) {
        st = m_semSetMgr->removeSemSet(m_workerSetId);
        m_workerSetOpen = false;
    }
    return st;
}

namespace {
// Attaches first when the caller has no segment object, because destroy() needs one. A segment
// that does not exist counts as removed. After destroy() the object stays in the caller's pointer,
// and the pool's destructor deletes it.
uint32_t remove_segment(GTWWinSharedMem*& segment, const char* name, char project, void* sd) {
    if (segment == nullptr) {
        segment = new (std::nothrow) GTWWinSharedMem;
        if (segment == nullptr)
            return GTW_S_NO_MEMORY;
        segment->setSecurityDescriptor(sd);
        uint32_t st = segment->attach(name, project);
        if (st != 0) {
            delete segment;
            segment = nullptr;
            return st == GTW_S_IPC_NO_SEGMENT ? GTW_S_OK : st;
        }
    }
    return segment->destroy();
}
}  // namespace

uint32_t GTWWorkerPool::removeWorkerSegment() {
    return remove_segment(m_workerSeg, m_name.getData(), GTW_PROJ_WORKERS,
                          m_semSetMgr->getSecurityDescriptor());
}

uint32_t GTWWorkerPool::removeManagerSegment() {
    uint32_t st = remove_segment(m_managerSeg, m_name.getData(), GTW_PROJ_MANAGER,
                                 m_semSetMgr->getSecurityDescriptor());
    // Has to happen before shutdown() calls unlock(), which would otherwise write the marker into
    // a segment that has just been destroyed.
    forgetManagerAddresses();
    return st;
}

// Makes a new buffer object on each call; the record it works on stays in shared memory. Null
// means a bad index, no worker segment or no memory.
GTWSvrWorkerBuffer* GTWWorkerPool::getWorkerBuffer(int index) {
    GTWWorkerInfo* r = getWorkerInfo(index);
    if (r == nullptr || m_workerSeg == nullptr)
        return nullptr;
    auto* buffer = gtw_class_new<GTWSvrWorkerBuffer>(m_workerSeg, r, m_semSetMgr);
    if (buffer == nullptr)
        return nullptr;
    gtw_trace_worker_record(r);
    return buffer;
}

void gtw_trace_worker_record(const GTWWorkerInfo* r) {
    // Every exchange of the plug-in side passes here: one level test when the lines are off.
    if (!GTWProxyIFLog::enabled(7))
        return;
    GTW_PROXYIF_TRACE("Initialized worker buffer with the following attributes\n");
    GTW_PROXYIF_TRACE("shmId = %d\n", static_cast<int>(r->shmId));
    GTW_PROXYIF_TRACE("memSize = %d\n", static_cast<int>(r->size));
    GTW_PROXYIF_TRACE("memStartOffset = %d\n", static_cast<int>(r->startOffset));
    GTW_PROXYIF_TRACE("semId = %d\n", static_cast<int>(r->semId));
    GTW_PROXYIF_TRACE("reqSemNum = %d\n", static_cast<int>(r->reqSemNum));
    GTW_PROXYIF_TRACE("resSemNum = %d\n", static_cast<int>(r->resSemNum));
    GTW_PROXYIF_TRACE("****************");
}

// ---- GTWSvrWorkerPool ----------------------------------------------------------------------

namespace {
// For callers that repair or rebuild the pool anyway: an abandoned lock is still a lock held, so
// it is traced and treated as success. Other errors mean that the lock was not obtained.
uint32_t lock_ignoring_abandon(GTWWorkerPool* pool) {
    uint32_t st = pool->lock();
    if (st == GTW_S_IPC_ABANDONED) {
        GTW_PROXYIF_TRACE("*** Pool lock abandoned ***\n");
        st = GTW_S_OK;
    }
    return st;
}
}  // namespace

// The pool semaphores come first because the mutex is set up with them; everything after that runs
// under the lock. The manager segment comes before the worker objects, since a surviving one
// decides how many workers there are and how large their buffers must be.
uint32_t GTWSvrWorkerPool::initialize(const char* name, int workers, int bufferSize) {
    if (uint32_t st = configure(name, workers, bufferSize))
        return st;
    bool poolRecreated = false, workerRecreated = false;
    uint32_t st = setupPoolSemaphores(true, false);
    // A set left from an earlier run may hold any count, so it is removed and created again
    // instead of being attached.
    if (st == GTW_S_IPC_EXISTS || st == GTW_S_IPC_BAD_ID) {
        GTW_PROXYIF_TRACE("Destroying pool semaphores...\n");
        removePoolSemaphores();
        GTW_PROXYIF_TRACE("Recreating pool semaphores...\n");
        st = setupPoolSemaphores(true, true);
        poolRecreated = true;
    }
    if (st != 0)
        return st;
    if ((st = lock_ignoring_abandon(this)) != 0)
        return st;
    bool mgrCreated = false, workerCreated = false;
    st = setupManagerSegment(true, false, &mgrCreated);
    if (st == 0 && !mgrCreated) {
        int recordedBuf = static_cast<int>(load(m_info->workerBufSize));
        if (m_numWorkers != workers) {
            GTW_PROXYIF_TRACE("Previous shutdown was not clean...\n");
            GTW_PROXYIF_TRACE("Adjusting number of workers to %d\n", m_numWorkers);
        }
        if (recordedBuf != m_bufSize) {
            GTW_PROXYIF_TRACE("Previous shutdown was not clean...\n");
            GTW_PROXYIF_TRACE("Adjusting worker buf size to %d\n", recordedBuf);
            m_bufSize = recordedBuf;
        }
        // The size from configure() was based on the arguments, so it is worked out again from the
        // values found in the segment. A negative result means that those values cannot be used.
        m_workerSegSize = gtw_worker_segment_size(m_numWorkers, m_bufSize);
        if (m_bufSize < 0 || m_workerSegSize < 0)
            st = GTW_S_IPC_INCOMPATIBLE;
    }
    if (st == 0) {
        st = setupWorkerSemaphores(true, false);
        if (st == GTW_S_IPC_EXISTS || st == GTW_S_IPC_BAD_ID) {
            GTW_PROXYIF_TRACE("Destroying worker semaphores...\n");
            removeWorkerSemaphores();
            GTW_PROXYIF_TRACE("Recreating worker semaphores...\n");
            st = setupWorkerSemaphores(true, true);
            workerRecreated = true;
        }
    }
    if (st == 0)
        st = setupWorkerSegment(true, false, &workerCreated);
    // An existing worker segment may have been made for a smaller pool; accepting it would put the
    // last workers' buffers beyond its end.
    if (st == 0 && !workerCreated && m_workerSeg->getSize() < m_workerSegSize)
        st = GTW_S_IPC_INCOMPATIBLE;
    if (st == 0) {
        // Every worker gets an equal slice: with S at 1000, worker 2 owns offsets 2000 to 2999 of
        // the worker segment.
        int S = m_workerSegSize / m_numWorkers;
        if (mgrCreated) {
            m_info->versionMajor = 1;
            m_info->versionMinor = 0;
            memset(m_info->serverName, 0, sizeof m_info->serverName);
            // The field was zeroed first, and a shorter name ends in zeros. A name as long as the
            // field or longer fills it with no terminator, so readers must limit the length
            // themselves.
            memcpy(m_info->serverName, m_name.getData(),
                   std::min<size_t>(sizeof m_info->serverName,
                                    static_cast<size_t>(m_name.getLen())));
            m_info->semSetId = static_cast<uint32_t>(m_poolSetId);
            m_info->lockNum = 0;
            m_info->semNum = 1;
            m_info->numWorkers = static_cast<uint32_t>(m_numWorkers);
            m_info->workerBufSize = static_cast<uint32_t>(m_bufSize);
            GTW_PROXYIF_TRACE("Manager Info\n");
            GTW_PROXYIF_TRACE("version major = %d\n", 1);
            GTW_PROXYIF_TRACE("version minor = %d\n", 0);
            GTW_PROXYIF_TRACE("semSetId = %d\n", m_poolSetId);
            GTW_PROXYIF_TRACE("number of workers = %d\n", m_numWorkers);
            GTW_PROXYIF_TRACE("worker buf size = %d\n", m_bufSize);
            GTW_PROXYIF_TRACE("**************\n");
            for (int i = 0; i < m_numWorkers; ++i) {
                GTWWorkerInfo& r = m_workerInfo[i];
                setState(i, GTW_WORKER_FREE);
                r.index = static_cast<uint32_t>(i);
                store(r.use, GTW_USE_IDLE);
                store(r.cleaned, 0);
                store(r.time, 0);
                r.semId = static_cast<uint32_t>(m_workerSetId);
                // Even numbers are for requests and odd ones for responses: worker 3 waits on
                // semaphore 6 and answers on 7.
                r.reqSemNum = static_cast<uint32_t>(2 * i);
                r.resSemNum = static_cast<uint32_t>(2 * i + 1);
                r.shmId = static_cast<uint32_t>(m_workerSeg->getId());
                r.size = static_cast<uint32_t>(S);
                r.startOffset = static_cast<uint32_t>(i * S);
                GTW_PROXYIF_TRACE("Worker Info Buffer for worker %d\n", i);
                GTW_PROXYIF_TRACE("semId = %d\n", m_workerSetId);
                GTW_PROXYIF_TRACE("reqNum = %d\n", 2 * i);
                GTW_PROXYIF_TRACE("resNum = %d\n", 2 * i + 1);
                GTW_PROXYIF_TRACE("shmId = %d\n", m_workerSeg->getId());
                GTW_PROXYIF_TRACE("shmSize = %d\n", S);
                GTW_PROXYIF_TRACE("shmStartOffset = %d\n", i * S);
                GTW_PROXYIF_TRACE("*****************\n");
            }
        } else if (poolRecreated) {
            // The surviving segment still names the set that was removed, so the new id has to
            // replace it.
            store(m_info->semSetId, static_cast<uint32_t>(m_poolSetId));
        }
        if (workerCreated) {
            for (int i = 0; i < m_numWorkers; ++i) {
                auto* h = reinterpret_cast<GTWWorkerBufferHeader*>(
                    static_cast<char*>(m_workerSeg->getRef()) + m_workerInfo[i].startOffset);
                // A new segment needs a clean header in each slice, and the owner number is what
                // getRequest() later compares with the record's index.
                memset(h, 0, sizeof *h);
                h->owner = static_cast<uint32_t>(i);
            }
        } else if (workerRecreated || !mgrCreated) {
            // The worker segment was already there, so its headers are left alone and the records
            // are reset: no exchange from before carries on, and semId must name the present
            // semaphore set.
            for (int i = 0; i < m_numWorkers; ++i) {
                GTWWorkerInfo& r = m_workerInfo[i];
                setState(i, GTW_WORKER_FREE);
                store(r.use, GTW_USE_IDLE);
                store(r.cleaned, 0);
                store(r.time, 0);
                r.semId = static_cast<uint32_t>(m_workerSetId);
            }
        }
    }
    // Reached on failure as well, so the lock is never kept. An earlier error takes precedence
    // over the status of the unlock.
    uint32_t ust = unlock();
    return st != 0 ? st : ust;
}

// The order matters: worker objects and the manager segment go while the lock is held, then it is
// released, and the pool semaphores go last because the mutex is removed with them. Once the lock
// has been taken, the results of the single removals are not passed on.
uint32_t GTWSvrWorkerPool::shutdown() {
    uint32_t st = lock_ignoring_abandon(this);
    if (st != 0)
        return st;
    removeWorkerSemaphores();
    removeWorkerSegment();
    removeManagerSegment();
    unlock();
    removePoolSemaphores();
    return GTW_S_OK;
}

// Gives up exchanges taken more than maximumAge seconds ago. With a limit of 300 and a worker
// taken at time 1000, the worker is left alone at 1300 and cleaned at 1301. Workers that are not
// taken, or whose use is idle, are skipped.
uint32_t GTWSvrWorkerPool::clean(long long maximumAge) {
    uint32_t st = lock_ignoring_abandon(this);
    if (st != 0)
        return st;
    int64_t now = static_cast<int64_t>(::time(nullptr));
    for (int i = 0; i < m_numWorkers && m_workerInfo != nullptr; ++i) {
        GTWWorkerInfo& r = m_workerInfo[i];
        lockLocal(i);
        uint32_t use = load(r.use);
        if (getState(i) != GTW_WORKER_TAKEN || use == GTW_USE_IDLE ||
            now - static_cast<int64_t>(load(r.time)) <= maximumAge) {
            unlockLocal(i);
            continue;
        }
        GTW_PROXYIF_LTRACE(2, "Cleaning worker %d. Cleaned: %ld, Taken: %d", i,
                           static_cast<long>(now), static_cast<int>(load(r.time)));
        // The worker is still busy with the request, so it cannot go back to the pool yet. It is
        // marked as cleaned and the client waiting on the response semaphore is woken; the marks
        // are written before the post so that the client sees them.
        if (use == GTW_USE_PROCESSING) {
            setState(i, GTW_WORKER_CLEANED);
            store(r.time, static_cast<uint32_t>(now));
            store(r.cleaned, 1);
            m_semSetMgr->post(static_cast<int>(r.semId), static_cast<int>(r.resSemNum), 1);
        } else {
            // No request is being processed, so the slot can be handed out again at once, and its
            // unit goes back to the pool semaphore.
            setState(i, GTW_WORKER_FREE);
            store(r.use, GTW_USE_IDLE);
            postPool();
        }
        unlockLocal(i);
    }
    return unlock();
}

// A worker whose thread has ended must not be handed to clients that would wait on it for
// ever: it leaves the FREE pool (taking one unit of the pool semaphore back when one is there)
// and, when a client holds it, that client is woken as if its exchange had been given up.
void GTWSvrWorkerPool::retireWorker(int index, int64_t now) {
    GTWWorkerInfo* r = getWorkerInfo(index);
    if (r == nullptr)
        return;
    if (lock_ignoring_abandon(this) != 0)
        return;
    lockLocal(index);
    uint32_t state = getState(index);
    if (state == GTW_WORKER_TAKEN) {
        // clean() passes over workers that are not GTW_WORKER_TAKEN, so a retired worker is not
        // put back into the pool by a later pass.
        setState(index, GTW_WORKER_CLEANED);
        store(r->cleaned, 1);
        store(r->use, GTW_USE_PROCESSING);
        store(r->time, static_cast<uint32_t>(now));
        m_semSetMgr->post(static_cast<int>(r->semId), static_cast<int>(r->resSemNum), 1);
    } else if (state == GTW_WORKER_FREE) {
        setState(index, GTW_WORKER_CLEANED);
        store(r->use, GTW_USE_PROCESSING);
        store(r->time, static_cast<uint32_t>(now));
        // Must not block, because the pool lock and the worker's mutex are held here. A client may
        // already have taken the unit, in which case there is none to take back.
        m_semSetMgr->tryWait(m_poolSetId, 0);
    }
    unlockLocal(index);
    unlock();
}

// ---- Buffers -------------------------------------------------------------------------------

GTWWorkerBufferHeader* GTWWorkerBuffer::header() const {
    // The sum is made in 64 bits: a start of 4294967000 plus a size of 1000 would wrap to 704 in
    // 32 bits and pass the test. Both values are read once, so the start that was checked is the
    // one used.
    uint32_t start = m_info->startOffset, size = m_info->size;
    if (m_segment == nullptr || size < sizeof(GTWWorkerBufferHeader) + 3 ||
        static_cast<int64_t>(start) + size > m_segment->getSize())
        return nullptr;
    return reinterpret_cast<GTWWorkerBufferHeader*>(static_cast<char*>(m_segment->getRef()) +
                                                    start);
}

// Blocks until a request is posted on this worker's own semaphore.
uint32_t GTWSvrWorkerBuffer::waitRequest() {
    return m_semSetMgr->wait(static_cast<int>(m_info->semId), static_cast<int>(m_info->reqSemNum),
                             1);
}

uint32_t GTWSvrWorkerBuffer::getRequest(int* type, GTWSharedMemIterator** question) {
    *question = nullptr;
    GTWWorkerBufferHeader* h = header();
    // Besides a wrong owner, this refuses a request whose answer offset was found bad. That flag
    // comes from initializeResultAllocator(), so the answer area has to be prepared before the
    // question is read.
    if (h == nullptr || load(h->owner) != m_info->index || m_badAnswerOffset)
        return GTW_S_IF_BAD_BUFFER;
    uint64_t first = gtw_question_offset(m_info->startOffset);
    uint64_t end = static_cast<uint64_t>(m_info->startOffset) + m_info->size;
    // Offsets count from the start of the segment, not of this buffer. The values are copied out
    // of shared memory before they are checked. With end at 1500, an offset of 1400 allows a
    // length of 100 but not 101; comparing with end - offset avoids a sum that could overflow.
    uint64_t offset = h->questionOffset, length = h->questionLength;
    // The question must lie inside this worker's buffer.
    if (offset < first || offset > end || length > end - offset)
        return GTW_S_IF_BAD_BUFFER;
    *type = static_cast<int>(h->questionType);
    auto* it = gtw_class_new<GTWSharedMemIterator>();
    if (it == nullptr)
        return GTW_S_NO_MEMORY;
    uint32_t st = it->initialize(m_segment, static_cast<int32_t>(offset),
                                 static_cast<int32_t>(length));
    if (st != 0) {
        it->deleteMe();
        return GTW_S_IF_BAD_BUFFER;
    }
    *question = it;
    return GTW_S_OK;
}

// Gives the allocator the space from the header's answer offset to the end of this worker's slice.
// The offset must be a multiple of 4 and not lie before the end of the question: a question at
// 1100 with length 50 ends at 1150, so 1150 is refused and 1152 accepted.
uint32_t GTWSvrWorkerBuffer::initializeResultAllocator(GTWSharedMemAllocator& allocator) {
    GTWWorkerBufferHeader* h = header();
    if (h == nullptr)
        return GTW_S_IF_BAD_BUFFER;
    uint64_t first = gtw_question_offset(m_info->startOffset);
    uint64_t end = static_cast<uint64_t>(m_info->startOffset) + m_info->size;
    uint64_t offset = h->answerOffset;
    m_badAnswerOffset = offset < first || offset > end || (offset & 3u) != 0 ||
                        offset < static_cast<uint64_t>(h->questionOffset) + h->questionLength;
    if (m_badAnswerOffset) {
        // A bad offset does not fail the call: the answer area moves to the start of the question
        // area, so an error can still be sent back. The header is corrected to match, and
        // getRequest() then refuses the question that may be overwritten.
        offset = first;
        h->answerOffset = static_cast<uint32_t>(first);
    }
    // The slice has no room after its header. Past this test end - offset cannot be negative,
    // since offset is either first or already checked against end.
    if (first > end)
        return GTW_S_IF_BAD_BUFFER;
    return allocator.initialize(m_segment, static_cast<int32_t>(offset),
                                static_cast<int32_t>(end - offset));
}

// Null covers both lack of memory and an unusable buffer; a half-prepared allocator is released
// here.
GTWSharedMemAllocator* GTWSvrWorkerBuffer::getResultAllocator() {
    auto* a = gtw_class_new<GTWSharedMemAllocator>();
    if (a == nullptr)
        return nullptr;
    if (initializeResultAllocator(*a) != 0) {
        a->deleteMe();
        return nullptr;
    }
    return a;
}

// The answer itself is already in shared memory through the allocator, so just its type and length
// are recorded. Call this before postResult(), or the client may wake and read old values.
uint32_t GTWSvrWorkerBuffer::setResult(int type, GTWSharedMemAllocator& answer) {
    GTWWorkerBufferHeader* h = header();
    if (h == nullptr)
        return GTW_S_IF_BAD_BUFFER;
    h->answerType = static_cast<uint32_t>(type);
    h->answerLength = static_cast<uint32_t>(answer.getLength());
    return GTW_S_OK;
}

// Wakes the client. clean() and retireWorker() post the same semaphore when they give up an
// exchange, so a wake-up alone does not prove that an answer was written; the record's cleaned
// flag tells the two apart.
uint32_t GTWSvrWorkerBuffer::postResult() {
    return m_semSetMgr->post(static_cast<int>(m_info->semId), static_cast<int>(m_info->resSemNum),
                             1);
}
