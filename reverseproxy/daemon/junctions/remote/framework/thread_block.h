// Spare memory blocks per thread for a class made and deleted once a request (the back-end
// exchange's body stream, the stateful-server record): the class's operator new takes one of
// the thread's spare blocks when it has one, its operator delete keeps the block for the
// thread's next object, so that a request on a warm thread makes no allocation for them. A
// thread keeps up to kSpares blocks: its requests wait for their back ends on fibers, many at
// once, each holding its own object meanwhile. A block made on one thread and deleted on
// another simply becomes a spare of the second thread. Blocks of another size (a derived
// class) go to the heap.
#pragma once

#include <cstddef>
#include <new>

#include "reverseproxy/utils/threads/thread_object.h"

template <typename T>
class thread_block {
  public:
    static constexpr unsigned kSpares = 64;

    static void* take(size_t size) {
        if (size == sizeof(T)) {
            slot& s = mine();
            if (s.count != 0) {
                return s.blocks[--s.count];
            }
        }
        return ::operator new(size);
    }
    static void give(void* block, size_t size) {
        if (block == nullptr) {
            return;
        }
        if (size == sizeof(T)) {
            slot& s = mine();
            if (s.count < kSpares && s.state != kGone) {
                if (s.state == kNew) {
                    arm();
                }
                s.blocks[s.count++] = block;
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    enum : unsigned char { kNew, kArmed, kGone };
    // Constant-initialised and trivially destroyed: reached without a guard or a look-up.
    struct slot {
        void* blocks[kSpares];
        unsigned count;
        unsigned char state;
    };
    // Frees the thread's spares when the thread ends; made by the thread's first kept block.
    struct reaper {
        ~reaper() {
            slot& s = mine();
            while (s.count != 0) {
                ::operator delete(s.blocks[--s.count]);
            }
            s.state = kGone;  // an object deleted later in the thread's exit goes to the heap
        }
    };
    static slot& mine() {
        thread_local constinit slot s KS_STARTUP_TLS = {{}, 0, kNew};
        return *thread_object(&s);
    }
    [[gnu::noinline, gnu::cold]] static void arm() {
        thread_local reaper r;
        (void)&r;
        mine().state = kArmed;
    }
};

// In a class: its objects through the thread's spare block.
#define KS_THREAD_BLOCK_ALLOCATION(T)                                          \
    static void* operator new(size_t size) {                                   \
        return thread_block<T>::take(size);                                    \
    }                                                                          \
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {   \
        try {                                                                  \
            return thread_block<T>::take(size);                                \
        } catch (...) {                                                        \
            return nullptr;                                                    \
        }                                                                      \
    }                                                                          \
    static void operator delete(void* block, size_t size) {                    \
        thread_block<T>::give(block, size);                                    \
    }                                                                          \
    static void operator delete(void* block, const std::nothrow_t&) noexcept { \
        thread_block<T>::give(block, 0);                                       \
    }
