// The trace component of the proxy interface, "kswebgtw.proxy-if": the channel, the worker
// pool and the worker loop write their detail lines through it (level 7 unless a line names
// another). Created once per process by the request manager or the plug-in's dispatcher.
#pragma once

#include <cstdint>

class GTWLog;
class GTWTrace;

class GTWProxyIFLog {
  public:
    // Registers the component with level 0 and the given log (null: the default log).
    static void create(GTWLog* log);
    // The component; an assertion failure when it was never created.
    static GTWTrace* get();
    // One line at level 7, or at the given level; formatted only when the level is on. A
    // process that never created the component writes nothing. Each returns 1.
    static int fprintf(const char* file, unsigned line, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    static int lfprintf(int level, const char* file, unsigned line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static bool enabled(int level);
};

// The level is tested first, so a line that is off costs neither the call nor its arguments
// (several of these lie on every request's path).
#define GTW_PROXYIF_TRACE(...) \
    (GTWProxyIFLog::enabled(7) ? GTWProxyIFLog::fprintf(__FILE__, __LINE__, __VA_ARGS__) : 1)
#define GTW_PROXYIF_LTRACE(level, ...)                                                         \
    (GTWProxyIFLog::enabled(level)                                                             \
         ? GTWProxyIFLog::lfprintf((level), __FILE__, __LINE__, __VA_ARGS__)                   \
         : 1)
