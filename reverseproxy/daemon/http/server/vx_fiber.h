// Fibers of a worker thread: each request a worker serves runs on a fiber of its own, so that a
// request waiting for a back end's answer gives the thread back to the worker loop instead of
// blocking it. A fiber runs only on the thread that made it (the compiler caches thread-local
// addresses within a function, so it must resume where it started). The switch saves the
// callee-saved registers, the floating-point control words and the stack pointer (x86-64); it
// makes no system call. Stacks come from a per-thread pool: mmap with a guard page below.
// VxFiberLoop runs a thread's fibers: a fiber parks on a descriptor with a time-out (the
// runtime's park hook, ksw_park_fd) and the loop resumes it when the descriptor is ready or the
// time-out has passed, meanwhile doing other work; its wait (one poll) covers the parked
// fibers' descriptors and one more descriptor the thread also waits on (the worker's watch set).
// Parking costs no system call: nothing stays registered between two waits. With many fibers
// parked at once the wait is an epoll set's instead, each descriptor armed in it at its park.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct vx_fiber;
using vx_fiber_main = void (*)(vx_fiber* fiber, void* arg);

struct vx_fiber {
    void* sp = nullptr;          // saved stack pointer while switched out
    void* stack = nullptr;       // the mapping: guard page, then the stack
    size_t mapped = 0;
    vx_fiber_main main = nullptr;
    void* arg = nullptr;
    bool done = true;            // main returned (or never started)
    vx_fiber* next = nullptr;    // in the thread's free list or the parked list
    vx_fiber* prev = nullptr;
    // The wait it parked on: the descriptor, its deadline (steady clock, ms; -1 none), and how
    // it ended (1 ready, 0 timed out).
    int fd = -1;
    int64_t deadline_ms = -1;
    int woke = 0;
    short events = 0;            // POLLIN and/or POLLOUT
    bool armed = false;          // fd is armed in the loop's epoll set (many parked at once)
    void* user = nullptr;        // the worker's own record of the fiber
    // Sanitizer bookkeeping (null when not built with one).
    void* fake_stack = nullptr;
    void* tsan_fiber = nullptr;
};

// The thread's scheduler: the loop's own saved stack pointer and the fiber running.
struct vx_fiber_thread {
    void* loop_sp = nullptr;
    vx_fiber* current = nullptr;
    const void* loop_stack_bottom = nullptr;  // ASan: the thread's own stack
    size_t loop_stack_size = 0;
    void* loop_fake_stack = nullptr;
    void* loop_tsan_fiber = nullptr;
};

// A fiber with a fresh stack of at least stack_size bytes; null when the mapping fails.
vx_fiber* vx_fiber_create(size_t stack_size);
void vx_fiber_destroy(vx_fiber* fiber);
// Starts main(fiber, arg) on the fiber (it must be done) and runs it until it parks or returns.
void vx_fiber_start(vx_fiber_thread* thread, vx_fiber* fiber, vx_fiber_main main, void* arg);
// Runs the parked fiber until it parks again or returns.
void vx_fiber_resume(vx_fiber_thread* thread, vx_fiber* fiber);
// From the running fiber: back to the loop; returns when the loop resumes it.
void vx_fiber_yield(vx_fiber_thread* thread);

class VxFiberLoop {
  public:
    // Called with the fiber about to run, and with null when the loop runs again.
    using switch_hook = void (*)(void* arg, vx_fiber* fiber);
    VxFiberLoop(size_t stack_size, switch_hook hook, void* hook_arg,
                void (*destroy_user)(void* user));
    ~VxFiberLoop();
    VxFiberLoop(const VxFiberLoop&) = delete;
    VxFiberLoop& operator=(const VxFiberLoop&) = delete;

    // A done fiber (its user record kept) or a new one (user null); null when none can be made.
    vx_fiber* take();
    // Runs main(fiber, arg) on the fiber taken until it parks or ends (then it is kept for take).
    void run(vx_fiber* fiber, vx_fiber_main main, void* arg);
    // From a fiber of this loop: parks until fd has events or timeout_ms (-1: none) has passed:
    // 1 ready (an invalid descriptor too: the transfer after it reports the error), 0 timed
    // out; -1 off a fiber, or with neither a descriptor nor a time-out. With fd -1 a sleep of
    // timeout_ms.
    int park(int fd, short events, int timeout_ms);
    // Waits up to timeout_ms (-1: without limit; shortened to the first parked deadline) for the
    // parked fibers and the nested set: the fibers woken or timed out go to the ready list.
    // True when the nested set has events.
    bool wait(int timeout_ms);
    // Resumes the ready fibers in turn, each until it parks again or ends.
    void runReady();
    // Runs every parked fiber to its end (the nested set out first). With until_ms (steady
    // clock, ms; -1 none) every wait still parked then, or parked from then on, times out at
    // once, so that the drain ends soon after it whatever the fibers wait for.
    void drain(int64_t until_ms = -1);
    // The descriptor waited on with the parked fibers (from the first park on, until unnest).
    void setNested(int fd) { m_nestedFd = fd; }
    void unnest();
    bool nested() const { return m_nested; }
    int parkedCount() const { return m_parkedCount; }
    bool hasReady() const { return m_ready != nullptr; }
    vx_fiber* current() const { return m_thread.current; }

  private:
    void finish(vx_fiber* fiber);
    void unlinkParked(vx_fiber* fiber);
    void pushReady(vx_fiber* fiber, int woke);
    // Many parked at once: the fiber's descriptor armed in the epoll set (false when it cannot
    // be), its mark taken off after its event or at its time-out; the wait over the set; the
    // nested descriptor out of it.
    bool arm(vx_fiber* fiber);
    void disarm(vx_fiber* fiber);
    bool waitArmed(int timeout_ms);
    void leaveSet();
    // timeout_ms shortened to the first parked deadline from now; *any: whether there is one.
    int firstDeadline(int timeout_ms, int64_t now, bool* any) const;

    vx_fiber_thread m_thread;
    size_t m_stackSize;
    switch_hook m_hook;
    void* m_hookArg;
    void (*m_destroyUser)(void*);
    // The epoll set of a thread with many fibers parked at once (made at the first such park).
    int m_waitSet = -1;
    int m_armed = 0;           // parked fibers armed in it
    bool m_setNested = false;  // the nested descriptor is in it
    int m_nestedFd = -1;
    bool m_nested = false;
    int64_t m_endBy = -1;  // drain's bound: no wait is parked past it (-1 none)
    vx_fiber* m_free = nullptr;
    vx_fiber* m_parked = nullptr;
    int m_parkedCount = 0;
    vx_fiber* m_ready = nullptr;
    vx_fiber* m_readyTail = nullptr;
    // The wait's descriptors (the nested one first when nested) and the fibers of the rest,
    // kept from one wait to the next.
    std::vector<pollfd> m_polls;
    std::vector<vx_fiber*> m_pollFibers;
};
