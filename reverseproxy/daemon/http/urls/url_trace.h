// Trace of the URL helpers: failure reasons (level 2) and the text before and after each stage
// (level 4) on the trace component "ksweb.url", each with a hex dump of the text; entry and
// exit lines (level 8) on the runtime's HTTP trace sub-component, also for the HTML filters. Every
// call first tests the level, so a quiet trace costs one load; trace output never changes a result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/vraudutl/trace.h"
#include "webruntime/webmsg/webmsg.h"

namespace vxurl {

// The HTTP sub-component of the runtime's "wwa" serviceability component.
inline constexpr int kHttpTraceSub = 4;

// The sub-component's trace level, as vrw_svc_debug_level(VRW_SVC_WWA, kHttpTraceSub) gives
// it, read in place: a set-up component's level is one word of its table (0 before the
// component is registered).
inline int http_sub_level() {
    dce_svc_handle_t h = wnd_svc_handle;
    return h != nullptr ? static_cast<int>(ks_svc_debug_level(h, kHttpTraceSub) & 0xF) : 0;
}

void url_trace_failure(const char* reason, const char* text, size_t length);
// The "ksweb.url" component once registered (null before that, or when it could not be):
// lets the callers of url_trace_text see a quiet level in place.
extern std::atomic<ks_trace_component_public*> url_trace_component_seen;
// url_trace_text past that look: registers the component, tests the level, writes the text.
void url_trace_text_out(const char* stage, const char* text, size_t length);
inline void url_trace_text(const char* stage, const char* text, size_t length) {
    ks_trace_component_public* c = url_trace_component_seen.load(std::memory_order_relaxed);
    if (c != nullptr && c->level.load(std::memory_order_relaxed) < 4) {
        return;
    }
    url_trace_text_out(stage, text, length);
}
// A line at level 9 of "ksweb.url" (parsed parts and reasons of the splitting helpers).
void url_trace_detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void url_trace_entry(const char* function);
void url_trace_exit(const char* function, uint32_t status);
// The same at the same level for operations that other parts of the daemon call: "CEI Entry: "
// and "CEI EXIT ... with status:".
void url_trace_api_entry(const char* function);
void url_trace_api_exit(const char* function, uint32_t status);
// Whether entry and exit lines are written (the HTTP sub-component at level 8 or above).
inline bool url_trace_entries_on() { return http_sub_level() >= 8; }

// Entry on construction, exit with status 0 on destruction; both when the level allows them
// at construction (the level is looked at once).
class url_trace_scope {
  public:
    explicit url_trace_scope(const char* function)
        : function_(function), on_(url_trace_entries_on()) {
        if (on_) {
            url_trace_entry(function);
        }
    }
    ~url_trace_scope() {
        if (on_) {
            url_trace_exit(function_, 0);
        }
    }
    url_trace_scope(const url_trace_scope&) = delete;
    url_trace_scope& operator=(const url_trace_scope&) = delete;

  private:
    const char* function_;
    bool on_;
};

// The same with "CEI" lines.
class url_trace_api_scope {
  public:
    explicit url_trace_api_scope(const char* function)
        : function_(function), on_(url_trace_entries_on()) {
        if (on_) {
            url_trace_api_entry(function);
        }
    }
    ~url_trace_api_scope() {
        if (on_) {
            url_trace_api_exit(function_, 0);
        }
    }
    url_trace_api_scope(const url_trace_api_scope&) = delete;
    url_trace_api_scope& operator=(const url_trace_api_scope&) = delete;

  private:
    const char* function_;
    bool on_;
};

}  // namespace vxurl
