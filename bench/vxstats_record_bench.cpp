// Recording one request's statistics (http timer start, request, stop for buckets 0 and 1, a
// session-cache hit, an authorization pass) from 8 threads at once, against the same recording
// done with relaxed atomics on counters that all threads share (the session-cache hit counts
// its report and audit copies in both). Prints the cost per request of each and the ratio
// (goal: no slower than the shared counters).
//
// The goal's peer reads the millisecond tick where the library does (timer start and each
// stop), so that the ratio compares the counters and not the clock; the clock costs the same
// on both sides, and on a virtual machine it may cost more than all the counting. A second
// peer without tick reads, counting a constant elapsed time, is printed for reference. The
// session-cache hit takes the counting thread's own mutex; a further run counts the hit on a
// lock-free cache component instead, which shows the cost of the rest. All take turns, round
// by round, so that a change in the machine's load falls on each of them.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/ras/stats/vx_stats.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRequests = 200000;

// The library's tick: the monotonic clock in milliseconds.
uint32_t tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The shared-counter peers: the same counts, times and maxima, all threads on the same lines.
struct Shared {
    std::atomic<uint32_t> reqs{0}, count[2]{}, total[2]{}, max[2]{}, hits{0}, audit_hits{0},
        authz{0};
} g_shared;

template <bool kTicks>
void shared_request() {
    constexpr auto r = std::memory_order_relaxed;
    uint32_t start = kTicks ? tick_ms() : 0;
    g_shared.reqs.fetch_add(1, r);
    for (int b = 0; b < 2; ++b) {
        uint32_t m = g_shared.max[b].load(r);
        uint32_t now = kTicks ? tick_ms() : 1;
        uint32_t elapsed = now < start ? m : now - start;
        g_shared.count[b].fetch_add(1, r);
        g_shared.total[b].fetch_add(elapsed, r);
        while (m < elapsed && !g_shared.max[b].compare_exchange_weak(m, elapsed, r)) {
        }
    }
    g_shared.hits.fetch_add(1, r);
    g_shared.audit_hits.fetch_add(1, r);
    g_shared.authz.fetch_add(1, r);
}

template <void (*cache_hit)()>
void our_request() {
    vx_stats_timer t{};
    vx_stats_http_time_start(&t, 1);
    vx_stats_http_req();
    vx_stats_http_time_stop(&t, 0);
    vx_stats_http_time_stop(&t, 1);
    cache_hit();
    vx_stats_authz_pass();
}

// One round: kThreads threads each making kRequests requests; milliseconds.
template <void (*request)()>
double round_ms() {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < kRequests; ++n) {
                request();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

}  // namespace

int main() {
    static char http[] = "ksweb.http";
    static char* list[] = {http, nullptr};
    vx_stats_setup(1, "bench", list);
    // The best of 9 rounds each, taken in turns.
    double ours = 1e99;
    double lock_free = 1e99;
    double shared = 1e99;
    double counters_only = 1e99;
    for (int r = 0; r < 9; ++r) {
        shared = std::min(shared, round_ms<shared_request<true>>());
        ours = std::min(ours, round_ms<our_request<vx_stats_sescache_hit>>());
        counters_only = std::min(counters_only, round_ms<shared_request<false>>());
        lock_free = std::min(lock_free, round_ms<our_request<vx_stats_usersessidcache_hit>>());
    }
    double per = 1e6 / (static_cast<double>(kThreads) * kRequests);
    printf("shared relaxed counters, same tick reads: %.1f ns per request\n", shared * per);
    printf("vxstats, session-cache hit under its thread's mutex: %.1f ns per request; ratio %.2f\n",
           ours * per, ours / shared);
    printf("vxstats, lock-free cache hit: %.1f ns per request; ratio %.2f\n", lock_free * per,
           lock_free / shared);
    printf("for reference, shared counters without tick reads: %.1f ns per request; "
           "vxstats/these %.2f\n",
           counters_only * per, ours / counters_only);
    vx_stats_cleanup();
    return 0;
}
