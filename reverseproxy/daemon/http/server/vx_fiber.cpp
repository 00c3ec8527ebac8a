#include "reverseproxy/daemon/http/server/vx_fiber.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VX_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VX_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_FIBER_TSAN 1
#endif
#endif

#if defined(VX_FIBER_ASAN)
extern "C" void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom,
                                               size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old,
                                                size_t* size_old);
#endif
#if defined(VX_FIBER_TSAN)
extern "C" void* __tsan_get_current_fiber();
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
#endif

// vx_fiber_switch(save, next): pushes the callee-saved registers and the floating-point
// control words, stores the stack pointer in *save, loads next and pops the same from there.
// A new stack is laid out as if it had been switched out in vx_fiber_entry's caller. It is
// written for x86-64; elsewhere no fiber is made and the workers serve on their threads.
extern "C" [[gnu::visibility("hidden")]] void vx_fiber_switch(void** save, void* next);
extern "C" [[gnu::visibility("hidden")]] void vx_fiber_entry();
#if defined(__x86_64__)
asm(R"(
    .text
    .globl vx_fiber_switch
    .hidden vx_fiber_switch
    .type vx_fiber_switch, @function
    .p2align 4
vx_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size vx_fiber_switch, .-vx_fiber_switch

    .globl vx_fiber_entry
    .hidden vx_fiber_entry
    .type vx_fiber_entry, @function
    .p2align 4
vx_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size vx_fiber_entry, .-vx_fiber_entry
)");
#else
extern "C" void vx_fiber_switch(void**, void*) { abort(); }
extern "C" void vx_fiber_entry() { abort(); }
#endif

namespace {

thread_local vx_fiber_thread* t_thread = nullptr;

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The fiber's first code: finishes the switch for the sanitizers, runs main, and switches back
// to the loop for good.
extern "C" [[noreturn]] void vx_fiber_run(vx_fiber* fiber) {
    vx_fiber_thread* thread = t_thread;
#if defined(VX_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &thread->loop_stack_bottom,
                                    &thread->loop_stack_size);
#endif
    fiber->main(fiber, fiber->arg);
    thread = t_thread;  // the same thread: fibers never move
    fiber->done = true;
    thread->current = nullptr;
#if defined(VX_FIBER_ASAN)
    // Null: the fiber's fake stack goes.
    __sanitizer_start_switch_fiber(nullptr, thread->loop_stack_bottom, thread->loop_stack_size);
#endif
#if defined(VX_FIBER_TSAN)
    __tsan_switch_to_fiber(thread->loop_tsan_fiber, 0);
#endif
    void* unused;
    vx_fiber_switch(&unused, thread->loop_sp);
    abort();
}

void* stack_top(const vx_fiber* fiber) {
    return static_cast<char*>(fiber->stack) + fiber->mapped;
}

// From the loop into the fiber, back when it parks or ends.
void enter(vx_fiber_thread* thread, vx_fiber* fiber) {
    t_thread = thread;
    thread->current = fiber;
#if defined(VX_FIBER_TSAN)
    if (thread->loop_tsan_fiber == nullptr) {
        thread->loop_tsan_fiber = __tsan_get_current_fiber();
    }
    __tsan_switch_to_fiber(fiber->tsan_fiber, 0);
#endif
#if defined(VX_FIBER_ASAN)
    size_t guard = page_size();
    __sanitizer_start_switch_fiber(&thread->loop_fake_stack,
                                   static_cast<char*>(fiber->stack) + guard,
                                   fiber->mapped - guard);
#endif
    vx_fiber_switch(&thread->loop_sp, fiber->sp);
#if defined(VX_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(thread->loop_fake_stack, nullptr, nullptr);
#endif
}

}  // namespace

vx_fiber* vx_fiber_create(size_t stack_size) {
#if !defined(__x86_64__)
    (void)stack_size;
    return nullptr;
#endif
    size_t page = page_size();
    size_t size = (stack_size + page - 1) / page * page + page;
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
        return nullptr;
    }
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, size);
        return nullptr;
    }
    auto* fiber = new vx_fiber;
    fiber->stack = map;
    fiber->mapped = size;
#if defined(VX_FIBER_TSAN)
    fiber->tsan_fiber = __tsan_create_fiber(0);
#endif
    return fiber;
}

void vx_fiber_destroy(vx_fiber* fiber) {
    if (fiber == nullptr) {
        return;
    }
#if defined(VX_FIBER_TSAN)
    __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
    munmap(fiber->stack, fiber->mapped);
    delete fiber;
}

void vx_fiber_start(vx_fiber_thread* thread, vx_fiber* fiber, vx_fiber_main main, void* arg) {
    fiber->main = main;
    fiber->arg = arg;
    fiber->done = false;
    fiber->fake_stack = nullptr;
    // The first switch pops: the control words, r15, r14, r13 (the function), r12 (its
    // argument), rbx, rbp, and returns into vx_fiber_entry with the stack 16-byte aligned for
    // its call.
    auto* top = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(stack_top(fiber)) &
                                            ~uintptr_t{15});
    uint64_t* sp = top - 10;
    uint32_t mxcsr = 0;
    uint16_t fpucw = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    sp[0] = static_cast<uint64_t>(mxcsr) | static_cast<uint64_t>(fpucw) << 32;
    sp[1] = 0;                                          // r15
    sp[2] = 0;                                          // r14
    sp[3] = reinterpret_cast<uint64_t>(&vx_fiber_run);  // r13
    sp[4] = reinterpret_cast<uint64_t>(fiber);          // r12
    sp[5] = 0;                                          // rbx
    sp[6] = 0;                                          // rbp
    sp[7] = reinterpret_cast<uint64_t>(&vx_fiber_entry);
    sp[8] = 0;
    sp[9] = 0;
    fiber->sp = sp;
    enter(thread, fiber);
}

void vx_fiber_resume(vx_fiber_thread* thread, vx_fiber* fiber) {
    enter(thread, fiber);
}

void vx_fiber_yield(vx_fiber_thread* thread) {
    vx_fiber* fiber = thread->current;
    thread->current = nullptr;
#if defined(VX_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&fiber->fake_stack, thread->loop_stack_bottom,
                                   thread->loop_stack_size);
#endif
#if defined(VX_FIBER_TSAN)
    __tsan_switch_to_fiber(thread->loop_tsan_fiber, 0);
#endif
    vx_fiber_switch(&fiber->sp, thread->loop_sp);
#if defined(VX_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fiber->fake_stack, &thread->loop_stack_bottom,
                                    &thread->loop_stack_size);
#endif
}

namespace {

// Up to this many parked fibers a wait is one poll over their descriptors: nothing is
// registered, and a park makes no system call. Under load one poll finds many of them ready, so
// its cost per request stays below a re-arm's; beyond this a thread that polls all of them for
// every few answers would lose more than it saves, so the parked descriptors go into the
// thread's epoll set (one-shot, armed at each park), until every fiber armed there has been
// resumed.
constexpr int kPollMost = 256;
constexpr uint64_t kNestedTag = 0;  // the nested set's event in the epoll set (fibers: never 0)
constexpr int kEvents = 16;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

VxFiberLoop::VxFiberLoop(size_t stack_size, switch_hook hook, void* hook_arg,
                         void (*destroy_user)(void*))
    : m_stackSize(stack_size),
      m_hook(hook),
      m_hookArg(hook_arg),
      m_destroyUser(destroy_user) {}

VxFiberLoop::~VxFiberLoop() {
    while (vx_fiber* f = m_free) {
        m_free = f->next;
        if (m_destroyUser != nullptr && f->user != nullptr) {
            m_destroyUser(f->user);
        }
        vx_fiber_destroy(f);
    }
    if (m_waitSet >= 0) {
        ::close(m_waitSet);
    }
}

bool VxFiberLoop::arm(vx_fiber* f) {
    if (m_waitSet < 0) {
        m_waitSet = epoll_create1(EPOLL_CLOEXEC);
        if (m_waitSet < 0) {
            return false;
        }
    }
    // One-shot, the fiber as its event: the descriptor may stay in the set after the fiber's
    // wait (disarmed), and is armed again at its next park there.
    epoll_event ev{};
    ev.events = ((f->events & POLLIN) != 0 ? EPOLLIN : 0u) |
                ((f->events & POLLOUT) != 0 ? EPOLLOUT : 0u) | EPOLLONESHOT;
    ev.data.ptr = f;
    if (epoll_ctl(m_waitSet, EPOLL_CTL_MOD, f->fd, &ev) != 0 &&
        (errno != ENOENT || epoll_ctl(m_waitSet, EPOLL_CTL_ADD, f->fd, &ev) != 0)) {
        return false;
    }
    f->armed = true;
    ++m_armed;
    return true;
}

void VxFiberLoop::disarm(vx_fiber* f) {
    if (f->armed) {
        f->armed = false;
        --m_armed;
    }
}

vx_fiber* VxFiberLoop::take() {
    if (vx_fiber* f = m_free) {
        m_free = f->next;
        f->next = nullptr;
        return f;
    }
    return vx_fiber_create(m_stackSize);
}

void VxFiberLoop::finish(vx_fiber* fiber) {
    if (m_hook != nullptr) {
        m_hook(m_hookArg, nullptr);
    }
    if (fiber->done) {
        fiber->next = m_free;
        m_free = fiber;
    }
}

void VxFiberLoop::run(vx_fiber* fiber, vx_fiber_main main, void* arg) {
    if (m_hook != nullptr) {
        m_hook(m_hookArg, fiber);
    }
    vx_fiber_start(&m_thread, fiber, main, arg);
    finish(fiber);
}

int VxFiberLoop::park(int fd, short events, int timeout_ms) {
    vx_fiber* f = m_thread.current;
    if (f == nullptr) {
        return -1;
    }
    if (!m_nested && m_nestedFd >= 0) {
        m_nested = true;
    }
    // Looked at by the loop's next wait (no descriptor: a sleep).
    if (fd < 0 && timeout_ms < 0) {
        return -1;
    }
    f->fd = fd;
    f->events = static_cast<short>(events & (POLLIN | POLLOUT));
    f->armed = false;
    if (fd >= 0 && (m_armed > 0 || m_parkedCount >= kPollMost) && !arm(f)) {
        return -1;
    }
    f->deadline_ms = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    if (m_endBy >= 0 && (f->deadline_ms < 0 || f->deadline_ms > m_endBy)) {
        f->deadline_ms = m_endBy;
    }
    f->woke = 0;
    f->prev = nullptr;
    f->next = m_parked;
    if (m_parked != nullptr) {
        m_parked->prev = f;
    }
    m_parked = f;
    ++m_parkedCount;
    vx_fiber_yield(&m_thread);
    return f->woke;
}

void VxFiberLoop::unlinkParked(vx_fiber* f) {
    if (f->prev != nullptr) {
        f->prev->next = f->next;
    } else {
        m_parked = f->next;
    }
    if (f->next != nullptr) {
        f->next->prev = f->prev;
    }
    f->next = f->prev = nullptr;
    --m_parkedCount;
}

void VxFiberLoop::pushReady(vx_fiber* f, int woke) {
    unlinkParked(f);
    f->woke = woke;
    if (m_readyTail != nullptr) {
        m_readyTail->next = f;
    } else {
        m_ready = f;
    }
    m_readyTail = f;
}

bool VxFiberLoop::wait(int timeout_ms) {
    if (m_armed > 0) {
        return waitArmed(timeout_ms);
    }
    int64_t now = now_ms();
    int64_t first = -1;
    m_polls.clear();
    m_pollFibers.clear();
    if (m_nested) {
        m_polls.push_back(pollfd{m_nestedFd, POLLIN, 0});
    }
    for (vx_fiber* f = m_parked; f != nullptr; f = f->next) {
        if (f->deadline_ms >= 0 && (first < 0 || f->deadline_ms < first)) {
            first = f->deadline_ms;
        }
        if (f->fd >= 0) {
            m_polls.push_back(pollfd{f->fd, f->events, 0});
            m_pollFibers.push_back(f);
        }
    }
    if (first >= 0) {
        int64_t left = first > now ? first - now : 0;
        if (timeout_ms < 0 || left < timeout_ms) {
            timeout_ms = static_cast<int>(left);
        }
    }
    int n = poll(m_polls.data(), m_polls.size(), timeout_ms);
    bool nested = false;
    if (n > 0) {
        size_t base = m_nested ? 1 : 0;
        nested = base != 0 && m_polls[0].revents != 0;
        // The parked list is newest first: the oldest wait is resumed first.
        for (size_t i = m_pollFibers.size(); i-- > 0;) {
            if (m_polls[base + i].revents != 0) {
                pushReady(m_pollFibers[i], 1);
            }
        }
    }
    if (first >= 0) {
        now = now_ms();
        for (vx_fiber* f = m_parked; f != nullptr;) {
            vx_fiber* next = f->next;
            if (f->deadline_ms >= 0 && f->deadline_ms <= now) {
                pushReady(f, 0);
            }
            f = next;
        }
    }
    return nested;
}

int VxFiberLoop::firstDeadline(int timeout_ms, int64_t now, bool* any) const {
    int64_t first = -1;
    for (vx_fiber* f = m_parked; f != nullptr; f = f->next) {
        if (f->deadline_ms >= 0 && (first < 0 || f->deadline_ms < first)) {
            first = f->deadline_ms;
        }
    }
    *any = first >= 0;
    if (first >= 0) {
        int64_t left = first > now ? first - now : 0;
        if (timeout_ms < 0 || left < timeout_ms) {
            timeout_ms = static_cast<int>(left);
        }
    }
    return timeout_ms;
}

bool VxFiberLoop::waitArmed(int timeout_ms) {
    // Those parked before the set was taken into use are armed now; one that cannot be is
    // resumed as ready, and its transfer finds out what the descriptor holds.
    for (vx_fiber* f = m_parked; f != nullptr;) {
        vx_fiber* next = f->next;
        if (f->fd >= 0 && !f->armed && !arm(f)) {
            pushReady(f, 1);
        }
        f = next;
    }
    if (m_nested && !m_setNested) {
        epoll_event nest{};
        nest.events = EPOLLIN;
        nest.data.u64 = kNestedTag;
        m_setNested = epoll_ctl(m_waitSet, EPOLL_CTL_ADD, m_nestedFd, &nest) == 0;
    }
    bool anyDeadline = false;
    int64_t now = now_ms();
    timeout_ms = firstDeadline(timeout_ms, now, &anyDeadline);
    if (m_ready != nullptr) {
        timeout_ms = 0;  // one that could not be armed runs at once
    }
    epoll_event events[kEvents];
    int n = epoll_wait(m_waitSet, events, kEvents, timeout_ms);
    bool nested = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kNestedTag) {
            nested = true;
        } else {
            auto* f = static_cast<vx_fiber*>(events[i].data.ptr);
            disarm(f);
            pushReady(f, 1);
        }
    }
    if (anyDeadline) {
        now = now_ms();
        for (vx_fiber* f = m_parked; f != nullptr;) {
            vx_fiber* next = f->next;
            if (f->deadline_ms >= 0 && f->deadline_ms <= now) {
                // Its one-shot event is still armed: out of the set, so that a late answer
                // wakes nobody.
                if (f->armed) {
                    epoll_ctl(m_waitSet, EPOLL_CTL_DEL, f->fd, nullptr);
                    disarm(f);
                }
                pushReady(f, 0);
            }
            f = next;
        }
    }
    if (m_armed == 0) {
        // Back to the poll: the nested descriptor leaves the set (each of its events would
        // call into it).
        leaveSet();
    }
    return nested;
}

void VxFiberLoop::leaveSet() {
    if (m_setNested) {
        epoll_ctl(m_waitSet, EPOLL_CTL_DEL, m_nestedFd, nullptr);
        m_setNested = false;
    }
}

void VxFiberLoop::runReady() {
    while (vx_fiber* f = m_ready) {
        m_ready = f->next;
        if (m_ready == nullptr) {
            m_readyTail = nullptr;
        }
        f->next = nullptr;
        if (m_hook != nullptr) {
            m_hook(m_hookArg, f);
        }
        vx_fiber_resume(&m_thread, f);
        finish(f);
    }
}

void VxFiberLoop::unnest() {
    leaveSet();
    m_nested = false;
}

void VxFiberLoop::drain(int64_t until_ms) {
    unnest();
    m_nestedFd = -1;
    m_endBy = until_ms;
    if (m_endBy >= 0) {
        for (vx_fiber* f = m_parked; f != nullptr; f = f->next) {
            if (f->deadline_ms < 0 || f->deadline_ms > m_endBy) {
                f->deadline_ms = m_endBy;
            }
        }
    }
    while (m_parkedCount > 0 || m_ready != nullptr) {
        if (m_ready == nullptr) {
            wait(-1);
        }
        runReady();
    }
    m_endBy = -1;
}
