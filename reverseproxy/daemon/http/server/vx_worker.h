// VxWorker: one work list. A bounded queue of connections waiting to be served (entries
// preallocated for the life of the list), a fixed set of worker threads that serve one entry at a
// time, and a watch set (epoll) of the kept-alive connections. A kept connection is registered in
// the set once, edge-triggered, and keeps its slot until it leaves the pool; idle workers wait on
// the set themselves, so the worker that hears a request serves it, with no hand-over and no
// re-arming. A request heard while its connection is still being served is served next by the same
// worker. A worker waiting alone on the set takes several events at once and leaves the others on a
// ready list that workers take from before they wait. Only as many workers wait on the set or run
// as the process has processors (workers waiting on a peer do not count); the others wait for the
// queue, and the most recently idle of them is woken first. A queued connection wakes a waiting
// worker (one on the set by the queue event, else one waiting for the queue) only while fewer
// workers run than there are processors. The pool thread closes kept connections idle too long and
// wakes more workers when the queue or the set stalls. The worker also sets each connection's
// time-outs, shortened as the list gets busy. Locks: the pool mutex (free list, ready FIFO,
// counts), the process-wide counts mutex, the persistent mutex (the slots' lists) and the ready
// list's; never two at once; the active and waiting counts are atomic. Workers run under batch
// scheduling, so a worker woken does not preempt the one that woke it. A kept connection is taken
// from and given back to its slot without a lock. Threads end by the shut-down flag, wake-ups of
// every waiting worker, the stop event and the wake-up socket pair.
// The listening sockets of the list's interfaces are in the set too, one-shot: the worker that
// hears one accepts one connection and arms the socket again at once, so the next connection goes
// to the next worker awake. A new connection whose request is there is served by that worker; one
// whose request is not there yet waits in the set like a kept connection (its first-read
// time-out is its time in the pool), so no worker sleeps in a read for it.
// Each request a worker serves runs on a fiber of the worker's thread (vx_fiber.h). Where it
// would block for a back end's answer, the fiber parks and the worker goes on serving: a thread
// with parked fibers waits on its own set of their descriptors with the watch set nested in it,
// never for the queue, and resumes each fiber on this thread when its answer is there or its
// time-out has passed. A parked request is not active and does not wait on a peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_fiber.h"
#include "reverseproxy/daemon/ras/vx_arm.h"

struct vx_persistent_entry;

struct vx_queue_entry {
    vx_queue_entry* next;
    vx_queue_entry* prev;
    int32_t request_count;
    VxConnector* connector;
    arm_arrival_time_t arm_arrival;
    uint8_t arm_has_arrival;
    vx_entry_handler_t handler;
    vx_persistent_entry* slot;  // the connection's slot in the watch set, or null
};

// A slot of the watch set. From the first keep of a connection until it leaves the pool (not
// kept, expired, closed at shut-down) the slot holds it and is in the doubly linked watched
// list, newest first; otherwise it is in the free list. The socket is registered once, with
// the index and the generation as its event. The state is generation << 32 | takes << 2 |
// phase: free; idle (watched, nobody serves it); owned (a worker serves it); pending (owned,
// and an event came meanwhile: the owner looks for a request before letting go). The
// generation changes when the slot is freed, so an event for an earlier connection is
// ignored; the takes count changes at every take, so the expiry scan cannot take a
// connection that was served and given back since it looked. Events, owners and the scan
// move the state by compare-and-swap, without a lock. A freed slot goes onto the taken stack
// and back to the free list at the next keep or scan (under the mutex).
struct vx_persistent_entry {
    std::atomic<uint64_t> state{0};
    VxConnector* connector = nullptr;  // set at the first keep, under the mutex
    int32_t request_count = 0;         // the owner's
    uint32_t index = 0;
    std::atomic<int64_t> queued{0};   // when it last went idle (seconds)
    std::atomic<int64_t> timeout{0};  // seconds idle before the scan closes it
    vx_persistent_entry* next = nullptr;
    vx_persistent_entry* prev = nullptr;
    vx_persistent_entry* taken_next = nullptr;
};

// A worker waiting for the queue: woken alone, and the most recently idle first, so that the
// same few threads (stacks, thread-local buffers warm) take the work. The waker marks it woken
// under the pool mutex and signals it after letting the mutex go, so that the woken thread
// does not run at once into the mutex its waker still holds; the sleepers belong to the pool
// and outlive the workers, so a signal that comes late finds its sleeper (and at worst wakes
// it for nothing). The sleeper waits on its own word (a futex), not on a condition variable of
// the pool mutex: a condition variable takes the mutex back on waking in its contended state,
// so the woken worker's next unlock made a wake-up system call even with nobody waiting.
struct vx_sleeper {
    std::atomic<uint32_t> woken{0};  // set under the pool mutex, read by the sleeper without it
};

struct vx_work_pool {
    std::vector<vx_sleeper*> sleepers;  // workers waiting for the queue, most recent last
    std::unique_ptr<vx_sleeper[]> sleeper_slots;  // one per worker thread
    std::atomic<int32_t> sleeper_next{0};  // the next slot a starting worker takes
    std::condition_variable entry_free;
    std::mutex mutex;
    int32_t waiting = 0;
    std::atomic<int32_t> idle{0};  // workers waiting for the queue (changed under the mutex)
    int32_t signaled = 0;  // of those, woken and not yet running
    int32_t extra_watchers = 0;  // of those, woken to wait on the set
    std::atomic<int32_t> watchers{0};  // workers waiting on the watch set
    bool queue_wake = false;  // the queue event is on its way to a worker on the set
    int32_t cpus = 1;      // processors the process may run on
    int32_t threads = 0;   // the list's worker threads
    int waiting_on_peer = 0;  // workers in a socket wait (ksw_set_wait_counter; atomic)
    uint64_t taken = 0;    // entries ever taken by workers
    bool deferred = false; // an entry was queued without a wake-up
    int32_t size = 0;
    std::atomic<int32_t> queued{0};  // changed under the mutex
    int32_t free_count = 0;
    vx_queue_entry* head = nullptr;
    vx_queue_entry* tail = nullptr;
    vx_queue_entry* free_list = nullptr;
    std::vector<vx_queue_entry> entries;
};

struct vx_thread_record {
    int32_t threads = 0;
    std::atomic<int32_t> active{0};
    std::vector<std::thread> ids;
};

// Result of wait_time_calculation's arithmetic: the time-outs in seconds and whether the
// connection may be kept after this request.
struct vx_wait_times {
    int32_t first_read;
    int32_t intra;
    bool keep;
};
// n: the request's number on its connection (1 for the first); threads and active: the list's
// thread count and active threads (this one included).
vx_wait_times vx_wait_time_values(int32_t n, int32_t threads, int32_t active);

class VxWorker : public ZObject {
  public:
    VxWorker(const char* name, int32_t threads);
    ~VxWorker() override;
    VxWorker(const VxWorker&) = delete;
    VxWorker& operator=(const VxWorker&) = delete;

    void start();
    void stop();
    void shutdown();
    // 0 queued, -1 refused (stopped and not forced; or full for a returning connection).
    int addEntry(VxConnector* connector, int32_t requestCount, vx_entry_handler_t handler,
                 int force);

    // The list's workers accept on the listener's socket from now on; false when they cannot
    // (the list is not started, or watches kListenSlots listeners already).
    bool watchListener(VxListener* listener);
    // Arms the listener's socket in the watch set again (its accept thread gives it back).
    void rearmListener(VxListener* listener);
    // The listener's socket out of the set; returns once no worker accepts on it.
    void unwatchListener(VxListener* listener);

    const char* getName() const { return m_name.c_str(); }
    int32_t getNumWorkers() const { return m_threadCount; }
    int32_t getNumActiveWorkers() const;
    int32_t getQueueSize() const { return m_pool != nullptr ? m_pool->size : 0; }
    int32_t getPersistentCount() const;
    static void setUseSelect(int) {}

    void work();
    void waitOnConnections();

    // A worker thread's fibers and its wait set (in the worker's own source).
    struct fiber_loop;

  protected:
    // Keeps the entry's connection after its request: kKept (idle in the set), kAgain (a
    // next request is already there: the caller serves the entry again), kNotKept.
    enum { kNotKept = 0, kKept = 1, kAgain = 2 };
    int addPersistentEntry(vx_queue_entry* entry);

  private:
    void wait_time_calculation(vx_queue_entry* entry, int32_t threads, int32_t active,
                               bool* keep);
    void wake_pool();
    void close_queued();
    vx_persistent_entry* new_persistent_entry();
    void free_persistent_entry(vx_persistent_entry* entry);
    void unlink_persistent_entry(vx_persistent_entry* entry);
    vx_persistent_entry* slot(uint32_t index) const;
    void push_taken(vx_persistent_entry* entry);
    vx_persistent_entry* register_persistent_entry(VxConnector* connector);
    int release_persistent_entry(vx_persistent_entry* e, VxConnector* connector,
                                 int32_t requestCount);
    void drop_persistent_entry(vx_persistent_entry* e, bool registered);
    bool take_persistent_entry(vx_persistent_entry* e, uint32_t generation);
    vx_queue_entry* own_persistent_entry(vx_persistent_entry* e, vx_queue_entry* own);
    vx_queue_entry* take_event(uint64_t tag, vx_queue_entry* own);
    vx_queue_entry* accept_connection(uint32_t index, vx_queue_entry* own);
    vx_queue_entry* first_request(VxConnector* connector, vx_queue_entry* own);
    void stamp_arrival(vx_queue_entry* own);
    void arm_listener(uint32_t index, int fd);
    bool pop_ready(uint64_t* tag);
    void push_ready(const uint64_t* tags, int count);
    void poke_watcher();
    void reclaim_taken();
    int enqueue_locked(VxConnector* connector, int32_t requestCount, vx_entry_handler_t handler,
                       bool has_arrival, const arm_arrival_time_t& arrival);
    void wake(int kind);
    int wake_stalled(uint64_t* seen, int64_t* since);
    void wake_watch_stalled(uint64_t* seen, int64_t* since);
    bool may_watch() const;
    static void peer_wait_hook(void* arg);
    // Requests on fibers: each entry served runs on a fiber of the worker thread, which parks
    // where it would block for a back end's answer (park_hook) while the thread serves others.
    static int park_hook(void* arg, int fd, short events, int timeout_ms);
    static void fiber_main(vx_fiber* fiber, void* arg);
    void run_on_fiber(fiber_loop* loop, vx_queue_entry* entry, h_s_t* context, VxArm* arm);
    vx_queue_entry* watch(vx_queue_entry* own);
    bool serve(vx_queue_entry* entry, h_s_t* context, VxArm* arm);

    std::atomic<uint8_t> m_stopped{1};
    std::atomic<uint8_t> m_shutdown{0};
    // From shut-down on: when the requests still waiting must end (steady clock, ms).
    std::atomic<int64_t> m_drainUntil{-1};
    int32_t m_threadCount;
    vx_work_pool* m_pool = nullptr;
    vx_thread_record* m_threads = nullptr;
    int32_t m_wakeThreshold = 0;
    ZUTF8String m_name;
    std::atomic<int32_t> m_persistentCount{0};  // idle kept connections
    vx_persistent_entry* m_persistentList = nullptr;  // kept (or freed), newest first
    vx_persistent_entry* m_persistentFree = nullptr;  // free slots
    // All slots, by index, in blocks published once (release) and kept to the shut-down.
    std::unique_ptr<std::atomic<vx_persistent_entry*>[]> m_blocks;
    uint32_t m_slotCount = 0;                          // under the persistent mutex
    std::atomic<vx_persistent_entry*> m_taken{nullptr};  // freed slots, not yet unlinked
    mutable std::mutex m_persistentMutex;
    std::atomic<uint64_t> m_claims{0};      // events of kept connections taken by workers
    std::atomic<bool> m_poolSlow{false};    // the pool thread is in its long wait
    int m_wakeup[2] = {-1, -1};  // wakes the pool thread
    int m_epoll = -1;  // the watch set: the kept connections, the stop and the queue events
    int m_stopEvent = -1;   // readable from shut-down on: every worker on the set leaves it
    int m_queueEvent = -1;  // one-shot: wakes one worker on the set for a queued entry
    int m_readyEvent = -1;  // edge-triggered: wakes one worker on the set for the ready list
    // Events of kept connections heard by a worker with one of its own to serve: the next
    // workers take them before they wait on the set.
    std::mutex m_readyMutex;
    std::deque<uint64_t> m_ready;
    std::atomic<int32_t> m_readyCount{0};
    // The listeners whose sockets are in the set, by the index of their event tag. A worker
    // counts itself busy on a slot while it accepts, so that the slot can be emptied safely.
    static constexpr uint32_t kListenSlots = 16;
    struct listen_slot {
        std::atomic<VxListener*> listener{nullptr};
        std::atomic<int32_t> busy{0};
    };
    listen_slot m_listen[kListenSlots];
    // Held by whoever fills, empties or arms a slot from outside the workers, and while the
    // set is closed.
    std::mutex m_listenMutex;
    std::thread m_poolThread;
};

// The worker thread's request context (null on other threads).
h_s_t* vx_current_context();
// The worker thread's unauthenticated credential (owned by the thread), or invalid.
azn_creds_h_t vx_thread_unauth_cred();
