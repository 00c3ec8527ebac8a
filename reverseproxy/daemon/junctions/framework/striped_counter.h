// A count changed on every request and read seldom: each thread adds to one of a few stripes
// (one cache line each), so that threads on different cores do not pass one line between them;
// a read sums the stripes. A thread keeps its stripe for its life. An increase and its decrease
// may land on different stripes (a request that moves between threads): the stripes are signed
// and only their sum means anything.
#pragma once

#include <atomic>
#include <cstdint>

#include "reverseproxy/utils/threads/thread_object.h"

class StripedCounter {
  public:
    StripedCounter() = default;
    StripedCounter(const StripedCounter&) = delete;
    StripedCounter& operator=(const StripedCounter&) = delete;

    void add(int64_t delta) {
        m_stripes[stripe()].value.fetch_add(delta, std::memory_order_relaxed);
    }
    // The sum; changes made meanwhile on other threads may be in it or not (a count that goes
    // up and down reads 0 rather than below it).
    uint32_t read() const {
        int64_t sum = 0;
        for (const Stripe& s : m_stripes) {
            sum += s.value.load(std::memory_order_relaxed);
        }
        return sum > 0 ? static_cast<uint32_t>(sum) : 0;
    }

    static constexpr int kStripes = 16;

  private:
    struct alignas(64) Stripe {
        std::atomic<int64_t> value{0};
    };
    static int stripe() {
        int s = t_stripe;
        if (s < 0) [[unlikely]] {
            s = s_next.fetch_add(1, std::memory_order_relaxed) % kStripes;
            t_stripe = s;
        }
        return s;
    }

    static inline constinit thread_local int t_stripe KS_STARTUP_TLS = -1;
    static inline std::atomic<int> s_next{0};

    Stripe m_stripes[kStripes];
};
