// Trace and outside catalogue messages of the certificate-mapping add-on.
#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/vraudutl/trace.h"

namespace {

// Sends trace lines to a registered trace component, or to standard output until there is one, and
// writes catalogue messages to standard error. The two atomics are the shared state: the component
// pointer decides both the destination and which level counts.
std::atomic<uint32_t> g_log_level{0};
std::atomic<ks_trace_component_public*> g_component{nullptr};

}  // namespace

uint32_t certmap_trace_level() {
    ks_trace_component_public* c = g_component.load(std::memory_order_acquire);
    return c != nullptr ? c->level.load(std::memory_order_relaxed) : g_log_level.load();
}

// Once a component is registered its own level filters the lines, and this value no longer does.
void certmap_set_log_level(uint32_t level) { g_log_level = level; }
uint32_t certmap_log_level() { return g_log_level; }

uint32_t certmap_trace_register() {
    ks_trace_component_public* c = nullptr;
    uint32_t st = ks_trace_register_component("ks.cas.certmap", &c);
    if (st != KS_TRACE_S_OK || c == nullptr) {
        return st != KS_TRACE_S_OK ? st : KS_TRACE_S_BAD_HANDLE;
    }
    // The level is set before the pointer is published, so threads that find the component find it
    // configured.
    ks_trace_set_level_with_agent(c, g_log_level, 0);
    g_component.store(c, std::memory_order_release);
    return 0;
}

void certmap_trace_at(const char* file, int line, uint32_t level, const char* format, ...) {
    ks_trace_component_public* c = g_component.load(std::memory_order_acquire);
    va_list args;
    va_start(args, format);
    if (c != nullptr) {
        if (level <= c->level.load(std::memory_order_relaxed)) {
            ks_vtrace(c, file, line, level, format, args);
        }
    } else if (level <= g_log_level.load()) {
        std::vfprintf(stdout, format, args);
        std::fflush(stdout);
    }
    va_end(args);
}

void certmap_message(const char* component, uint32_t severity, uint32_t number,
                     const char* format, ...) {
    // Longer inserts are cut to 2047 characters.
    char inserts[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(inserts, sizeof(inserts), format, args);
    va_end(args);
    const char* kind = severity == CERTMAP_SEV_FATAL ? "fatal"
                       : severity == CERTMAP_SEV_WARNING ? "warning" : "error";
    std::fprintf(stderr, "certmapauthn: %s %s 0x%08X: %s\n", component, kind, number, inserts);
}
