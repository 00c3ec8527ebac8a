// Named semaphore sets of the channel and their registry. The registry (a named segment
// holding a GTWSemSetTable, guarded by a named registry lock) records each set's state,
// generation, size and project character; the semaphores of a set are named after its
// generation, so a set created again gets new semaphores and processes that hold the old ones
// learn it from the generation word (0x35F0220A). One GTWWinSemSetManager serves all threads
// of a process; sets that are replaced or removed stay mapped until the manager ends, so a
// thread still waiting on one never touches freed memory.
//
// A wait for one unit first watches the semaphore for a short, bounded time before it sleeps
// in the kernel: when the other process posts within that time, neither side makes a system
// call (a post enters the kernel only to wake a sleeper). The time adapts per semaphore: it
// grows to twice what recent takes needed and halves each time the watch ends without a
// unit, down to none. Only half of the process's cores watch at once. Then the wait yields
// the processor a few times, looking for the unit in between (on a busy machine the poster
// runs meanwhile), and only then sleeps. Long waits (an idle pair, a stopped server) so cost a
// few microseconds each; a process on one core neither watches nor yields. Once a yield has
// run another thread (the cores are busy), a watch lasts at most about a switch, and a wait
// that names the semaphore of the thread that will post (the answer's worker) does not watch
// while that thread is away from its processor: waiters mark themselves away in the
// semaphore's shared block while they yield on busy cores or sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "webplugin/core/buffers/string_ref.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"
#include "webplugin/proxyif/ipc/win_ipc_helper.h"
#include "webplugin/proxyif/ipc/win_shared_mem.h"

class GTWWinSemSetManager;

class GTWWinSemSet {
  public:
    GTWWinSemSet(GTWWinSemSetManager* manager, char project, int count, uint32_t generation,
                 GTWSemSetRecord* record);
    ~GTWWinSemSet();
    GTWWinSemSet(const GTWWinSemSet&) = delete;
    GTWWinSemSet& operator=(const GTWWinSemSet&) = delete;

    // Takes count units of semaphore number; timeout in milliseconds, negative: no end.
    // partner: the semaphore whose waiter posts the units (-1: none known); the wait watches
    // only while that waiter runs.
    uint32_t wait(int number, int count, int timeout, int partner = -1);
    // Takes one unit when one is there, without the blocking machinery (no cancellation
    // point, no clock): 0x35F0220E when none is.
    uint32_t tryTake(int number);
    uint32_t getHandle(int number, GTWIPCHandle* handle);
    // Whether the set is still the registry's current generation.
    bool current() const;
    GTWWinSemSetManager* manager() const { return m_manager; }

  private:
    friend class GTWWinSemSetManager;
    // Watches semaphore number for a unit up to its watch time (never past timeout); true
    // when one was taken. spentMs: the whole milliseconds it watched.
    bool spinTake(int number, int timeout, int* spentMs, int partner);

    GTWWinSemSetManager* m_manager;
    char m_project;
    GTWIPCHandle* m_handles;
    int m_count;
    uint32_t m_generation;
    GTWSemSetRecord* m_record;
    GTWString m_name;  // the channel name its semaphores are named after
    // What the waits of one semaphore learnt and did; each on a cache line of its own, so
    // that the waiters of different semaphores (one thread each, mostly) never share a line.
    struct alignas(64) Watch {
        std::atomic<int64_t> time;    // the watch time, nanoseconds (below zero: off)
        std::atomic<uint64_t> taken;  // units taken while watching or yielding
        std::atomic<uint64_t> slept;  // waits that went on to a kernel sleep after those
    };
    Watch* m_watch;
};

// What the waits' watching did (counts of this process's manager, for traces and tests).
struct GTWSemSpinStats {
    uint64_t taken;  // units taken while watching or yielding
    uint64_t slept;  // waits that went on to a kernel sleep after those
};

class GTWWinSemSetManager {
  public:
    GTWWinSemSetManager() = default;
    ~GTWWinSemSetManager();
    GTWWinSemSetManager(const GTWWinSemSetManager&) = delete;
    GTWWinSemSetManager& operator=(const GTWWinSemSetManager&) = delete;

    // The server's start: creates (with reuse: takes over) the registry of the channel name
    // and marks every record free; a registry taken over loses the names of the sets an
    // ended server left in use. 0x35F02209 when a registry exists and reuse is off.
    uint32_t initialize(const char* name, int maximumSets, bool reuse);
    // The plug-in's start: opens an existing registry as it is (0x35F0220B when none).
    uint32_t open(const char* name, int maximumSets);

    uint32_t createSemSet(const char* name, char project, int count, const int* initialCounts,
                          const int* maximumCounts, int* setId, bool reuse);
    uint32_t attachSemSet(const char* name, char project, int* setId, bool force);
    uint32_t removeSemSet(int setId);
    // timeout in milliseconds, negative: no end (0x35F02212 when it passes). partner: the
    // semaphore of the set whose waiter will post this one (a question's answer: the worker's
    // question semaphore), or -1; the wait watches for the unit only while that waiter is on
    // its processor.
    uint32_t wait(int setId, int number, int count, int timeout = -1, int partner = -1);
    uint32_t post(int setId, int number, int count);
    // Takes one unit when one is there; 0x35F0220E when none is.
    uint32_t tryWait(int setId, int number);
    // Takes one unit back from this process's semaphore of the set, whether or not the set is
    // still the registry's current one: the unit of a question that its server, now ended,
    // never took. 0x35F0220E when none is there.
    uint32_t withdraw(int setId, int number);

    // Whether the registry and every semaphore of an open set belong to owner and are not
    // writable by others (GTWWinIPCHelper::checkTrusted).
    uint32_t checkTrusted(int setId, uid_t owner);
    void setSecurityDescriptor(void* descriptor);
    void* getSecurityDescriptor() const { return m_securityDescriptor; }

    // The value of a semaphore of an open set (-1 when there is none); for traces and tests.
    int value(int setId, int number);
    // How many waiters of that semaphore, in any process, are away from their processor
    // (yielding it or asleep) now (-1 when there is none); for traces and tests.
    int waitersAway(int setId, int number);

    // Counts a waiter of the semaphore away from its processor (or back on it), as the waits
    // do while they yield or sleep: for a thread that waits for that semaphore's questions
    // elsewhere (parked).
    void markAway(int setId, int number, bool away);

    // Tells the thread sanitizer (in a build with it; else nothing) that the calling thread
    // has seen what the posters of that semaphore wrote before their posts: for threads of
    // one process that take turns on a buffer, ordered only through another process.
    void seenPosts(int setId, int number);

    GTWSemSpinStats spinStats();
    // The longest watch before a sleep, in nanoseconds, for every manager of the process
    // (default 20000; 0: waits neither watch nor yield, they sleep at once); the watch time
    // of sets opened later starts at a quarter of it. For tests and benchmarks.
    static void setSpinLimit(int64_t nanoseconds);
    static int64_t spinLimit();

  private:
    friend class GTWWinSemSet;
    // The set table and the registry's names, for initialize and open.
    uint32_t prepare(const char* name, int maximumSets);
    uint32_t lockRegistry();
    void unlockRegistry();
    void install(int setId, GTWWinSemSet* set);
    // Unlinks the semaphore names of the records still in use (before they are marked free).
    void reclaim(const char* name);
    void clear();
    GTWSemSetRecord* record(int index) const;
    // The handle of a semaphore of an open set, null when there is none.
    ko_object* semaphore(int setId, int number) const;

    std::atomic<GTWWinSemSet*>* m_sets = nullptr;
    int m_numSets = 0;
    GTWWinSharedMem m_registry;
    GTWIPCHandle m_lock = nullptr;
    GTWString m_registryName;
    GTWString m_lockName;
    GTWSemSetTable* m_table = nullptr;
    void* m_securityDescriptor = nullptr;
    std::vector<GTWWinSemSet*> m_retired;  // changed under the registry lock
};

// Loads and stores of the words that other processes change without a common lock.
inline uint32_t gtw_shared_load(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
inline void gtw_shared_store(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}
