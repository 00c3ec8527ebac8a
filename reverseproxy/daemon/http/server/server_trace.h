// Trace of the request server: "CII" entry and exit lines (level 8) and detail lines (level 9)
// on the "http" sub-component of the runtime's "wwa" serviceability component, and the
// "ksweb.snoop.client" snoop component of client connections. Every call tests the level
// first, so a quiet trace costs one load.
#pragma once

#include <cstdint>

#include "platform/vraudutl/trace.h"

namespace vxserver {

bool server_trace_on(int level);
void server_trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void server_trace_entry(const char* function);
void server_trace_exit(const char* function);

// The client snoop component, or null when it cannot be registered.
ks_trace_component_public* client_snoop();
inline bool client_snoop_on(uint32_t above) {
    ks_trace_component_public* c = client_snoop();
    return c != nullptr && c->level.load(std::memory_order_relaxed) > above;
}
void client_snoop_note(int sock, const char* text);

class server_trace_scope {
  public:
    explicit server_trace_scope(const char* function) : function_(function) {
        server_trace_entry(function);
    }
    ~server_trace_scope() { server_trace_exit(function_); }
    server_trace_scope(const server_trace_scope&) = delete;
    server_trace_scope& operator=(const server_trace_scope&) = delete;

  private:
    const char* function_;
};

}  // namespace vxserver
