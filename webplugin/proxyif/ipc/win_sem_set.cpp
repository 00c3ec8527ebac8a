#include "webplugin/proxyif/ipc/win_sem_set.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/kspthread/kspthread.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/proxy_if_log.h"

// ---- Watching before sleeping --------------------------------------------------------------

namespace {

std::atomic<int64_t> g_spinLimit{20000};
std::atomic<int> g_spinners{0};

// Half of the cores this process may run on, decided once; none on one core. The process's
// cores are its main thread's (the first waiting thread may be one pinned to a single core).
int max_spinners() {
    static const int most = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cores = sched_getaffinity(getpid(), sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return cores / 2;
    }();
    return most;
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void GTWWinSemSetManager::setSpinLimit(int64_t nanoseconds) {
    g_spinLimit.store(std::max<int64_t>(nanoseconds, 0), std::memory_order_relaxed);
}

int64_t GTWWinSemSetManager::spinLimit() {
    return g_spinLimit.load(std::memory_order_relaxed);
}

GTWSemSpinStats GTWWinSemSetManager::spinStats() {
    GTWSemSpinStats total{0, 0};
    auto add = [&total](const GTWWinSemSet* set) {
        for (int i = 0; set != nullptr && set->m_watch != nullptr && i < set->m_count; ++i) {
            total.taken += set->m_watch[i].taken.load(std::memory_order_relaxed);
            total.slept += set->m_watch[i].slept.load(std::memory_order_relaxed);
        }
    };
    // The retired sets change under the registry lock; a set stays mapped until clear().
    const bool locked = m_lock != nullptr && lockRegistry() == GTW_S_OK;
    for (int i = 0; m_sets != nullptr && i < m_numSets; ++i)
        add(m_sets[i].load());
    for (const GTWWinSemSet* s : m_retired)
        add(s);
    if (locked)
        unlockRegistry();
    return total;
}

namespace {

// Until when the process's cores count as busy (in ticks): a yield that gave the processor
// to another thread for a while says so. On busy cores a watch longer than a switch costs
// more than the switch it saves: the core could run the thread the answer waits for. Ticks
// are the time-stamp counter where there is one (a few cycles to read, against a clock call
// per yield), else nanoseconds; the bounds below hold for counters of 1 to 5 GHz closely
// enough.
std::atomic<int64_t> g_busyUntil{0};
constexpr int64_t kBusyYieldTicks = 10000;     // a yield this long ran another thread
constexpr int64_t kBusyForTicks = 40000000;    // how long one such yield counts
constexpr int64_t kBusyWatchNs = 2000;         // the longest watch on busy cores

int64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return static_cast<int64_t>(__builtin_ia32_rdtsc());
#else
    return now_ns();
#endif
}

bool cores_busy() {
    return ticks() < g_busyUntil.load(std::memory_order_relaxed);
}

// Looks for a unit between yields of the processor: on a busy machine the poster (or another
// thread) runs meanwhile, and the unit is often there on return, with no sleep and no wake-up;
// on an idle one each yield returns at once. The waiter counts as away meanwhile.
bool yield_take(sem_t* sem, ko_object* handle) {
    constexpr int kYields = 4;
    // On idle cores a yield returns at once: the waiter stays on its processor.
    const bool away = cores_busy();
    if (away)
        ko_sem_waiter_away(handle, true);
    bool taken = false;
    for (int i = 0; i < kYields && !taken; ++i) {
        const int64_t before = ticks();
        sched_yield();
        const int64_t after = ticks();
        // The busy mark is written again only when it is about to run out.
        if (after - before >= kBusyYieldTicks &&
            g_busyUntil.load(std::memory_order_relaxed) < after + kBusyForTicks / 2)
            g_busyUntil.store(after + kBusyForTicks, std::memory_order_relaxed);
        taken = sem_trywait(sem) == 0;
    }
    if (away)
        ko_sem_waiter_away(handle, false);
    return taken;
}

}  // namespace

bool GTWWinSemSet::spinTake(int number, int timeout, int* spentMs, int partner) {
    *spentMs = 0;
    const int64_t limit = g_spinLimit.load(std::memory_order_relaxed);
    if (m_watch == nullptr || limit <= 0 || max_spinners() < 1)
        return false;
    sem_t* sem = ko_sem_handle(m_handles[number]);
    // The waiter of the partner semaphore answers this one: while it is away from its
    // processor (yielding, asleep) the unit cannot come before it runs again, and a watch
    // only keeps a core from it.
    ko_object* peer = partner >= 0 && partner < m_count ? m_handles[partner] : nullptr;
    // The watch time; below zero: the watch is off and that many waits only yield before
    // they sleep, then one watches again for the shortest time.
    Watch& record = m_watch[number];
    std::atomic<int64_t>& watch = record.time;
    const int64_t shortest = std::max<int64_t>(limit / 16, 1);
    int64_t current = watch.load(std::memory_order_relaxed);
    bool taken = false;
    if (current < 0) {
        watch.store(current + 1, std::memory_order_relaxed);
    } else if (peer != nullptr && cores_busy() && ko_sem_waiters_away(peer) > 0) {
        // Not watched, and nothing learnt about the watch time. (On idle cores an away peer
        // is one asleep, which a post wakes in microseconds: the watch stays adaptive.)
    } else if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= max_spinners()) {
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
    } else {
        const int64_t learnt = std::clamp<int64_t>(current, shortest, limit);
        const int64_t start = now_ns();
        int64_t budget = cores_busy() ? std::min(learnt, kBusyWatchNs) : learnt;
        if (timeout > 0)
            budget = std::min<int64_t>(budget, int64_t{timeout} * 1000000);
        int64_t now = start;
        bool peerLeft = false;
        while (!taken) {
            for (int i = 0; i < 32 && !taken; ++i) {
                int value = 0;
                // A load; the take only when a unit is there.
                if (sem_getvalue(sem, &value) == 0 && value > 0 && sem_trywait(sem) == 0)
                    taken = true;
                else
                    cpu_relax();
            }
            if (taken)
                break;
            now = now_ns();
            if (now - start >= budget)
                break;
            if (peer != nullptr && cores_busy() && ko_sem_waiters_away(peer) > 0) {
                // The peer answered and went on to wait, or was put off its processor.
                taken = sem_trywait(sem) == 0;
                peerLeft = !taken;
                break;
            }
        }
        if (taken)
            now = now_ns();
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
        *spentMs = static_cast<int>((now - start) / 1000000);
        // After a take: twice what it needed, at least the learnt time. After none: half;
        // a watch of the shortest time that takes nothing turns watching off for 16 waits.
        // A watch ended by the peer's leaving teaches nothing.
        if (taken)
            watch.store(std::clamp<int64_t>(std::max<int64_t>(learnt, 2 * (now - start)),
                                            shortest, limit),
                        std::memory_order_relaxed);
        else if (!peerLeft)
            watch.store(budget <= shortest ? -16 : budget / 2, std::memory_order_relaxed);
    }
    if (!taken)
        taken = yield_take(sem, m_handles[number]);
    (taken ? record.taken : record.slept).fetch_add(1, std::memory_order_relaxed);
    return taken;
}

// ---- GTWWinSemSet ---------------------------------------------------------------------------

GTWWinSemSet::GTWWinSemSet(GTWWinSemSetManager* manager, char project, int count,
                           uint32_t generation, GTWSemSetRecord* record)
    : m_manager(manager),
      m_project(project),
      m_handles(new (std::nothrow) GTWIPCHandle[count > 0 ? count : 1]()),
      m_count(m_handles != nullptr ? count : 0),
      m_generation(generation),
      m_record(record),
      m_watch(new (std::nothrow) Watch[count > 0 ? count : 1]) {
    if (m_watch != nullptr) {
        for (int i = 0; i < (count > 0 ? count : 1); ++i) {
            m_watch[i].time.store(g_spinLimit.load(std::memory_order_relaxed) / 4,
                                  std::memory_order_relaxed);
            m_watch[i].taken.store(0, std::memory_order_relaxed);
            m_watch[i].slept.store(0, std::memory_order_relaxed);
        }
    }
}

GTWWinSemSet::~GTWWinSemSet() {
    for (int i = 0; i < m_count; ++i)
        ko_close(m_handles[i]);
    delete[] m_handles;
    delete[] m_watch;
}

bool GTWWinSemSet::current() const {
    return m_record != nullptr && gtw_shared_load(&m_record->generation) == m_generation;
}

uint32_t GTWWinSemSet::getHandle(int number, GTWIPCHandle* handle) {
    if (!current())
        return GTW_S_IPC_REMOVED;
    if (number < 0 || number >= m_count || m_handles[number] == nullptr)
        return GTW_S_IPC_BAD_ID;
    *handle = m_handles[number];
    return GTW_S_OK;
}

uint32_t GTWWinSemSet::wait(int number, int count, int timeout, int partner) {
    if (!current())
        return GTW_S_IPC_REMOVED;
    if (number < 0 || number >= m_count || m_handles[number] == nullptr || count < 0)
        return GTW_S_IPC_BAD_ID;
    sem_t* sem = ko_sem_handle(m_handles[number]);
    uint32_t st = GTW_S_OK;
    int taken = 0;
    while (taken < count) {
        // One unit at a time: watched first when the wait may block, then the sleep for what
        // is left of the time-out.
        // A unit that is there is taken at once: no watch, no clock.
        int spent = 0;
        int rc = 0;
        if (sem_trywait(sem) != 0 &&
            (timeout == 0 || !spinTake(number, timeout, &spent, partner))) {
            ko_sem_waiter_away(m_handles[number], true);
            rc = pthread_interruptable_wait_np(
                &sem, 1, timeout < 0 ? timeout : std::max(timeout - spent, 0), nullptr);
            ko_sem_waiter_away(m_handles[number], false);
        }
        if (rc == 0) {
            ko_sem_acquired(m_handles[number]);
            if (!current()) {
                ko_sem_post(m_handles[number], 1);
                st = GTW_S_IPC_REMOVED;
                break;
            }
            ++taken;
        } else if (rc == KS_PTHREAD_TIMEDOUT) {
            st = timeout == 0 ? GTW_S_IPC_WOULD_BLOCK : GTW_S_IPC_TIMEOUT;
            break;
        } else if (rc == ECANCELED) {
            st = GTW_S_IPC_INTERRUPTED;
            break;
        } else {
            st = GTWWinIPCHelper::mapError(rc);
            break;
        }
    }
    if (st != GTW_S_OK && taken > 0)
        ko_sem_post(m_handles[number], taken);
    return st;
}

uint32_t GTWWinSemSet::tryTake(int number) {
    if (!current())
        return GTW_S_IPC_REMOVED;
    if (number < 0 || number >= m_count || m_handles[number] == nullptr)
        return GTW_S_IPC_BAD_ID;
    if (sem_trywait(ko_sem_handle(m_handles[number])) != 0)
        return errno == EAGAIN ? GTW_S_IPC_WOULD_BLOCK : GTWWinIPCHelper::mapError(errno);
    ko_sem_acquired(m_handles[number]);
    if (!current()) {
        ko_sem_post(m_handles[number], 1);
        return GTW_S_IPC_REMOVED;
    }
    return GTW_S_OK;
}

// ---- GTWWinSemSetManager --------------------------------------------------------------------

GTWWinSemSetManager::~GTWWinSemSetManager() {
    clear();
}

void GTWWinSemSetManager::clear() {
    if (m_sets != nullptr) {
        for (int i = 0; i < m_numSets; ++i)
            delete m_sets[i].load();
        delete[] m_sets;
        m_sets = nullptr;
    }
    for (GTWWinSemSet* s : m_retired)
        delete s;
    m_retired.clear();
    m_numSets = 0;
    m_table = nullptr;
    m_registry.detach();
    ko_close(m_lock);
    m_lock = nullptr;
}

void GTWWinSemSetManager::setSecurityDescriptor(void* descriptor) {
    m_securityDescriptor = descriptor;
    m_registry.setSecurityDescriptor(descriptor);
}

GTWSemSetRecord* GTWWinSemSetManager::record(int index) const {
    return &m_table->records[index];
}

uint32_t GTWWinSemSetManager::lockRegistry() {
    uint32_t st = GTWWinIPCHelper::lock(m_lock);
    return st == GTW_S_IPC_ABANDONED ? GTW_S_OK : st;
}

void GTWWinSemSetManager::unlockRegistry() {
    GTWWinIPCHelper::unlock(m_lock);
}

void GTWWinSemSetManager::install(int setId, GTWWinSemSet* set) {
    GTWWinSemSet* old = m_sets[setId].exchange(set);
    if (old != nullptr)
        m_retired.push_back(old);
}

uint32_t GTWWinSemSetManager::prepare(const char* name, int maximumSets) {
    if (m_sets != nullptr)
        clear();
    if (maximumSets < 1)
        return GTW_S_IF_BAD_PARAM;
    m_sets = new (std::nothrow) std::atomic<GTWWinSemSet*>[maximumSets]();
    if (m_sets == nullptr)
        return GTW_S_NO_MEMORY;
    m_numSets = maximumSets;
    uint32_t st = GTWWinIPCHelper::mgrName(name, 0, m_registryName);
    if (st == 0)
        st = GTWWinIPCHelper::lockName(m_registryName.getData(), 0, m_lockName);
    return st;
}

void GTWWinSemSetManager::reclaim(const char* name) {
    // Sets still in use belong to a server that ended without removing them (a removed set's
    // names went with it). Every set is made anew under a new generation, so nobody opens
    // these names again: they go now, while the processes that hold them keep theirs.
    const int sets = std::min<int>(m_numSets, static_cast<int>(m_table->maximum));
    GTWString semName;
    for (int i = 0; i < sets; ++i) {
        GTWSemSetRecord* r = record(i);
        if (gtw_shared_load(&r->state) != GTW_SEMSET_IN_USE)
            continue;
        const int count = std::min<int>(static_cast<int>(r->count), GTW_MAX_SEMS_PER_SET);
        for (int k = 0; k < count; ++k) {
            if (GTWWinIPCHelper::semName(name, static_cast<char>(r->project),
                                         gtw_shared_load(&r->generation), k, semName) == 0 &&
                ko_unlink(semName.getData()) == 0)
                GTW_PROXYIF_TRACE("Reclaimed semaphore [%d:%d]: %s\n", i, k, semName.getData());
        }
    }
}

uint32_t GTWWinSemSetManager::initialize(const char* name, int maximumSets, bool reuse) {
    uint32_t st = prepare(name, maximumSets);
    if (st == GTW_S_IF_BAD_PARAM || st == GTW_S_NO_MEMORY)
        return st;
    bool existed = false;
    if (st == 0) {
        int rc = ko_mutex_create(m_lockName.getData(), true,
                                 static_cast<const ko_security*>(m_securityDescriptor), &existed,
                                 &m_lock);
        st = GTWWinIPCHelper::mapError(rc);
        if (st == 0 && existed && !reuse) {
            unlockRegistry();
            st = GTW_S_IPC_EXISTS;
        }
        if (st != 0) {
            ko_close(m_lock);
            m_lock = nullptr;
            clear();
            return st;
        }
    }
    if (st == 0) {
        int32_t size = 16 * maximumSets + GTW_SEMSET_TABLE_HEAD;
        st = m_registry.create(m_registryName.getData(), 0, size);
        bool takenOver = false;
        if (st == GTW_S_IPC_EXISTS && reuse) {
            st = m_registry.attach(m_registryName.getData(), 0);
            if (st == 0 && m_registry.getSize() < size)
                st = GTW_S_IPC_INCOMPATIBLE;
            takenOver = st == 0;
        }
        if (st == 0) {
            m_table = static_cast<GTWSemSetTable*>(m_registry.getRef());
            if (takenOver)
                reclaim(name);
            m_table->maximum = static_cast<uint32_t>(maximumSets);
            m_table->zero = 0;
            for (int i = 0; i < maximumSets; ++i)
                gtw_shared_store(&record(i)->state, GTW_SEMSET_FREE);
        }
        unlockRegistry();
    }
    if (st != 0)
        clear();
    return st;
}

uint32_t GTWWinSemSetManager::open(const char* name, int maximumSets) {
    uint32_t st = prepare(name, maximumSets);
    if (st == 0)
        st = GTWWinIPCHelper::mapError(ko_mutex_open(m_lockName.getData(), &m_lock));
    if (st == 0)
        st = m_registry.attach(m_registryName.getData(), 0);
    if (st == 0 && m_registry.getSize() < 16 * maximumSets + GTW_SEMSET_TABLE_HEAD)
        st = GTW_S_IPC_INCOMPATIBLE;
    if (st == 0)
        m_table = static_cast<GTWSemSetTable*>(m_registry.getRef());
    else
        clear();
    return st;
}

uint32_t GTWWinSemSetManager::createSemSet(const char* name, char project, int count,
                                           const int* initialCounts, const int* maximumCounts,
                                           int* setId, bool reuse) {
    if (count > GTW_MAX_SEMS_PER_SET)
        return GTW_S_IPC_LIMIT;
    if (m_table == nullptr || count < 1)
        return GTW_S_IF_BAD_PARAM;
    if (uint32_t st = lockRegistry())
        return st;
    int index = -1;
    bool reused = false;
    for (int i = 0; i < m_numSets; ++i) {
        if (record(i)->project == static_cast<uint8_t>(project) &&
            gtw_shared_load(&record(i)->state) != GTW_SEMSET_FREE) {
            index = i;
            break;
        }
    }
    uint32_t st = GTW_S_OK;
    if (index >= 0 && !reuse) {
        st = GTW_S_IPC_BAD_ID;
    } else if (index >= 0) {
        reused = true;
        gtw_shared_store(&record(index)->generation, record(index)->generation + 1);
    } else {
        for (int i = 0; i < m_numSets && index < 0; ++i) {
            if (gtw_shared_load(&record(i)->state) == GTW_SEMSET_FREE)
                index = i;
        }
        if (index < 0)
            st = GTW_S_IPC_BAD_ID;
        else  // a new life of the record: processes holding the last one's semaphores see it
            gtw_shared_store(&record(index)->generation, record(index)->generation + 1);
    }
    GTWWinSemSet* set = nullptr;
    if (st == 0) {
        GTWSemSetRecord* r = record(index);
        set = new (std::nothrow) GTWWinSemSet(this, project, count, r->generation, r);
        if (set == nullptr || set->m_count != count || !set->m_name.assign(name))
            st = GTW_S_NO_MEMORY;
    }
    GTWString semName;
    for (int k = 0; st == 0 && k < count; ++k) {
        st = GTWWinIPCHelper::semName(name, project, set->m_generation, k, semName);
        if (st != 0)
            break;
        int rc = ko_sem_create(semName.getData(), initialCounts[k], maximumCounts[k],
                               static_cast<const ko_security*>(m_securityDescriptor),
                               &set->m_handles[k]);
        st = GTWWinIPCHelper::mapError(rc);
        if (st == 0) {
            GTW_PROXYIF_TRACE("Created semaphore [%d:%d]: %u: %s\n", index, k,
                              static_cast<unsigned>(reinterpret_cast<uintptr_t>(set->m_handles[k])),
                              semName.getData());
        }
    }
    if (st == 0 && reused && record(index)->count != static_cast<uint32_t>(count))
        st = GTW_S_IPC_RECONFIGURED;
    if (st == 0) {
        GTWSemSetRecord* r = record(index);
        r->count = static_cast<uint32_t>(count);
        r->project = static_cast<uint8_t>(project);
        gtw_shared_store(&r->state, GTW_SEMSET_IN_USE);
        install(index, set);
        *setId = index;
    } else if (set != nullptr) {
        // The names of what this call created go with it.
        for (int k = 0; k < set->m_count; ++k) {
            if (set->m_handles[k] != nullptr &&
                GTWWinIPCHelper::semName(name, project, set->m_generation, k, semName) == 0)
                ko_unlink(semName.getData());
        }
        delete set;
    }
    unlockRegistry();
    return st;
}

uint32_t GTWWinSemSetManager::attachSemSet(const char* name, char project, int* setId,
                                           bool force) {
    if (m_table == nullptr)
        return GTW_S_IPC_NO_SEGMENT;
    if (uint32_t st = lockRegistry())
        return st;
    int index = -1;
    for (int i = 0; i < m_numSets && index < 0; ++i) {
        if (record(i)->project == static_cast<uint8_t>(project) && record(i)->count > 0)
            index = i;
    }
    uint32_t st = GTW_S_OK;
    if (index < 0)
        st = GTW_S_IPC_NO_SEGMENT;
    else if (!force && gtw_shared_load(&record(index)->state) != GTW_SEMSET_IN_USE)
        st = GTW_S_IPC_REMOVED;
    GTWWinSemSet* set = nullptr;
    if (st == 0) {
        GTWSemSetRecord* r = record(index);
        int count = static_cast<int>(r->count);
        if (count > GTW_MAX_SEMS_PER_SET) {
            st = GTW_S_IPC_INCOMPATIBLE;
        } else {
            set = new (std::nothrow) GTWWinSemSet(this, project, count,
                                                  gtw_shared_load(&r->generation), r);
            if (set == nullptr || set->m_count != count || !set->m_name.assign(name))
                st = GTW_S_NO_MEMORY;
        }
    }
    GTWString semName;
    for (int k = 0; st == 0 && k < set->m_count; ++k) {
        st = GTWWinIPCHelper::semName(name, project, set->m_generation, k, semName);
        if (st == 0)
            st = GTWWinIPCHelper::mapError(ko_sem_open(semName.getData(), &set->m_handles[k]));
        if (st == 0) {
            GTW_PROXYIF_TRACE("Attached semaphore [%d:%d]: %u: %s\n", index, k,
                              static_cast<unsigned>(reinterpret_cast<uintptr_t>(set->m_handles[k])),
                              semName.getData());
        }
    }
    if (st == 0) {
        install(index, set);
        *setId = index;
    } else {
        delete set;
    }
    unlockRegistry();
    return st;
}

uint32_t GTWWinSemSetManager::removeSemSet(int setId) {
    if (m_table == nullptr)
        return GTW_S_IPC_INTERNAL;
    if (uint32_t st = lockRegistry())
        return st;
    uint32_t st = GTW_S_OK;
    if (setId < 0 || setId >= m_numSets) {
        st = GTW_S_IPC_INTERNAL;
    } else {
        gtw_shared_store(&record(setId)->state, GTW_SEMSET_REMOVED);
        GTWWinSemSet* set = m_sets[setId].load();
        if (set != nullptr) {
            // Wakes every waiter once; they find the set removed. The names go now; the
            // semaphores live on in the processes that still have them open.
            GTWString semName;
            for (int k = 0; k < set->m_count; ++k) {
                ko_sem_post(set->m_handles[k], 1);
                if (GTWWinIPCHelper::semName(set->m_name.getData(), set->m_project,
                                             set->m_generation, k, semName) == 0)
                    ko_unlink(semName.getData());
            }
            install(setId, nullptr);
        }
    }
    unlockRegistry();
    return st;
}

uint32_t GTWWinSemSetManager::wait(int setId, int number, int count, int timeout, int partner) {
    if (setId < 0 || setId >= m_numSets || m_sets == nullptr)
        return GTW_S_IPC_REMOVED;
    GTWWinSemSet* set = m_sets[setId].load();
    if (set == nullptr)
        return GTW_S_IPC_REMOVED;
    uint32_t st = set->wait(number, count, timeout, partner);
    if (st == 0 && gtw_shared_load(&set->m_record->state) != GTW_SEMSET_IN_USE)
        return GTW_S_IPC_REMOVED;
    return st;
}

uint32_t GTWWinSemSetManager::checkTrusted(int setId, uid_t owner) {
    if (setId < 0 || setId >= m_numSets || m_sets == nullptr)
        return GTW_S_IPC_REMOVED;
    uint32_t st = GTWWinIPCHelper::checkTrusted(m_registry.getHandle(), owner,
                                                m_registryName.getData());
    if (st == 0)
        st = GTWWinIPCHelper::checkTrusted(m_lock, owner, m_lockName.getData());
    GTWWinSemSet* set = m_sets[setId].load();
    if (set == nullptr)
        return st != 0 ? st : GTW_S_IPC_REMOVED;
    for (int i = 0; st == 0 && i < set->m_count; ++i)
        st = GTWWinIPCHelper::checkTrusted(set->m_handles[i], owner, set->m_name.getData());
    return st;
}

uint32_t GTWWinSemSetManager::tryWait(int setId, int number) {
    if (setId < 0 || setId >= m_numSets || m_sets == nullptr)
        return GTW_S_IPC_REMOVED;
    GTWWinSemSet* set = m_sets[setId].load();
    return set == nullptr ? GTW_S_IPC_REMOVED : set->tryTake(number);
}

uint32_t GTWWinSemSetManager::withdraw(int setId, int number) {
    ko_object* sem = semaphore(setId, number);
    if (sem == nullptr)
        return GTW_S_IPC_REMOVED;
    if (sem_trywait(ko_sem_handle(sem)) != 0)
        return errno == EAGAIN ? GTW_S_IPC_WOULD_BLOCK : GTWWinIPCHelper::mapError(errno);
    return GTW_S_OK;
}

uint32_t GTWWinSemSetManager::post(int setId, int number, int count) {
    if (setId < 0 || setId >= m_numSets || m_sets == nullptr)
        return GTW_S_IPC_REMOVED;
    // No registry lock: a set replaced or removed meanwhile stays mapped until the manager
    // ends, and its generation and state words are read atomically. A post that races with
    // the set's removal reaches semaphores nobody waits on any more, as it would after the
    // lock too (the semaphore keeps its maximum itself).
    GTWWinSemSet* set = m_sets[setId].load();
    GTWIPCHandle handle = nullptr;
    uint32_t st = set == nullptr ? GTW_S_IPC_REMOVED : set->getHandle(number, &handle);
    if (st == 0 && gtw_shared_load(&set->m_record->state) != GTW_SEMSET_IN_USE)
        st = GTW_S_IPC_REMOVED;
    if (st == 0) {
        st = GTWWinIPCHelper::mapError(ko_sem_post(handle, count));
        if (st == GTW_S_IPC_TOO_MANY_POSTS)
            st = GTW_S_OK;
    }
    return st;
}

ko_object* GTWWinSemSetManager::semaphore(int setId, int number) const {
    if (setId < 0 || setId >= m_numSets || m_sets == nullptr)
        return nullptr;
    GTWWinSemSet* set = m_sets[setId].load();
    if (set == nullptr || number < 0 || number >= set->m_count)
        return nullptr;
    return set->m_handles[number];
}

int GTWWinSemSetManager::value(int setId, int number) {
    ko_object* sem = semaphore(setId, number);
    return sem == nullptr ? -1 : ko_sem_value(sem);
}

int GTWWinSemSetManager::waitersAway(int setId, int number) {
    ko_object* sem = semaphore(setId, number);
    return sem == nullptr ? -1 : static_cast<int>(ko_sem_waiters_away(sem));
}

void GTWWinSemSetManager::markAway(int setId, int number, bool away) {
    if (ko_object* sem = semaphore(setId, number))
        ko_sem_waiter_away(sem, away);
}

void GTWWinSemSetManager::seenPosts(int setId, int number) {
    if (ko_object* sem = semaphore(setId, number))
        ko_sem_acquired(sem);
}
