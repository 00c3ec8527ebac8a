// The reverse proxy's statistics library: named statistics components published through the
// trace, statistics and audit layer (which switches, resets and reports them), their report
// lines and type-120 performance audit records, and the recording operations the daemon calls
// on the request road. The library owns every counter; counting never locks (except the
// session-cache counters, each counting thread's under a mutex of its own), never allocates
// (but a thread's first count takes its counter slot) and never fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/vraudutl/audit.h"
#include "platform/vraudutl/stats.h"

// A request timer held by the caller; all zero when it was not started.
struct vx_stats_timer {
    int32_t active;
    uint32_t start;
};

// The statistics record of one junction (owned by the junction).
struct vx_stats_jct_stat_t_s {
    std::atomic<int32_t> on;
    ks_trace_component_public* handle;
    char* name;  // "[junction]"
    std::atomic<uint32_t> requests;
    std::atomic<uint32_t> audit_requests;
    std::atomic<uint32_t> reprocess;
    std::atomic<uint32_t> audit_reprocess;
    std::atomic<uint32_t> total_time;
    std::atomic<uint32_t> audit_total_time;
    std::atomic<uint32_t> max_time;
    std::atomic<uint32_t> timed_count;
};

// The document cache's per-MIME-type record.
struct vx_stats_doccache_mime_t {
    char* mime_type;
    uint32_t size, count, max_size, default_max_age, max_entry_size, hits, hits_since_report,
        unused1, stale_hits, create_waits, no_room, additions, additions_since_report, aborts,
        deletions_since_report, deletes, updates, too_big_errors, mt_errors, unused2;
};
typedef void (*vx_stats_doccache_reset_fn)(void* context);
// Fills summary[6], the MIME-type count and a malloc'ed array of records; the status is 0 when
// it succeeded.
typedef void (*vx_stats_doccache_report_fn)(uint32_t summary[6], uint32_t* count,
                                            vx_stats_doccache_mime_t** records, uint32_t* status);

// On/off flags of the components that count (1 = on).
extern std::atomic<int32_t> _vx_stats_authn_enabled;
extern std::atomic<int32_t> _vx_stats_authz_enabled;
extern std::atomic<int32_t> _vx_stats_http_enabled;
extern std::atomic<int32_t> _vx_stats_https_enabled;
extern std::atomic<int32_t> _vx_stats_sescache_enabled;
extern std::atomic<int32_t> _vx_stats_certcallbackcache_enabled;
extern std::atomic<int32_t> _vx_stats_usersessidcache_enabled;

// Set-up and clean-up of every component but the document cache's.
void vx_stats_setup(uint32_t work_lists, const char* instance, char** configured);
void vx_stats_cleanup();
void vx_stats_jct_setup(const char* instance);
void vx_stats_jct_cleanup();
void vx_stats_doccache_setup(uint32_t mime_caches, vx_stats_doccache_reset_fn reset,
                             vx_stats_doccache_report_fn report, const char* instance);
void vx_stats_doccache_cleanup();
// Writes one performance audit record (type "average" or "addition").
void vx_stats_audit(VRAuditSink sink, const char* name, const char* description, uint32_t count,
                    const char* units, uint32_t first, uint32_t second, uint32_t third,
                    const char* type, const char* app_name, const char* resource_type);
// "label : [h:]mm:ss.mmm" as the reports print times (xmalloc'ed, at most 40 bytes).
char* vx_stats_time_text(const char* label, uint32_t ms);

// Timers.
void vx_stats_authn_time_start(vx_stats_timer* timer);
void vx_stats_authn_time_stop(vx_stats_timer timer);
void vx_stats_http_time_start(vx_stats_timer* timer, int bucket);
void vx_stats_http_time_stop(vx_stats_timer* timer, int bucket);
void vx_stats_https_time_start(vx_stats_timer* timer, int bucket);
void vx_stats_https_time_stop(vx_stats_timer* timer, int bucket);
void vx_stats_jct_time_start(vx_stats_jct_stat_t_s* record, vx_stats_timer* timer);
void vx_stats_jct_time_stop(vx_stats_jct_stat_t_s* record, vx_stats_timer* timer);

// Counters.
void vx_stats_authn_authn_pass();
void vx_stats_authn_authn_fail();
void vx_stats_authn_passwd_exp();
void vx_stats_authz_pass();
void vx_stats_authz_fail();
void vx_stats_http_req();
void vx_stats_https_req();
void vx_stats_jct_req(vx_stats_jct_stat_t_s* record);
void vx_stats_jct_reprocess(vx_stats_jct_stat_t_s* record);
#define VX_STATS_CACHE_OPS(cache)                 \
    void vx_stats_##cache##_hit();                \
    void vx_stats_##cache##_miss();               \
    void vx_stats_##cache##_add();                \
    void vx_stats_##cache##_del();                \
    void vx_stats_##cache##_inactive_timeout();   \
    void vx_stats_##cache##_lifetime_timeout();   \
    void vx_stats_##cache##_lru_expired();
VX_STATS_CACHE_OPS(sescache)
VX_STATS_CACHE_OPS(certcallbackcache)
VX_STATS_CACHE_OPS(usersessidcache)
#undef VX_STATS_CACHE_OPS

// Junction components ("ksweb.jct.N" or "ksweb.vhj.N").
vx_stats_jct_stat_t_s* vx_stats_jct_create(const char* name, bool virtual_host);
void vx_stats_jct_delete(vx_stats_jct_stat_t_s* record);

// The daemon's call-backs.
void vx_stats_threads_register_active(void (*fn)(int* active));
void vx_stats_threads_register_total(void (*fn)(int* total));
void vx_stats_threads_register_perworklist(void (*fn)(ks_stats_record_t* lines, uint32_t* count));
void vx_stats_threads_register_free_string(void (*fn)(void* text));
void vx_stats_jmt_register_hits(void (*fn)(uint32_t* hits));
void vx_stats_jmt_register_reset(void (*fn)());
void vx_stats_drains_register_stat_acquirer(void (*fn)(uint32_t values[10]));
void vx_stats_threads_audit(uint32_t active, const char* work_list);

// Test hook: the millisecond tick source (null: the monotonic clock).
void vx_stats_set_tick_source(uint32_t (*fn)());
