// Tracing of the session client: every line goes through the process-wide trace object (the
// most recently built client's, component "ksweb.dsess.client"). The dump of session data
// never shows the value of an item whose class names a credential, password or token.
#pragma once

#include <atomic>
#include <string>

#include "webruntime/soap/vrwsoap_trace.h"

struct vr_dsess_data_t;

extern std::atomic<VRWSOAPTrace*> g_ksv_trace;

#define KSV_TRACE(level, ...) VRWSOAP_TRACE(g_ksv_trace.load(), (level), __VA_ARGS__)

inline bool ksv_trace_on(int level) {
    VRWSOAPTrace* t = g_ksv_trace.load();
    return t != nullptr && t->enabled(level);
}

// The item class of the session index, which traces show by its tag (ksv_trace_id).
inline constexpr const char kKsvSessionIndexClass[] = "com.kelvani.vr.ksv.session-index";

// True for an item class whose value must not appear in traces.
bool ksv_secret_class(const char* dataClass);
// Seconds since the epoch (a text read with strtol base 0) in ctime form, at most 49
// characters, without the line feed; "" for a missing or empty text.
std::string ksv_time_text(const char* seconds);
// Level 9 dump: "sessionData (%p)" and one line per item (secret values hidden, the session
// index by its tag).
void ksv_trace_items(const vr_dsess_data_t* data);
