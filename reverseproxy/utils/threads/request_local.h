// Objects a thread keeps from one request to the next (cleared messages, scratch texts), one per
// request that runs at once on the thread: a worker serves each request on a fiber, and a
// request parked waiting for its back end leaves the thread to others. request_local<T>() is the
// running fiber's T, made at its first use and kept with the fiber; off a fiber, the thread's.
// A request nested within another on the same fiber finds the same object (its users mark it
// busy, as they did per thread).
#pragma once

#include <atomic>

#include "reverseproxy/utils/threads/thread_object.h"

struct request_local_slots {
    static constexpr int kSlots = 16;
    void* object[kSlots] = {};
    void (*destroy[kSlots])(void*) = {};
    ~request_local_slots() {
        for (int i = 0; i < kSlots; ++i) {
            if (object[i] != nullptr) {
                destroy[i](object[i]);
            }
        }
    }
};

// The running fiber's slots (null: the thread's own); set by the worker at each switch.
request_local_slots*& request_local_current();
// The thread's own slots.
request_local_slots& request_local_thread();
// A slot index for a new type (process-wide).
int request_local_index();

template <typename T>
T& request_local() {
    static const int index = request_local_index();
    request_local_slots* slots = request_local_current();
    if (slots == nullptr) {
        slots = &request_local_thread();
    }
    void* object = slots->object[index];
    if (object == nullptr) {
        object = new T();
        slots->object[index] = object;
        slots->destroy[index] = [](void* p) { delete static_cast<T*>(p); };
    }
    return *static_cast<T*>(object);
}
