// Runtime trace: a trace handle names a serviceability component and a sub-component; every
// line carries the client address that the calling thread is serving, in square brackets.
#pragma once

#include <cstdint>

#include "serviceability/svc/ks_svc.h"

extern "C" {

struct vrwtrace_s_t {
    dce_svc_handle_t handle;
    uint32_t subcomponent;
};

// Index 0 "ksweb.wan.azn", 1 "ksweb.wan.zorb", 2 "ksweb.wan.spnego".
extern vrwtrace_s_t* g_vrwrte_trace_components[3];

vrwtrace_s_t* vrwtrace_init(dce_svc_handle_t handle, uint32_t subcomponent);
vrwtrace_s_t* vrwtrace_setup();
// Records the calling thread's client address (at most 65 characters); null changes nothing.
void vrwtrace_set_thread_ip(const char* address);
// Writes one line at the level; callers test the sub-component's level first.
void vrwrealtrace(vrwtrace_s_t* trace, const char* file, int line, uint32_t level,
                  const char* format, ...) __attribute__((format(printf, 5, 6)));
}

// The sub-component's current debug level (asked before every trace line: no call once the
// component is set up).
inline uint32_t vrwtrace_level(const vrwtrace_s_t* trace) {
    if (trace == nullptr || trace->handle == nullptr) {
        return 0;
    }
    return ks_svc_debug_level(trace->handle, static_cast<int>(trace->subcomponent)) & 0xF;
}

#define VRWTRACE(t, level, ...)                                                    \
    do {                                                                           \
        if ((t) != nullptr && vrwtrace_level(t) >= static_cast<uint32_t>(level)) { \
            vrwrealtrace((t), __FILE__, __LINE__, (level), __VA_ARGS__);           \
        }                                                                          \
    } while (0)
