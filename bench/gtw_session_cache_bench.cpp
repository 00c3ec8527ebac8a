// Session-cache look-ups (get and release) from 32 threads over 100,000 sessions, with and
// without a concurrent time-out sweep, beside a std::unordered_map under a std::shared_mutex
// whose entries carry a std::mutex taken per look-up. Prints rates, p99 and the ratios at 51
// buckets and at 8 entries per bucket.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webplugin/core/threads/clock.h"
#include "webplugin/core/threads/lwlock.h"
#include "webplugin/proxy/module/framework/module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/module/session/session_test_util.h"

namespace {
constexpr int kThreads = 32;
constexpr int kSessions = 100'000;
constexpr int kOpsPerThread = 40'000;

struct Result {
    double rate;  // look-ups per second
    double p99;   // microseconds
};

std::vector<std::string> keys() {
    std::vector<std::string> k;
    k.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i)
        k.push_back("session-cookie-" + std::to_string(i * 7919));
    return k;
}

template <class Lookup, class Sweep>
Result run(Lookup lookup, Sweep sweep, bool withSweep) {
    std::atomic<bool> stop{false};
    std::thread sweeper;
    if (withSweep)
        sweeper = std::thread([&] {
            while (!stop.load())
                sweep();
        });
    std::vector<std::vector<float>> lat(kThreads);
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t) * 2654435761u);
            lat[t].reserve(kOpsPerThread);
            for (int i = 0; i < kOpsPerThread; ++i) {
                int k = static_cast<int>(rng() % kSessions);
                auto a = std::chrono::steady_clock::now();
                lookup(k);
                auto b = std::chrono::steady_clock::now();
                lat[t].push_back(std::chrono::duration<float, std::micro>(b - a).count());
            }
        });
    for (auto& th : threads)
        th.join();
    auto t1 = std::chrono::steady_clock::now();
    stop = true;
    if (sweeper.joinable())
        sweeper.join();
    std::vector<float> all;
    for (auto& v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    double secs = std::chrono::duration<double>(t1 - t0).count();
    return {static_cast<double>(all.size()) / secs, all[all.size() * 99 / 100]};
}

struct MapEntry {
    std::mutex m;
    std::atomic<int64_t> expiry{0};
};

Result mapRun(const std::vector<std::string>& k, bool withSweep) {
    std::unordered_map<std::string, std::unique_ptr<MapEntry>> map;
    std::shared_mutex lock;
    for (const auto& s : k)
        map.emplace(s, std::make_unique<MapEntry>());
    return run(
        [&](int i) {
            std::shared_lock<std::shared_mutex> g(lock);
            auto it = map.find(k[static_cast<size_t>(i)]);
            if (it != map.end()) {
                std::lock_guard<std::mutex> e(it->second->m);
                it->second->expiry.store(1);
            }
        },
        [&] {
            std::shared_lock<std::shared_mutex> g(lock);
            int64_t n = 0;
            for (auto& [key, e] : map)
                n += e->expiry.load() < 0;
            (void)n;
        },
        withSweep);
}

Result cacheRun(const std::vector<std::string>& k, uint32_t buckets, bool withSweep) {
    GTWStringSessionKey::initializeMemMgr(0, 0, 1024);
    SessionHost host;
    GTWSessionCache cache;
    cache.initialize(nullptr, 3600, 7200, buckets, kSessions, 50);
    for (const auto& s : k) {
        auto* key = new GTWStringSessionKey();
        key->set(GTWStringRef(s.c_str(), static_cast<int32_t>(s.size())), true);
        GTWSession* session = host.make();
        cache.put(key, session);
        session->unlock();
    }
    Result r = run(
        [&](int i) {
            const std::string& s = k[static_cast<size_t>(i)];
            GTWStringSessionKey probe;
            probe.set(GTWStringRef(s.c_str(), static_cast<int32_t>(s.size())), false);
            GTWSessionRef ref;
            cache.get(&probe, &ref);
            ref.releaseSession();
        },
        [&] { cache.checkTimeouts(1'000'000); }, withSweep);
    cache.shutdown();
    return r;
}
}  // namespace

int main() {
    std::vector<std::string> k = keys();
    Result m0 = mapRun(k, false), m1 = mapRun(k, true);
    std::printf("std::unordered_map+shared_mutex: %.0f/s p99 %.2fus; with sweep %.0f/s p99 %.2fus\n",
                m0.rate, m0.p99, m1.rate, m1.p99);
    for (uint32_t buckets : {51u, static_cast<uint32_t>(kSessions / 8)}) {
        Result c0 = cacheRun(k, buckets, false), c1 = cacheRun(k, buckets, true);
        std::printf("GTWSessionCache %u buckets: %.0f/s p99 %.2fus; with sweep %.0f/s p99 %.2fus\n",
                    buckets, c0.rate, c0.p99, c1.rate, c1.p99);
        std::printf("  rate ratio to the map %.2f (with sweep %.2f); p99 with/without sweep %.2f\n",
                    c0.rate / m0.rate, c1.rate / m1.rate, c1.p99 / c0.p99);
    }
    return 0;
}
