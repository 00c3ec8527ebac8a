#include "reverseproxy/utils/threads/request_local.h"

#include <cstdio>
#include <cstdlib>

namespace {
thread_local request_local_slots* t_current KS_STARTUP_TLS = nullptr;
std::atomic<int> g_next{0};
}  // namespace

request_local_slots*& request_local_current() {
    return *thread_object(&t_current);
}

request_local_slots& request_local_thread() {
    thread_local request_local_slots slots KS_STARTUP_TLS;
    return slots;
}

int request_local_index() {
    int index = g_next.fetch_add(1);
    if (index >= request_local_slots::kSlots) {
        fprintf(stderr, "request_local: more than %d kinds of object\n",
                request_local_slots::kSlots);
        abort();
    }
    return index;
}
