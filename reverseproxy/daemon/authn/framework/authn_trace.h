// The entry and exit lines of the authentication layer's operations on its trace component
// (level 6 for entry points, 8 for inner steps): "CEI ENTER <name>", then on leaving "CEI EXIT
// <name> with status=0x%8.8lx" with the status the operation reports.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/ras/snoop_trace.h"

// The component's level, read once by a function of the request road for all its lines.
inline uint32_t authn_trace_level() {
    return vrwtrace_level(g_vx_authn_trace);
}

// A line of the component at `level` when `current` (authn_trace_level() of the function)
// reaches it.
#define AUTHN_TRACE_AT(current, level, ...)                                           \
    do {                                                                              \
        if ((current) >= static_cast<uint32_t>(level)) {                              \
            vrwrealtrace(g_vx_authn_trace, __FILE__, __LINE__, (level), __VA_ARGS__); \
        }                                                                             \
    } while (0)

class AuthnCallTrace {
  public:
    // The level is asked once, for both lines.
    AuthnCallTrace(const char* name, const unsigned long* status, unsigned level = 6)
        : m_name(name),
          m_status(status),
          m_level(level),
          m_on(authn_trace_level() >= static_cast<uint32_t>(level)) {
        if (m_on) {
            vrwrealtrace(g_vx_authn_trace, __FILE__, __LINE__, m_level, "%s ENTER %s\n",
                         m_level <= 6 ? "CEI" : "CII", m_name);
        }
    }
    ~AuthnCallTrace() {
        if (m_on) {
            vrwrealtrace(g_vx_authn_trace, __FILE__, __LINE__, m_level,
                         "%s EXIT %s with status=0x%8.8lx\n", m_level <= 6 ? "CEI" : "CII", m_name,
                         m_status != nullptr ? *m_status : 0UL);
        }
    }
    AuthnCallTrace(const AuthnCallTrace&) = delete;
    AuthnCallTrace& operator=(const AuthnCallTrace&) = delete;

  private:
    const char* m_name;
    const unsigned long* m_status;
    unsigned m_level;
    bool m_on;
};
