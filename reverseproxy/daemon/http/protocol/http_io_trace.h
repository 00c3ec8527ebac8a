// Trace of the HTTP parser and writer: detail lines at level 9 of the runtime's HTTP trace
// sub-component (entry and exit lines come from the URL room's helpers, same sub-component).
// Every call tests the level first; trace output never changes a result.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/urls/url_trace.h"

inline bool http_trace_on(int level) { return vxurl::http_sub_level() >= level; }
// The sub-component's level now, for a caller that looks once for a whole message.
inline int http_trace_level() { return vxurl::http_sub_level(); }
void http_trace_detail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Entry on construction; exit with the status that the owner leaves in *status. Both lines
// are written when the level is 8 or above at construction: the level is looked at once.
class http_trace_scope {
  public:
    http_trace_scope(const char* function, const uint32_t* status)
        : http_trace_scope(function, status, vxurl::url_trace_entries_on()) {}
    // on: the caller's own look at the level (level 8 or above).
    http_trace_scope(const char* function, const uint32_t* status, bool on)
        : function_(function), status_(status), on_(on) {
        if (on_) {
            vxurl::url_trace_entry(function);
        }
    }
    ~http_trace_scope() {
        if (on_) {
            vxurl::url_trace_exit(function_, status_ != nullptr ? *status_ : 0);
        }
    }
    http_trace_scope(const http_trace_scope&) = delete;
    http_trace_scope& operator=(const http_trace_scope&) = delete;

  private:
    const char* function_;
    const uint32_t* status_;
    bool on_;
};
