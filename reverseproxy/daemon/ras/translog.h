// The daemon's transaction log: numbered events along the request road and, at the end of a
// request, one record of its data items, sent to the transaction-log service (platform
// kstranslog) under the component "ks.vexgard". One process-wide handle, set by
// translog_register as each worker starts and read by other threads meanwhile (the junctions'
// health checks run before the workers), so it is atomic; every operation does nothing while
// it is null.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kstranslog/kstranslog.h"

struct h_s_t;
class HTTPRequest;
class HTTPResponse;

inline constexpr char TRANSLOG_COMPONENT_NAME[] = "ks.vexgard";

// The handle (null until registered).
extern std::atomic<ks_trans_handle_t> g_translog_handle;

void translog_register();
void translog_deregister();

// Records an event along the road: nothing while the handle is null or the log is off (the
// usual case, told inline so that the road's many events cost no call).
inline void translog_event(uint32_t event) {
    if (!ks_trans_maybe_on()) {
        return;
    }
    ks_trans_handle_t handle = g_translog_handle.load(std::memory_order_acquire);
    if (handle != nullptr) {
        ks_trans_record_event(handle, event);
    }
}
// Records the request's items (Host, client port, request count, status, response bytes,
// identity type, principal, protocol) and ends the transaction; nothing without a response
// or request, or while the component is off.
void translog_finalize_request(h_s_t* context, HTTPResponse* response, HTTPRequest* request);
