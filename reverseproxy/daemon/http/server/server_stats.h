// The request timers of the connection's protocol component ("ksweb.http" for plain TCP,
// "ksweb.https" for SSL) as the worker (bucket 0, the whole queue entry) and the request road
// (bucket 1, one parsed request) run them. A timer whose component is off at its start stays
// zeroed, so its stop counts nothing; connections of other types (internal calls) are not
// timed.
#pragma once

#include "reverseproxy/daemon/ras/stats/vx_stats.h"

inline void vx_server_timer_start(int physical_type, vx_stats_timer* timer, int bucket) {
    *timer = vx_stats_timer{0, 0};
    if (physical_type == 1 && _vx_stats_http_enabled.load(std::memory_order_relaxed) != 0) {
        vx_stats_http_time_start(timer, bucket);
    } else if (physical_type == 2 &&
               _vx_stats_https_enabled.load(std::memory_order_relaxed) != 0) {
        vx_stats_https_time_start(timer, bucket);
    }
}

inline void vx_server_timer_stop(int physical_type, vx_stats_timer* timer, int bucket) {
    if (physical_type == 1) {
        vx_stats_http_time_stop(timer, bucket);
    } else if (physical_type == 2) {
        vx_stats_https_time_stop(timer, bucket);
    }
}

// Counts one parsed request of the connection's protocol when its component is on.
inline void vx_server_count_request(int physical_type) {
    if (physical_type == 1 && _vx_stats_http_enabled.load(std::memory_order_relaxed) != 0) {
        vx_stats_http_req();
    } else if (physical_type == 2 &&
               _vx_stats_https_enabled.load(std::memory_order_relaxed) != 0) {
        vx_stats_https_req();
    }
}
