// Trace of the request server: detail lines (level 9) on the "http" sub-component of the
// runtime's "wwa" serviceability component (entry and exit lines come from the URL room's
// helpers, same sub-component), and the "ksweb.snoop.client" snoop component of client
// connections. Every call tests the level
// first, so a quiet trace costs one load.
#pragma once

#include <cstdint>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"

namespace vxserver {

bool server_trace_on(int level);
void server_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The client snoop component, or null when it cannot be registered.
ks_trace_component_public* client_snoop();
inline bool client_snoop_on(uint32_t above) {
    ks_trace_component_public* c = client_snoop();
    return c != nullptr && c->level.load(std::memory_order_relaxed) > above;
}
void client_snoop_note(int sock, const char* text);


}  // namespace vxserver
