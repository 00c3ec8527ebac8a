#include "reverseproxy/daemon/pending/jct_admin_stand_ins.h"

std::atomic<int> jct_release_junction_calls{0};

void jct_release_junction(Junction* junction) {
    if (junction != nullptr) {
        ++jct_release_junction_calls;
    }
}

Junction* jct_find_junction(const char*) {
    return nullptr;
}
