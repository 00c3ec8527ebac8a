// The reverse proxy's statistics components.
//
// Counters that no record layout fixes live in one slot per counting thread: only that thread
// writes its slot (relaxed loads and stores, no shared cache line between workers), and a report
// sums the slots. Resets and the audit period work on baselines (a copy = sum - baseline), and
// maxima and minima carry the generation of the period they belong to, so that neither the
// report nor a reset ever writes into a worker's slot. The session-cache counters sit in the
// slots too, each slot's pair under that slot's own mutex, so that counting takes a lock no
// other worker shares. The junction record's counters are as its layout fixes them.
#include "reverseproxy/daemon/ras/stats/vx_stats.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ksz/ksz.h"
#include "platform/ksz/zarray_list.h"
#include "serviceability/svc/ks_svc.h"

// Set from the configured list at registration and switched afterwards by the on and off
// callbacks. The counting functions below do not look at these flags: they count whether or not
// the flag is set.
std::atomic<int32_t> _vx_stats_authn_enabled{0};
std::atomic<int32_t> _vx_stats_authz_enabled{0};
std::atomic<int32_t> _vx_stats_http_enabled{0};
std::atomic<int32_t> _vx_stats_https_enabled{0};
std::atomic<int32_t> _vx_stats_sescache_enabled{0};
std::atomic<int32_t> _vx_stats_certcallbackcache_enabled{0};
std::atomic<int32_t> _vx_stats_usersessidcache_enabled{0};

namespace {

// Relaxed order is enough for counters because each is read for its own value and publishes no
// other data. The slots themselves become visible through the release and acquire operations on
// g_slots.
constexpr auto kRelaxed = std::memory_order_relaxed;
using Counter = std::atomic<uint32_t>;

#define VX_ASSERT_FALSE() ks___assert(0, "FALSE", __FILE__, __LINE__)

// ---------------------------------------------------------------------------------------------
// Ticks.

uint32_t (*g_tick_source)() = nullptr;

// Milliseconds cut to 32 bits, so the value wraps after 2^32 ms, about 49.7 days; only differences
// between two readings mean anything. For example, 12 s and 345678901 ns give 12345. An installed
// tick source replaces the clock completely.
uint32_t now_ms() {
    if (g_tick_source != nullptr) {
        return g_tick_source();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// ---------------------------------------------------------------------------------------------
// Per-thread slots.

// Written by the owning thread only.
inline void bump(Counter& c, uint32_t by = 1) {
    // A separate load and store, not an atomic increment. With a second writer counts would be
    // lost: both could read 5 and both store 6. Use it only on the calling thread's own slot.
    c.store(c.load(kRelaxed) + by, kRelaxed);
}

// A maximum or minimum of one period: a value from an older generation counts as unset.
struct Extreme {
    Counter value{0};
    Counter gen{0};
    // The first value of a new generation replaces the old one even when it is smaller. With 500
    // stored under generation 3, raise(12, 4) stores 12; a following raise(9, 4) changes nothing.
    void raise(uint32_t v, uint32_t current) {
        if (gen.load(kRelaxed) != current) {
            value.store(v, kRelaxed);
            gen.store(current, kRelaxed);
        } else if (v > value.load(kRelaxed)) {
            value.store(v, kRelaxed);
        }
    }
    // The mirror of raise: the first value of a generation is taken as it is, so the initial 0 or
    // an old period's minimum cannot win.
    void lower(uint32_t v, uint32_t current) {
        if (gen.load(kRelaxed) != current) {
            value.store(v, kRelaxed);
            gen.store(current, kRelaxed);
        } else if (v < value.load(kRelaxed)) {
            value.store(v, kRelaxed);
        }
    }
    // Returns 0 for a value of another period. That suits a maximum, where 0 never wins, but not a
    // minimum; authn_report therefore reads the generation of its minimum itself.
    uint32_t get(uint32_t current) const {
        return gen.load(kRelaxed) == current ? value.load(kRelaxed) : 0;
    }
};

// Total divided by count gives the average. Count and total grow for ever and are read against
// baselines, while the maximum restarts through its generation.
struct Bucket {
    Counter count, total;
    Extreme max;
};

// The enumerators are array indexes and the last one is the array size, so new counters go before
// it. kTimed counts stopped timers and kTotal sums their milliseconds; kPass, kFail and kPwdExp
// are counted separately from the timing.
enum AuthnCounter { kPass, kFail, kPwdExp, kTimed, kTotal, kAuthnCounters };
enum CacheCounter { kAdd, kDel, kHit, kMiss, kInactive, kLifetime, kLru, kCacheCounters };

// One thread's counters. The alignment also rounds the size up to a multiple of 64 bytes, so two
// slots never share a 64-byte block and one thread's writes do not disturb another's.
struct alignas(64) Slot {
    Counter authn[kAuthnCounters];
    Extreme authn_max;        // report period
    // Kept apart from authn_max because the two periods end at different moments: a report ends
    // the audit period but leaves the report maximum standing until a reset.
    Extreme authn_audit_max;  // audit period
    Extreme authn_audit_min;
    Counter authz[2];
    Counter reqs[2];       // http, https
    Bucket buckets[2][2];  // [http/https][worker/whole request]
    Counter caches[2][kCacheCounters];  // certificate call-back, user session id
    // The session cache's two copies, under this slot's own mutex: the owning thread takes it
    // to count (never contended but by a report or reset), which keeps the totals exact and
    // each thread's report and audit copies consistent with each other.
    pthread_mutex_t ses_lock = PTHREAD_MUTEX_INITIALIZER;
    uint64_t ses_report[kCacheCounters] = {};
    uint64_t ses_audit[kCacheCounters] = {};
    // Written before the slot is published and not changed afterwards, which lets readers walk the
    // list without a lock.
    Slot* next = nullptr;
};

// Head of a list that only grows. A slot stays in it after its thread has ended, so that thread's
// counts remain in the sums and a reader never meets a freed slot.
std::atomic<Slot*> g_slots{nullptr};
thread_local Slot* tl_slot = nullptr;

// Gives the calling thread its slot, creating and publishing it on the first count. Later calls
// cost one thread-local test.
Slot& slot() {
    if (tl_slot == nullptr) {
        auto* s = new Slot();
        s->next = g_slots.load(std::memory_order_acquire);
        // Pushes the slot at the head. When another thread gets in first, the failed exchange
        // writes the new head into s->next and the loop tries again. The release order makes the
        // finished slot visible to readers that load the head with acquire.
        while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_release,
                                              std::memory_order_acquire)) {
        }
        tl_slot = s;
    }
    return *tl_slot;
}

// Adds one counter over all slots in 64 bits, so two slots at 3000000000 give 6000000000. Counts
// made during the walk may or may not be included. The field function must return a reference,
// since an atomic cannot be copied.
template <typename F>
uint64_t sum(F field) {
    uint64_t total = 0;
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        total += field(*s).load(kRelaxed);
    }
    return total;
}

// The largest value that any slot recorded in generation gen; slots with no value in that
// generation contribute 0, which is also the result when there is none.
template <typename F>
uint32_t max_of(F field, uint32_t gen) {
    uint32_t m = 0;
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        uint32_t v = field(*s).get(gen);
        m = v > m ? v : m;
    }
    return m;
}

// The generations of the periods (report periods end at a reset, audit periods at a report).
std::atomic<uint32_t> g_authn_report_gen{1};
// The generations start at 1 while a new slot's start at 0, so a fresh slot's extremes count as
// unset without further set-up.
std::atomic<uint32_t> g_authn_audit_gen{1};
std::atomic<uint32_t> g_http_gen[2] = {1, 1};

// Baselines of the report and audit copies; guarded by the component's mutex.
struct Baselines {
    // One mutex for the authentication, authorization, HTTP and two slot-counted cache components.
    // It is not recursive, so a function holding it must not call another that takes it. Counting
    // threads never take it.
    std::mutex lock;
    uint64_t authn[kAuthnCounters] = {};
    // The audit period needs its own baselines for the average only; the pass, fail and expiry
    // counters are not audited.
    uint64_t authn_audit_timed = 0;
    uint64_t authn_audit_total = 0;
    uint64_t authz[2] = {};
    uint64_t reqs[2] = {};
    uint64_t buckets[2][2][2] = {};  // [proto][bucket][count/total]
    uint64_t caches[2][kCacheCounters] = {};
    // Moved by each report, while caches above is moved by each reset, so the two periods run
    // independently.
    uint64_t cache_audit[2][kCacheCounters] = {};
};
Baselines g_base;

// ---------------------------------------------------------------------------------------------
// Components.

struct Component {
    // The name is both the trace component's name and the key looked up in the configured list.
    // The sink stays null for components registered without one.
    const char* name;
    ks_trace_component_public* handle = nullptr;
    VRAuditSink sink = nullptr;
};

Component g_authn{"ksweb.authn"};
Component g_authz{"ksweb.authz"};
Component g_http[2] = {{"ksweb.http"}, {"ksweb.https"}};
Component g_threads{"ksweb.threads"};
Component g_jmt{"ksweb.jmt"};
Component g_sescache{"ksweb.sescache"};
Component g_drains{"ksweb.drains"};
Component g_certcache{"ksweb.certcallbackcache"};
Component g_usercache{"ksweb.usersessidcache"};
Component g_doccache{"ksweb.doccache"};
// Shared by all junction records, which have no Component of their own.
VRAuditSink g_jct_sink = nullptr;

bool g_setup = false;
// The component names configured at set-up. Clean-up leaves the list in place, so a later set-up
// keeps the names of the first one and ignores its own list.
ZArrayList* g_configured = nullptr;
std::string g_instance;

// Hooks through which other modules supply figures. They are atomic because a report may load one
// while it is being registered; each report loads the pointer once and calls that copy, so it
// cannot turn null between test and call.
std::atomic<void (*)(int*)> g_threads_active{nullptr};
std::atomic<void (*)(int*)> g_threads_total{nullptr};
std::atomic<void (*)(ks_stats_record_t*, uint32_t*)> g_threads_perworklist{nullptr};
std::atomic<void (*)(void*)> g_threads_free{nullptr};
std::atomic<void (*)(uint32_t*)> g_jmt_hits{nullptr};
std::atomic<void (*)()> g_jmt_reset{nullptr};
std::atomic<void (*)(uint32_t*)> g_drains_acquirer{nullptr};
// Plain pointers, unlike the hooks above: they are set in vx_stats_doccache_setup before the
// component is registered, so its callbacks find them in place.
vx_stats_doccache_reset_fn g_doc_reset = nullptr;
vx_stats_doccache_report_fn g_doc_report = nullptr;

// Last number given out, by kind: index 0 for ordinary junctions, 1 for virtual-host ones. Numbers
// are not reused when a record is deleted.
std::atomic<uint32_t> g_jct_numbers[2] = {0, 0};

// Whole-name, case-sensitive comparison; false for everything until set-up has built the list.
bool configured(const char* name) {
    if (g_configured == nullptr) {
        return false;
    }
    for (size_t i = 0; i < g_configured->size(); ++i) {
        if (strcmp(static_cast<ZUTF8String*>(g_configured->get(i))->c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

// Uses g_instance, so the instance name has to be stored before any sink is attached. The status
// is not examined; the caller gets whatever sink was returned.
VRAuditSink attach(const char* sink) {
    uint32_t st = 0;
    return VRAuditAttachSink2(sink, 0, 0, "UTF8", g_instance.c_str(), &st);
}

// Does nothing for a null sink and leaves null behind, so it can be called again for the same
// variable.
void detach(VRAuditSink* sink) {
    uint32_t st = 0;
    if (*sink != nullptr) {
        VRAuditDetachSink(sink, &st);
    }
    *sink = nullptr;
}

void free_text(void*, void* text) {
    free(text);
}

// Report lines.
void int_line(ks_stats_record_t* lines, uint32_t* n, const char* format, uint64_t value) {
    // Takes the next record and advances the line count. There is no bound check here: the number
    // of lines a report writes must fit the count in its component's descriptor.
    ks_stats_record_t& r = lines[(*n)++];
    r.kind = KS_STATS_LABEL_FORMAT;
    r.label.format = format;
    r.value_type = KS_STATS_VALUE_INT;
    // The record takes a 32-bit integer, so the value is reduced modulo 2^32; 4294967301 is stored
    // as 5.
    r.value.integer = static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Stores the pointer without copying. The text must therefore be heap memory that the component's
// free function can release, not a literal or a caller's buffer.
void text_line(ks_stats_record_t* lines, uint32_t* n, const char* format, char* text) {
    ks_stats_record_t& r = lines[(*n)++];
    r.kind = KS_STATS_LABEL_FORMAT;
    r.label.format = format;
    r.value_type = KS_STATS_VALUE_TEXT;
    r.value.text = text;
}

// The label is built into the text by vx_stats_time_text, so the line's own format is just "%s".
// Components using this need a free function in their descriptor.
void time_line(ks_stats_record_t* lines, uint32_t* n, const char* label, uint64_t ms) {
    text_line(lines, n, "%s", vx_stats_time_text(label, static_cast<uint32_t>(ms)));
}

void flag_on(void* flag) {
    static_cast<std::atomic<int32_t>*>(flag)->store(1, kRelaxed);
}
void flag_off(void* flag) {
    static_cast<std::atomic<int32_t>*>(flag)->store(0, kRelaxed);
}

// The trace component comes first, since the statistics registration needs its handle. The sink is
// attached last and only when a sink name is given.
void register_component(Component& c, std::atomic<int32_t>* flag, ks_stats_component_t d,
                        const char* sink) {
    if (ks_trace_register_component(c.name, &c.handle) != 0) {
        VX_ASSERT_FALSE();
    }
    if (flag != nullptr) {
        // The start value comes from the configured list and is stored before the callbacks that
        // can change it are registered.
        flag->store(configured(c.name) ? 1 : 0, kRelaxed);
    }
    if (ks_stats_register_component(c.handle, &d) != 0) {
        VX_ASSERT_FALSE();
    }
    if (sink != nullptr) {
        c.sink = attach(sink);
    }
}

// Looks the handle up by name and skips unregistering when there is none. The sink is detached
// last, after the report callback that writes to it has been unregistered.
void unregister_component(Component& c, bool trace_too) {
    ks_trace_component_public* h = nullptr;
    if (ks_trace_get_handle(c.name, &h) == 0 && h != nullptr) {
        ks_stats_unregister_component(h);
        if (trace_too) {
            ks_trace_unregister_component(h);
        }
    }
    detach(&c.sink);
}

// Flags of the components whose context is an index.
std::atomic<int32_t>* const kProtoFlags[2] = {&_vx_stats_http_enabled, &_vx_stats_https_enabled};
// Indexed like Slot::caches, so the context number 0 or 1 selects both the flag and the counters
// of the same cache.
std::atomic<int32_t>* const kCacheFlags[2] = {&_vx_stats_certcallbackcache_enabled,
                                              &_vx_stats_usersessidcache_enabled};
int proto_of(void* context);
void proto_on(void* context) {
    kProtoFlags[proto_of(context)]->store(1, kRelaxed);
}
void proto_off(void* context) {
    kProtoFlags[proto_of(context)]->store(0, kRelaxed);
}
void cache_on(void* context) {
    kCacheFlags[proto_of(context)]->store(1, kRelaxed);
}
void cache_off(void* context) {
    kCacheFlags[proto_of(context)]->store(0, kRelaxed);
}

// ---- ksweb.authn

void authn_reset(void*) {
    // Takes the present sums as the new zero point instead of clearing slots, which belong to
    // their threads. If a slot pair holds 40 and 25, the baseline becomes 65 and the next report
    // shows only what comes after.
    std::lock_guard g(g_base.lock);
    for (int i = 0; i < kAuthnCounters; ++i) {
        g_base.authn[i] = sum([i](Slot& s) -> Counter& { return s.authn[i]; });
    }
    // A reset starts a new audit period too, so time counted before it is not audited. The new
    // generations drop the old maxima and minimum together with the sums.
    g_base.authn_audit_timed = g_base.authn[kTimed];
    g_base.authn_audit_total = g_base.authn[kTotal];
    g_authn_report_gen.fetch_add(1, kRelaxed);
    g_authn_audit_gen.fetch_add(1, kRelaxed);
}

// Works in two steps: under the lock it takes sums, extremes and baselines and closes the audit
// period; after the lock it formats lines and sends the audit event. Slow output therefore does
// not hold up other components that use the mutex.
void authn_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    *n = 0;
    uint64_t now[kAuthnCounters];
    uint64_t audit_count;
    uint64_t audit_total;
    uint32_t audit_max;
    uint32_t audit_min;
    uint32_t report_max;
    {
        std::lock_guard g(g_base.lock);
        for (int i = 0; i < kAuthnCounters; ++i) {
            now[i] = sum([i](Slot& s) -> Counter& { return s.authn[i]; });
        }
        uint32_t agen = g_authn_audit_gen.load(kRelaxed);
        report_max = max_of([](Slot& s) -> Extreme& { return s.authn_max; },
                            g_authn_report_gen.load(kRelaxed));
        audit_max = max_of([](Slot& s) -> Extreme& { return s.authn_audit_max; }, agen);
        // Starts above every possible time, so the first real minimum replaces it.
        audit_min = UINT32_MAX;
        for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
            // Tests the generation directly because Extreme::get returns 0 for an unset value, and
            // that 0 would win the minimum.
            if (s->authn_audit_min.gen.load(kRelaxed) == agen) {
                uint32_t v = s->authn_audit_min.value.load(kRelaxed);
                audit_min = v < audit_min ? v : audit_min;
            }
        }
        // The audit figures use the raw sums, so they must be taken before the loop below
        // subtracts the report baselines. With baselines of 10 timings and 1000 ms and sums of 14
        // and 1200, the audit covers 4 timings and 200 ms, an average of 50 ms.
        audit_count = now[kTimed] - g_base.authn_audit_timed;
        audit_total = now[kTotal] - g_base.authn_audit_total;
        g_base.authn_audit_timed = now[kTimed];
        g_base.authn_audit_total = now[kTotal];
        // Ends the audit period: the next time each thread records falls under the new generation
        // and replaces its old extremes.
        g_authn_audit_gen.fetch_add(1, kRelaxed);
        for (int i = 0; i < kAuthnCounters; ++i) {
            now[i] -= g_base.authn[i];
        }
    }
    int_line(lines, n, "pass\t : %ld", now[kPass]);
    int_line(lines, n, "fail\t : %ld", now[kFail]);
    int_line(lines, n, "pwd exp\t : %ld", now[kPwdExp]);
    time_line(lines, n, "max\t", report_max);
    // The line is left out when nothing was timed, which avoids a division by zero; the report
    // then has five lines instead of six.
    if (now[kTimed] > 0) {
        time_line(lines, n, "avg\t", now[kTotal] / now[kTimed]);
    }
    // Nothing is audited for an empty period. A minimum still at UINT32_MAX is sent as 0: this can
    // happen when a thread has counted its timing but not yet stored its minimum.
    if (audit_count > 0) {
        vx_stats_audit(g_authn.sink, "Average Time per Authentication",
                       "Average Time per Authentication", static_cast<uint32_t>(audit_count), "ms",
                       audit_max, audit_min == UINT32_MAX ? 0 : audit_min,
                       static_cast<uint32_t>(audit_total / audit_count), "average", nullptr,
                       nullptr);
    }
    time_line(lines, n, "total\t", now[kTotal]);
}

// ---- ksweb.authz

void authz_reset(void*) {
    std::lock_guard g(g_base.lock);
    for (int i = 0; i < 2; ++i) {
        g_base.authz[i] = sum([i](Slot& s) -> Counter& { return s.authz[i]; });
    }
}

// Reads only, so repeated reports show the same period growing until authz_reset moves the
// baselines.
void authz_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    *n = 0;
    uint64_t v[2];
    {
        std::lock_guard g(g_base.lock);
        for (int i = 0; i < 2; ++i) {
            v[i] = sum([i](Slot& s) -> Counter& { return s.authz[i]; }) - g_base.authz[i];
        }
    }
    int_line(lines, n, "pass\t : %ld", v[0]);
    int_line(lines, n, "fail\t : %ld", v[1]);
}

// ---- ksweb.http, ksweb.https (context: the protocol index)

int proto_of(void* context) {
    // The context is a small index stored in the pointer itself, never an address, and must not be
    // dereferenced. The slot-counted caches use this function for their index as well.
    return static_cast<int>(reinterpret_cast<intptr_t>(context));
}

// Resets one protocol and leaves the other alone; each has its own baselines and generation.
void http_reset(void* context) {
    int p = proto_of(context);
    std::lock_guard g(g_base.lock);
    g_base.reqs[p] = sum([p](Slot& s) -> Counter& { return s.reqs[p]; });
    for (int b = 0; b < 2; ++b) {
        g_base.buckets[p][b][0] = sum([p, b](Slot& s) -> Counter& { return s.buckets[p][b].count; });
        g_base.buckets[p][b][1] = sum([p, b](Slot& s) -> Counter& { return s.buckets[p][b].total; });
    }
    g_http_gen[p].fetch_add(1, kRelaxed);
}

// Bucket 0 gives the "worker" lines and bucket 1 the "vexgard" lines. One line for requests plus
// up to three for each bucket make the seven lines of the descriptor.
void http_report(void* context, ks_stats_record_t* lines, uint32_t* n) {
    int p = proto_of(context);
    *n = 0;
    uint64_t reqs;
    uint64_t count[2];
    uint64_t total[2];
    uint32_t max[2];
    {
        std::lock_guard g(g_base.lock);
        reqs = sum([p](Slot& s) -> Counter& { return s.reqs[p]; }) - g_base.reqs[p];
        for (int b = 0; b < 2; ++b) {
            count[b] = sum([p, b](Slot& s) -> Counter& { return s.buckets[p][b].count; }) -
                       g_base.buckets[p][b][0];
            total[b] = sum([p, b](Slot& s) -> Counter& { return s.buckets[p][b].total; }) -
                       g_base.buckets[p][b][1];
            max[b] = max_of([p, b](Slot& s) -> Extreme& { return s.buckets[p][b].max; },
                            g_http_gen[p].load(kRelaxed));
        }
    }
    int_line(lines, n, "reqs\t : %lu", reqs);
    static const char* const kLabels[2][3] = {{"max-worker\t", "avg-worker\t", "total-worker\t"},
                                              {"max-vexgard\t", "avg-vexgard\t", "total-vexgard\t"}};
    for (int b = 0; b < 2; ++b) {
        time_line(lines, n, kLabels[b][0], max[b]);
        // No average without timings, since the count is the divisor; the maximum and total lines
        // are still written, as zero.
        if (count[b] != 0) {
            time_line(lines, n, kLabels[b][1], total[b] / count[b]);
        }
        time_line(lines, n, kLabels[b][2], total[b]);
    }
}

// ---- ksweb.threads, ksweb.jmt, ksweb.drains

void threads_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    // Both figures stay 0 when no function has been registered for them.
    int active = 0;
    int total = 0;
    if (auto fn = g_threads_active.load()) {
        fn(&active);
    }
    if (auto fn = g_threads_total.load()) {
        fn(&total);
    }
    *n = 0;
    int_line(lines, n, "active\t : %ld", static_cast<uint32_t>(active));
    int_line(lines, n, "total\t : %ld", static_cast<uint32_t>(total));
    // Appends its own lines after the two above, so it must go on from *n. The descriptor leaves
    // room for two lines per work list.
    if (auto fn = g_threads_perworklist.load()) {
        fn(lines, n);
    }
}

// Texts in this report come from the registered per-work-list function, so the matching registered
// release function is preferred; plain free is the fallback.
void threads_free(void*, void* text) {
    if (auto fn = g_threads_free.load()) {
        fn(text);
    } else {
        free(text);
    }
}

void jmt_reset(void*) {
    if (auto fn = g_jmt_reset.load()) {
        fn();
    }
}

void jmt_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    uint32_t hits = 0;
    if (auto fn = g_jmt_hits.load()) {
        fn(&hits);
    }
    *n = 0;
    int_line(lines, n, "hits\t : %ld", hits);
}

// Writes no lines until an acquirer is registered. The acquirer fills an array of ten values whose
// order must match the labels below.
void drains_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    *n = 0;
    auto fn = g_drains_acquirer.load();
    if (fn == nullptr) {
        return;
    }
    uint32_t v[10] = {};
    fn(v);
    static const char* const kLabels[10] = {
        "max # of draining FDs  : %ld", "# of failed closes     : %ld",
        "# of failed selects    : %ld", "# of FDs closed >HIWAT : %ld",
        "# of FDs closed >FLOOD : %ld", "# of timed-out FDs     : %ld",
        "# of idle awakenings   : %ld", "# of bytes drained     : %ld",
        "# of drained FDs       : %ld", "avg # of bytes drained : %ld"};
    for (int i = 0; i < 10; ++i) {
        int_line(lines, n, kLabels[i], v[i]);
    }
}

// ---- the caches

struct CacheTexts {
    const char* names[4];
    const char* descriptions[4];
};

const CacheTexts kSescacheTexts = {
    {"session-cache hits", "session-cache misses", "session-cache additions",
     "session-cache deletions"},
    {"The number of requests that resulted in a session cache hit - that is, the user had a "
     "session cache entry and it was successfully referenced",
     "The number of requests that missed a session cache hit",
     "The number of entries that have been added to the session cache",
     "The number of entries that have been deleted from the cache"}};
const CacheTexts kCertTexts = {
    {"certcallback-cache hits", "certcallback-cache misses", "certcallback-cache additions",
     "certcallback-cache deletions"},
    {"The number of requests that resulted in a stepup to certificate callback cache hit",
     "The number of requests that missed a stepup to certificate callback cache hit",
     "The number of entries that have been added to the stepup to certificate callback cache",
     "The number of entries that have been deleted from the stepup to certificate callback "
     "cache"}};
const CacheTexts kUserTexts = {
    {"usersessid-cache hits", "usersessid-cache misses", "usersessid-cache additions",
     "usersessid-cache deletions"},
    {"The number of requests that resulted in a user session id cache hit",
     "The number of requests that missed a user session id cache hit",
     "The number of entries that have been added to the user session id cache",
     "The number of entries that have been deleted from the user session id cache"}};

// Common output of the three caches: seven report lines from the report copy, then four audit
// events from the audit copy. Both arrays are indexed by CacheCounter. Inactive, lifetime and LRU
// expiries appear in the report only.
void cache_lines(ks_stats_record_t* lines, uint32_t* n, const uint64_t report[kCacheCounters],
                 const uint64_t audit[kCacheCounters], VRAuditSink sink, const CacheTexts& texts) {
    *n = 0;
    int_line(lines, n, "hit\t : %ld", report[kHit]);
    int_line(lines, n, "miss\t : %ld", report[kMiss]);
    int_line(lines, n, "add\t : %ld", report[kAdd]);
    int_line(lines, n, "del\t : %ld", report[kDel]);
    int_line(lines, n, "inactive : %ld", report[kInactive]);
    int_line(lines, n, "lifetime : %ld", report[kLifetime]);
    int_line(lines, n, "LRU expired : %ld", report[kLru]);
    // The order has to match names, descriptions and kUnits; entry 2 means additions in all four.
    // Reordering one of them alone would label values wrongly.
    static const int kAudited[4] = {kHit, kMiss, kAdd, kDel};
    static const char* const kUnits[4] = {"hits", "misses", "additions", "deletions"};
    for (int i = 0; i < 4; ++i) {
        auto v = static_cast<uint32_t>(audit[kAudited[i]]);
        vx_stats_audit(sink, texts.names[i], texts.descriptions[i], v, kUnits[i], v, 0, v,
                       "addition", nullptr, nullptr);
    }
}

// Session cache: the copies live in the counting threads' slots, each under its slot's mutex;
// the component's mutex serialises the reports, resets, set-up and clean-up that walk them.
pthread_mutex_t g_sescache_lock = PTHREAD_MUTEX_INITIALIZER;

// Both copies move under one lock, so a report never sees an event in one copy and not in the
// other.
void sescache_count(int which) {
    Slot& s = slot();
    pthread_mutex_lock(&s.ses_lock);
    ++s.ses_report[which];
    ++s.ses_audit[which];
    pthread_mutex_unlock(&s.ses_lock);
}

// Clears the report copy, and the audit copy too when `audit` is set.
void sescache_clear(bool audit) {
    // The component lock is taken before a slot lock, as in sescache_report; keeping that order
    // prevents a deadlock. Slots are locked one at a time, so a counting thread waits at most for
    // its own slot.
    pthread_mutex_lock(&g_sescache_lock);
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        pthread_mutex_lock(&s->ses_lock);
        memset(s->ses_report, 0, sizeof(s->ses_report));
        if (audit) {
            memset(s->ses_audit, 0, sizeof(s->ses_audit));
        }
        pthread_mutex_unlock(&s->ses_lock);
    }
    pthread_mutex_unlock(&g_sescache_lock);
}

// Leaves the audit copies alone, so events counted before a reset still reach the next audit.
void sescache_reset(void*) {
    sescache_clear(false);
}

// Adds up both copies and sends them on once all locks are released, so no counting thread waits
// for the audit output.
void sescache_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    uint64_t report[kCacheCounters] = {};
    uint64_t audit[kCacheCounters] = {};
    pthread_mutex_lock(&g_sescache_lock);
    for (Slot* s = g_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        pthread_mutex_lock(&s->ses_lock);
        for (int i = 0; i < kCacheCounters; ++i) {
            report[i] += s->ses_report[i];
            audit[i] += s->ses_audit[i];
        }
        // Cleared under the same slot lock as the read above, so an event counted meanwhile is
        // neither lost nor audited twice: it lands before the read or after the clear.
        memset(s->ses_audit, 0, sizeof(s->ses_audit));
        pthread_mutex_unlock(&s->ses_lock);
    }
    pthread_mutex_unlock(&g_sescache_lock);
    cache_lines(lines, n, report, audit, g_sescache.sink, kSescacheTexts);
}

// Certificate call-back and user session-id caches (context: the index in the slot).
void slot_cache_reset(void* context) {
    // Moves only the report baselines. The audit baselines stay, so the next audit still covers
    // everything since the last report.
    int c = proto_of(context);
    std::lock_guard g(g_base.lock);
    for (int i = 0; i < kCacheCounters; ++i) {
        g_base.caches[c][i] = sum([c, i](Slot& s) -> Counter& { return s.caches[c][i]; });
    }
}

// One sum serves both periods. With a sum of 40, a report baseline of 30 and an audit baseline of
// 35, the lines show 10 and the audit 5; the audit baseline then becomes 40.
void slot_cache_report(void* context, ks_stats_record_t* lines, uint32_t* n) {
    int c = proto_of(context);
    uint64_t report[kCacheCounters];
    uint64_t audit[kCacheCounters];
    {
        std::lock_guard g(g_base.lock);
        for (int i = 0; i < kCacheCounters; ++i) {
            uint64_t now = sum([c, i](Slot& s) -> Counter& { return s.caches[c][i]; });
            report[i] = now - g_base.caches[c][i];
            audit[i] = now - g_base.cache_audit[c][i];
            g_base.cache_audit[c][i] = now;
        }
    }
    cache_lines(lines, n, report, audit, c == 0 ? g_certcache.sink : g_usercache.sink,
                c == 0 ? kCertTexts : kUserTexts);
}

void slot_cache_count(int cache, int which) {
    bump(slot().caches[cache][which]);
}

// ---- junction components (context: the record)

void jct_on(void* context) {
    static_cast<vx_stats_jct_stat_t_s*>(context)->on.store(1, kRelaxed);
}
void jct_off(void* context) {
    static_cast<vx_stats_jct_stat_t_s*>(context)->on.store(0, kRelaxed);
}
// Clears report and audit counters alike, unlike the session cache's reset, so counts not yet
// audited are dropped. The stores are separate, so a request counted meanwhile may survive in one
// counter and not in another.
void jct_clear(vx_stats_jct_stat_t_s* r) {
    for (Counter* c : {&r->requests, &r->audit_requests, &r->reprocess, &r->audit_reprocess,
                       &r->total_time, &r->audit_total_time, &r->max_time, &r->timed_count}) {
        c->store(0, kRelaxed);
    }
}
// A reset also switches the record on, whatever its state was before.
void jct_reset(void* context) {
    auto* r = static_cast<vx_stats_jct_stat_t_s*>(context);
    r->on.store(1, kRelaxed);
    jct_clear(r);
}

// The report lines show totals since the last reset; the audit events cover the time since the
// last report. Reprocess events go to the audit only.
void jct_report(void* context, ks_stats_record_t* lines, uint32_t* n) {
    auto* r = static_cast<vx_stats_jct_stat_t_s*>(context);
    *n = 0;
    // The line gets its own copy of the name because free_text releases line texts, while r->name
    // must live as long as the record.
    size_t len = strlen(r->name) + 1;
    auto* name = static_cast<char*>(malloc(len));
    memcpy(name, r->name, len);
    text_line(lines, n, "%s", name);
    int_line(lines, n, "reqs\t : %lu", r->requests.load(kRelaxed));
    time_line(lines, n, "max\t", r->max_time.load(kRelaxed));
    uint32_t timed = r->timed_count.load(kRelaxed);
    if (timed != 0) {
        time_line(lines, n, "avg\t", r->total_time.load(kRelaxed) / timed);
    }
    time_line(lines, n, "total\t", r->total_time.load(kRelaxed));
    // exchange reads and clears in one step, so a request counted at the same moment goes to this
    // report or the next. A separate load and store could drop it.
    uint32_t t = r->audit_total_time.exchange(0, kRelaxed);
    uint32_t q = r->audit_requests.exchange(0, kRelaxed);
    uint32_t p = r->audit_reprocess.exchange(0, kRelaxed);
    vx_stats_audit(g_jct_sink, "Time per Request per Junction",
                   "The total time consumed by requests across this junction", t, "ms", t, 0, t,
                   "addition", r->name, "junction");
    vx_stats_audit(g_jct_sink, "Number of Requests Across Junction",
                   "The total number of requests routed across this junction", q, "requests", q,
                   0, q, "addition", r->name, "junction");
    vx_stats_audit(g_jct_sink, "Number of Requests Reprocessing Events per Junction",
                   "The total number of reprocess requests across this junction", p, "requests",
                   p, 0, p, "addition", r->name, "junction");
}

// ---- ksweb.doccache

void doccache_reset(void* context) {
    if (g_doc_reset != nullptr) {
        g_doc_reset(context);
    }
}

// Asks the registered function for a summary and an array with one record per MIME type, and frees
// that array on every path after the call.
void doccache_report(void*, ks_stats_record_t* lines, uint32_t* n) {
    *n = 0;
    if (g_doc_report == nullptr) {
        return;
    }
    uint32_t summary[6] = {};
    uint32_t count = 0;
    vx_stats_doccache_mime_t* records = nullptr;
    uint32_t status = 0;
    g_doc_report(summary, &count, &records, &status);
    // A failed call or an empty array gives no lines at all, not even the summary. Freeing is
    // harmless here when the pointer is still null.
    if (status != 0 || count == 0) {
        free(records);
        return;
    }
    // Uses summary[5], whereas the "Misses" line below uses summary[4]; the two elements are not
    // interchangeable.
    vx_stats_audit(g_doccache.sink, "document-cache misses",
                   "The number of times a URL is looked up in the document cache and not found.",
                   summary[5], "misses", summary[5], 0, summary[5], "addition", nullptr, nullptr);
    int_line(lines, n, "General Errors : %ld", summary[3]);
    int_line(lines, n, "Uncachable     : %ld", summary[0]);
    int_line(lines, n, "Pending Deletes: %ld", summary[2]);
    int_line(lines, n, "Pending Size   : %ld", summary[1]);
    int_line(lines, n, "Misses         : %ld", summary[4]);
    // Each MIME type takes one text line and fifteen integer lines, the sixteen per cache that
    // set-up registers. A line added here needs the descriptor's count raised too.
    for (uint32_t i = 0; i < count; ++i) {
        const vx_stats_doccache_mime_t& m = records[i];
        const char* type = m.mime_type != nullptr ? m.mime_type : "";
        // Copied because the line's text is released through free_text, apart from the records,
        // which are freed below.
        text_line(lines, n, "Cache MIME type  : %s", strdup(type));
        int_line(lines, n, "  Max size       : %ld", m.max_size);
        int_line(lines, n, "  Max entry size : %ld", m.max_entry_size);
        int_line(lines, n, "  Default max age : %ld", m.default_max_age);
        int_line(lines, n, "  Size           : %ld", m.size);
        int_line(lines, n, "  Count          : %ld", m.count);
        int_line(lines, n, "  Hits           : %ld", m.hits);
        int_line(lines, n, "  Stale hits     : %ld", m.stale_hits);
        int_line(lines, n, "  Create waits   : %ld", m.create_waits);
        int_line(lines, n, "  Cache no room  : %ld", m.no_room);
        int_line(lines, n, "  Additions      : %ld", m.additions);
        int_line(lines, n, "  Aborts         : %ld", m.aborts);
        int_line(lines, n, "  Deletes        : %ld", m.deletes);
        int_line(lines, n, "  Updates        : %ld", m.updates);
        int_line(lines, n, "  Too big errors : %ld", m.too_big_errors);
        int_line(lines, n, "  MT errors      : %ld", m.mt_errors);
        vx_stats_audit(g_doccache.sink, "document-cache hits",
                       "The number of successful lookups (documents successfully found in the "
                       "cache)",
                       m.hits_since_report, "hits", m.hits_since_report, 0, m.hits_since_report,
                       "addition", type, "mime-type");
        vx_stats_audit(g_doccache.sink, "document-cache additions",
                       "The number of successful new entries in the cache",
                       m.additions_since_report, "additions", m.additions_since_report, 0,
                       m.additions_since_report, "addition", type, "mime-type");
        vx_stats_audit(g_doccache.sink, "document-cache deletions",
                       "The number of cache entries deleted because the entry is stale (expired) "
                       "or the creation was aborted",
                       m.deletions_since_report, "deletions", m.deletions_since_report, 0,
                       m.deletions_since_report, "addition", type, "mime-type");
    }
    free(records);
}

// ---- timers

uint32_t elapsed_since(uint32_t start, uint32_t wrap_value) {
    uint32_t now = now_ms();
    // A reading below the start means the 32-bit tick wrapped. With start 4294967290 and now 10
    // the caller's wrap_value is returned, not a huge or computed time. Callers pass their present
    // maximum, so a wrapped timing cannot raise it.
    return now < start ? wrap_value : now - start;
}

void start_timer(vx_stats_timer* timer) {
    timer->active = 1;
    timer->start = now_ms();
}

// Ignores a null timer, one never started and a bucket outside 0 and 1. The timer stays active, so
// one start can be stopped for each bucket in turn.
void http_stop(int proto, vx_stats_timer* timer, int bucket) {
    if (timer == nullptr || timer->active != 1 || bucket < 0 || bucket > 1) {
        return;
    }
    Slot& s = slot();
    Bucket& b = s.buckets[proto][bucket];
    // Read once, so the wrap value and the new maximum refer to the same period even if a reset
    // comes in between.
    uint32_t gen = g_http_gen[proto].load(kRelaxed);
    uint32_t elapsed = elapsed_since(timer->start, b.max.get(gen));
    bump(b.count);
    bump(b.total, elapsed);
    b.max.raise(elapsed, gen);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

char* vx_stats_time_text(const char* label, uint32_t ms) {
    // Leading units that are zero are left out: 3723004 ms gives "1:02:03.004", 62005 gives
    // "1:02.005" and 250 gives "0.250", each after the label and " : ". The result is malloc
    // memory that the receiver must free, or null when there is none.
    uint32_t t = ms;
    uint32_t hours = t / 3600000;
    if (hours != 0) {
        t %= 3600000;
    }
    uint32_t minutes = t / 60000;
    if (minutes != 0) {
        t %= 60000;
    }
    uint32_t seconds = t / 1000;
    uint32_t millis = seconds != 0 ? t % 1000 : t;
    // The largest input, 4294967295 ms, gives "1193:02:47.295". With the longest label used here
    // that is 31 characters and the terminator; snprintf would cut a longer label's text short.
    auto* text = static_cast<char*>(malloc(40));
    if (text == nullptr) {
        return nullptr;
    }
    if (hours != 0) {
        snprintf(text, 40, "%s : %u:%02u:%02u.%03u", label, hours, minutes, seconds, millis);
    } else if (minutes != 0) {
        snprintf(text, 40, "%s : %u:%02u.%03u", label, minutes, seconds, millis);
    } else {
        snprintf(text, 40, "%s : %u.%03u", label, seconds, millis);
    }
    return text;
}

// Sends one performance event. For an "average" from the authentication report the three values
// are maximum, minimum and average; for an "addition" they are the value, 0 and the value.
// resource_type is used only together with app_name.
void vx_stats_audit(VRAuditSink sink, const char* name, const char* description, uint32_t count,
                    const char* units, uint32_t first, uint32_t second, uint32_t third,
                    const char* type, const char* app_name, const char* resource_type) {
    uint32_t st = 0;
    VRAuditEvent ev = VRAuditEventStart(sink, 120, 0, &st);
    if (ev == nullptr) {
        return;
    }
    VRAuditEventAddPerfInfo(ev, name, description, count, units, first, second, third, type, &st);
    if (app_name != nullptr) {
        VRAuditEventSetNameValue(ev, "vrtrc nameinapp", app_name, &st);
        if (resource_type != nullptr) {
            VRAuditEventSetNameValue(ev, "vrtrc rsrc type", resource_type, &st);
        }
    }
    KSLogEventCommit(&ev, &st);
}

// Registers the components, except the document cache, which has its own set-up, and the junction
// records, registered one by one as they are created. It must not run twice without a clean-up
// between.
void vx_stats_setup(uint32_t work_lists, const char* instance, char** list) {
    if (g_setup) {
        ks___assert(0, "vx_setup == FALSE", __FILE__, __LINE__);
    }
    // Stored before the first registration, because attach passes it on for every sink.
    g_instance = instance != nullptr ? instance : "";
    if (g_configured == nullptr) {
        g_configured = new ZArrayList(10, true);
        // The list ends at a null pointer and may itself be null, which configures nothing. Only
        // the text before the first blank is the name: "ksweb.http 60 5" is kept as "ksweb.http".
        for (char** p = list; p != nullptr && *p != nullptr; ++p) {
            std::string name = *p;
            size_t blank = name.find(' ');
            if (blank != std::string::npos) {
                name.resize(blank);
            }
            g_configured->add(new ZUTF8String(name.c_str()));
        }
    }
    register_component(g_authn, &_vx_stats_authn_enabled,
                       {&_vx_stats_authn_enabled, flag_on, flag_off, authn_reset, authn_report, 6,
                        free_text},
                       "stats.ksweb.authn");
    register_component(g_authz, &_vx_stats_authz_enabled,
                       {&_vx_stats_authz_enabled, flag_on, flag_off, authz_reset, authz_report, 2,
                        nullptr},
                       nullptr);
    std::atomic<int32_t>* http_flags[2] = {&_vx_stats_http_enabled, &_vx_stats_https_enabled};
    // The loop variable becomes the callbacks' context, so 0 must stay http and 1 https, as in
    // Slot::reqs and kProtoFlags.
    for (intptr_t p = 0; p < 2; ++p) {
        register_component(g_http[p], http_flags[p],
                           {reinterpret_cast<void*>(p), proto_on, proto_off, http_reset, http_report,
                            7, free_text},
                           nullptr);
    }
    // Clears the hooks of an earlier run, so modules have to register theirs after this function;
    // one registered before it is lost.
    g_threads_active = nullptr;
    g_threads_total = nullptr;
    g_threads_perworklist = nullptr;
    g_threads_free = nullptr;
    register_component(g_threads, nullptr,
                       {nullptr, nullptr, nullptr, nullptr, threads_report, 2 * work_lists + 2,
                        threads_free},
                       "stats.ksweb.threads");
    g_jmt_hits = nullptr;
    g_jmt_reset = nullptr;
    register_component(g_jmt, nullptr, {nullptr, nullptr, nullptr, jmt_reset, jmt_report, 1, nullptr},
                       nullptr);
    vx_stats_jct_setup(instance);
    // Clears the audit copies as well, since slots outlive a clean-up and would carry old counts
    // into the new run.
    sescache_clear(true);
    register_component(g_sescache, &_vx_stats_sescache_enabled,
                       {&_vx_stats_sescache_enabled, flag_on, flag_off, sescache_reset,
                        sescache_report, 7, free_text},
                       "stats.ksweb.sescache");
    register_component(g_drains, nullptr, {nullptr, nullptr, nullptr, nullptr, drains_report, 10, nullptr},
                       nullptr);
    register_component(g_certcache, &_vx_stats_certcallbackcache_enabled,
                       {reinterpret_cast<void*>(intptr_t{0}), cache_on, cache_off, slot_cache_reset,
                        slot_cache_report, 7, free_text},
                       "stats.ksweb.certcallbackcache");
    register_component(g_usercache, &_vx_stats_usersessidcache_enabled,
                       {reinterpret_cast<void*>(intptr_t{1}), cache_on, cache_off, slot_cache_reset,
                        slot_cache_report, 7, free_text},
                       "stats.ksweb.usersessidcache");
    g_setup = true;
}

// Resets the counting components as it goes, because their slots remain and a later set-up would
// otherwise start from old sums. The document cache is left to its own clean-up.
void vx_stats_cleanup() {
    if (!g_setup) {
        ks___assert(0, "vx_setup == TRUE", __FILE__, __LINE__);
    }
    authn_reset(nullptr);
    unregister_component(g_authn, false);
    authz_reset(nullptr);
    unregister_component(g_authz, false);
    for (intptr_t p = 0; p < 2; ++p) {
        http_reset(reinterpret_cast<void*>(p));
        unregister_component(g_http[p], true);
    }
    unregister_component(g_threads, false);
    unregister_component(g_jmt, false);
    vx_stats_jct_cleanup();
    sescache_reset(nullptr);
    unregister_component(g_sescache, false);
    unregister_component(g_drains, false);
    slot_cache_reset(reinterpret_cast<void*>(intptr_t{0}));
    unregister_component(g_certcache, false);
    slot_cache_reset(reinterpret_cast<void*>(intptr_t{1}));
    unregister_component(g_usercache, false);
    g_setup = false;
}

// A null instance keeps the name stored earlier. The sink is replaced without detaching the
// previous one, so vx_stats_jct_cleanup must come before a second call.
void vx_stats_jct_setup(const char* instance) {
    if (instance != nullptr) {
        g_instance = instance;
    }
    g_jct_sink = attach("stats.ksweb.jct");
}

void vx_stats_jct_cleanup() {
    detach(&g_jct_sink);
}

void vx_stats_doccache_setup(uint32_t mime_caches, vx_stats_doccache_reset_fn reset,
                             vx_stats_doccache_report_fn report, const char* instance) {
    g_doc_reset = reset;
    g_doc_report = report;
    if (instance != nullptr) {
        g_instance = instance;
    }
    if (ks_trace_register_component(g_doccache.name, &g_doccache.handle) != 0) {
        VX_ASSERT_FALSE();
    }
    // Sixteen lines for each MIME cache and five for the summary: three caches give 53. The report
    // function must therefore not return more records than mime_caches.
    ks_stats_component_t d{nullptr, nullptr,          nullptr,         doccache_reset,
                           doccache_report, 16 * mime_caches + 5, free_text};
    if (ks_stats_register_component(g_doccache.handle, &d) != 0) {
        VX_ASSERT_FALSE();
    }
    g_doccache.sink = attach("stats.ksweb.doccache");
}

void vx_stats_doccache_cleanup() {
    unregister_component(g_doccache, true);
}

// ---- timers and counters

void vx_stats_authn_time_start(vx_stats_timer* timer) {
    start_timer(timer);
}

// Takes the timer by value and does not check it further than its active mark, so the caller's
// copy stays active and must not be stopped again, or the time is counted twice.
void vx_stats_authn_time_stop(vx_stats_timer timer) {
    if (timer.active != 1) {
        return;
    }
    Slot& s = slot();
    uint32_t rgen = g_authn_report_gen.load(kRelaxed);
    uint32_t agen = g_authn_audit_gen.load(kRelaxed);
    uint32_t elapsed = elapsed_since(timer.start, s.authn_max.get(rgen));
    bump(s.authn[kTimed]);
    bump(s.authn[kTotal], elapsed);
    s.authn_max.raise(elapsed, rgen);
    // The same time goes into the report maximum and the audit extremes, each under its own
    // generation, since the two periods end separately.
    s.authn_audit_max.raise(elapsed, agen);
    s.authn_audit_min.lower(elapsed, agen);
}

void vx_stats_http_time_start(vx_stats_timer* timer, int) {
    start_timer(timer);
}
void vx_stats_https_time_start(vx_stats_timer* timer, int) {
    start_timer(timer);
}
void vx_stats_http_time_stop(vx_stats_timer* timer, int bucket) {
    http_stop(0, timer, bucket);
}
void vx_stats_https_time_stop(vx_stats_timer* timer, int bucket) {
    http_stop(1, timer, bucket);
}

void vx_stats_jct_time_start(vx_stats_jct_stat_t_s*, vx_stats_timer* timer) {
    start_timer(timer);
}

// Many threads share a junction record, so it needs atomic additions where the slots get by with
// bump.
void vx_stats_jct_time_stop(vx_stats_jct_stat_t_s* record, vx_stats_timer* timer) {
    if (record == nullptr || timer == nullptr || timer->active != 1) {
        return;
    }
    uint32_t elapsed = elapsed_since(timer->start, record->max_time.load(kRelaxed));
    record->timed_count.fetch_add(1, kRelaxed);
    record->total_time.fetch_add(elapsed, kRelaxed);
    record->audit_total_time.fetch_add(elapsed, kRelaxed);
    uint32_t max = record->max_time.load(kRelaxed);
    // A failed exchange reloads max, so the larger value wins. With max 80 and elapsed 120, if
    // another thread stores 150 first, the loop sees 150 and ends without writing.
    while (elapsed > max && !record->max_time.compare_exchange_weak(max, elapsed, kRelaxed)) {
    }
}

void vx_stats_authn_authn_pass() {
    bump(slot().authn[kPass]);
}
void vx_stats_authn_authn_fail() {
    bump(slot().authn[kFail]);
}
void vx_stats_authn_passwd_exp() {
    bump(slot().authn[kPwdExp]);
}
void vx_stats_authz_pass() {
    bump(slot().authz[0]);
}
void vx_stats_authz_fail() {
    bump(slot().authz[1]);
}
void vx_stats_http_req() {
    bump(slot().reqs[0]);
}
void vx_stats_https_req() {
    bump(slot().reqs[1]);
}

// A null record is accepted and counts nothing. Each request is counted twice, once until the next
// reset and once until the next report.
void vx_stats_jct_req(vx_stats_jct_stat_t_s* record) {
    if (record != nullptr) {
        record->requests.fetch_add(1, kRelaxed);
        record->audit_requests.fetch_add(1, kRelaxed);
    }
}

void vx_stats_jct_reprocess(vx_stats_jct_stat_t_s* record) {
    if (record != nullptr) {
        record->reprocess.fetch_add(1, kRelaxed);
        record->audit_reprocess.fetch_add(1, kRelaxed);
    }
}

// Defines the seven counting functions of one cache. The count argument is the name of another
// macro, expanded with the enumerator: for the certificate cache, count(kHit) becomes
// slot_cache_count(0, kHit).
#define VX_STATS_CACHE_DEFS(cache, count)                   \
    void vx_stats_##cache##_hit() { count(kHit); }           \
    void vx_stats_##cache##_miss() { count(kMiss); }         \
    void vx_stats_##cache##_add() { count(kAdd); }           \
    void vx_stats_##cache##_del() { count(kDel); }           \
    void vx_stats_##cache##_inactive_timeout() { count(kInactive); } \
    void vx_stats_##cache##_lifetime_timeout() { count(kLifetime); } \
    void vx_stats_##cache##_lru_expired() { count(kLru); }
// The session cache counts under its slot's mutex; the two macros below use bump on the slot, with
// the cache index that the component's context also carries.
#define VX_SESCACHE(which) sescache_count(which)
#define VX_CERTCACHE(which) slot_cache_count(0, which)
#define VX_USERCACHE(which) slot_cache_count(1, which)
VX_STATS_CACHE_DEFS(sescache, VX_SESCACHE)
VX_STATS_CACHE_DEFS(certcallbackcache, VX_CERTCACHE)
VX_STATS_CACHE_DEFS(usersessidcache, VX_USERCACHE)

vx_stats_jct_stat_t_s* vx_stats_jct_create(const char* name, bool virtual_host) {
    int kind = virtual_host ? 1 : 0;
    // A 32-bit number: "ksweb.vhj." and at most ten digits fit the buffer.
    uint32_t number = g_jct_numbers[kind].fetch_add(1, kRelaxed) + 1;
    char component[27];
    // Each kind has its own numbering from 1, so the first ordinary junction is "ksweb.jct.1" and
    // the first virtual host one "ksweb.vhj.1".
    snprintf(component, sizeof(component), "%s%u", virtual_host ? "ksweb.vhj." : "ksweb.jct.",
             number);
    auto* r = new vx_stats_jct_stat_t_s();
    if (ks_trace_register_component(component, &r->handle) != 0) {
        delete r;
        VX_ASSERT_FALSE();
    }
    // Reports show the name in brackets: "/app" becomes "[/app]" and a null name "[]".
    std::string bracketed = std::string("[") + (name != nullptr ? name : "") + "]";
    r->name = strdup(bracketed.c_str());
    // A junction record starts switched on, without a look at the configured list.
    r->on.store(1, kRelaxed);
    jct_clear(r);
    // The record itself is the context of its callbacks, so it has to stay alive as long as the
    // registration does.
    ks_stats_component_t d{r, jct_on, jct_off, jct_reset, jct_report, 5, free_text};
    if (ks_stats_register_component(r->handle, &d) != 0) {
        ks_trace_unregister_component(r->handle);
        free(r->name);
        delete r;
        VX_ASSERT_FALSE();
    }
    return r;
}

// Unregisters before freeing, because the callbacks read the record and its name. The caller must
// make sure no thread still counts on the record.
void vx_stats_jct_delete(vx_stats_jct_stat_t_s* record) {
    if (record == nullptr) {
        return;
    }
    if (record->on.load(kRelaxed) != 0) {
        ks_stats_off(record->handle);
    }
    ks_stats_unregister_component(record->handle);
    ks_trace_unregister_component(record->handle);
    free(record->name);
    delete record;
}

// The exchange succeeds only while the hook is null, so the first registration wins and later ones
// are ignored until the next set-up. The other three thread hooks work the same way.
void vx_stats_threads_register_active(void (*fn)(int*)) {
    void (*none)(int*) = nullptr;
    g_threads_active.compare_exchange_strong(none, fn);
}
void vx_stats_threads_register_total(void (*fn)(int*)) {
    void (*none)(int*) = nullptr;
    g_threads_total.compare_exchange_strong(none, fn);
}
void vx_stats_threads_register_perworklist(void (*fn)(ks_stats_record_t*, uint32_t*)) {
    void (*none)(ks_stats_record_t*, uint32_t*) = nullptr;
    g_threads_perworklist.compare_exchange_strong(none, fn);
}
void vx_stats_threads_register_free_string(void (*fn)(void*)) {
    void (*none)(void*) = nullptr;
    g_threads_free.compare_exchange_strong(none, fn);
}
// Unlike the thread hooks, a later registration replaces the earlier one, and null removes it.
void vx_stats_jmt_register_hits(void (*fn)(uint32_t*)) {
    g_jmt_hits = fn;
}
void vx_stats_jmt_register_reset(void (*fn)()) {
    g_jmt_reset = fn;
}
void vx_stats_drains_register_stat_acquirer(void (*fn)(uint32_t*)) {
    g_drains_acquirer = fn;
}

// Sends one event with a count of 1 and the same number as maximum, minimum and average; the work
// list is named as the resource.
void vx_stats_threads_audit(uint32_t active, const char* work_list) {
    vx_stats_audit(g_threads.sink, "Number of Active Worker Threads",
                   "The total number of active worker threads handling requests", 1, "threads",
                   active, active, active, "average", work_list, "threadGroup");
}

// Null brings back the monotonic clock. Change it only while no timer is running, since readings
// from two sources cannot be subtracted; the pointer is not atomic, so no other thread may be
// reading it.
void vx_stats_set_tick_source(uint32_t (*fn)()) {
    g_tick_source = fn;
}
