/*
 * Keeps the trace component in one atomic pointer that the other functions load on each call.
 * Until create has stored it, enabled answers false and both print functions drop their line,
 * while get asserts. The print functions share a helper that tests the level before passing the
 * arguments on.
 */
#include "webplugin/proxyif/ipc/proxy_if_log.h"

#include <atomic>
#include <cstdarg>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/trace/trace.h"

namespace {
std::atomic<GTWTrace*> g_trace{nullptr};

void vline(int level, const char* file, unsigned line, const char* format, va_list args) {
    GTWTrace* t = g_trace.load(std::memory_order_acquire);
    // A negative level is refused before the cast, which would turn -1 into 4294967295.
    if (t == nullptr || level < 0 || !t->enabled(static_cast<uint32_t>(level)))
        return;
    t->vftrace(static_cast<uint32_t>(level), file, static_cast<int>(line), format, args);
}
}  // namespace

void GTWProxyIFLog::create(GTWLog* log) {
    if (g_trace.load() != nullptr)
        return;
    GTWTraceRegistry::initialize();
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the writes made before it. Without a registry the pointer stays null and a later create
    // tries again.
    if (registry != nullptr)
        g_trace.store(registry->add("kswebgtw.proxy-if", 0, log), std::memory_order_release);
}

GTWTrace* GTWProxyIFLog::get() {
    GTWTrace* m_trace = g_trace.load(std::memory_order_acquire);
    GTW_ASSERT(m_trace);
    return m_trace;
}

bool GTWProxyIFLog::enabled(int level) {
    GTWTrace* t = g_trace.load(std::memory_order_acquire);
    return t != nullptr && level >= 0 && t->enabled(static_cast<uint32_t>(level));
}

int GTWProxyIFLog::fprintf(const char* file, unsigned line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vline(7, file, line, format, args);
    va_end(args);
    return 1;
}

int GTWProxyIFLog::lfprintf(int level, const char* file, unsigned line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vline(level, file, line, format, args);
    va_end(args);
    return 1;
}
