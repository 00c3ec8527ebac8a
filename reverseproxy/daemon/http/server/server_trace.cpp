/*
 * Puts the request server's trace lines and client connection notes behind level tests, so that
 * text is formatted or passed on only when the level asks for it.
 */
#include "reverseproxy/daemon/http/server/server_trace.h"

#include <cstdarg>
#include <cstdio>

#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/snoop.h"

namespace vxserver {

namespace {
constexpr int kHttpSub = 4;
}

bool server_trace_on(int level) {
    return vrw_svc_debug_level(VRW_SVC_WWA, kHttpSub) >= level;
}

void server_trace(int level, const char* format, ...) {
    if (!server_trace_on(level)) {
        return;
    }
    // vsnprintf cuts a longer line to 511 characters and its terminator.
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, kHttpSub, level, line);
}

ks_trace_component_public* client_snoop() {
    // Registration is tried once, on first use; a failure is remembered as null and not retried.
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        if (ks_trace_register_component("ksweb.snoop.client", &r) != 0) {
            r = nullptr;
        }
        return r;
    }();
    return record;
}

void client_snoop_note(int sock, const char* text) {
    if (client_snoop_on(8)) {
        // The text goes through "%s", so percent signs in it are not read as conversions.
        vrw_snoop_real_note(client_snoop(), sock, "%s", text);
    }
}

}  // namespace vxserver
