// The session cache engine against a single-lock std::unordered_map doing the same work:
// look-up plus release of random keys over 100,000 sessions and of one hot session, from 1
// and 8 threads; then the time of one sweep over 100,000 entries. Prints operations per
// second and the ratios. Goals: the engine at least the map's rate on one thread; 8 threads
// at least 4 times one thread on random keys.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "reverseproxy/utils/datastructures/ses_cache.h"

namespace {

constexpr int kSessions = 100000;

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = [] {
        std::vector<std::string> v;
        std::mt19937_64 rng(7);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
        for (int i = 0; i < kSessions; ++i) {
            std::string s(48, 'A');
            for (char& c : s) {
                c = alphabet[rng() % 64];
            }
            v.push_back(s + ":rs");
        }
        return v;
    }();
    return k;
}

ses_cache_t* engine() {
    static ses_cache_t* cache = [] {
        ses_cache_t* c = nullptr;
        ses_cache_create(0, 0, 0, 0, 0, 0, 0, nullptr, &c);
        for (const std::string& k : keys()) {
            ses_cache_entry* e = nullptr;
            ses_cache_add(c, 2, k.data(), static_cast<int32_t>(k.size()), nullptr, 0, nullptr,
                          const_cast<char*>(k.c_str()), &e);
            ses_cache_release(c, e);
        }
        return c;
    }();
    return cache;
}

// The reference: a look-up marks the session in use under the lock and hands out its data; the
// release takes the lock again to clear the mark, as the engine's hold and release do.
struct MapEntry {
    const void* data;
    int holders;
};

struct LockedMap {
    std::mutex mutex;
    std::unordered_map<std::string, MapEntry> map;
};

LockedMap& locked_map() {
    static LockedMap* m = [] {
        auto* lm = new LockedMap();
        lm->map.reserve(kSessions);
        for (const std::string& k : keys()) {
            lm->map.emplace(k, MapEntry{k.c_str(), 0});
        }
        return lm;
    }();
    return *m;
}

void BM_Engine(benchmark::State& state, bool hot) {
    ses_cache_t* c = engine();
    const auto& k = keys();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    for (auto _ : state) {
        const std::string& key = k[hot ? 0 : rng() % kSessions];
        ses_cache_entry* e = nullptr;
        ses_cache_lookup(c, 2, key.data(), static_cast<int32_t>(key.size()), 1, 1, &e);
        benchmark::DoNotOptimize(ses_cache_get_data(e));
        ses_cache_release(c, e);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Map(benchmark::State& state, bool hot) {
    LockedMap& m = locked_map();
    const auto& k = keys();
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    for (auto _ : state) {
        const std::string& key = k[hot ? 0 : rng() % kSessions];
        MapEntry* entry = nullptr;
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            entry = &m.map.find(key)->second;
            ++entry->holders;
        }
        benchmark::DoNotOptimize(entry->data);
        std::lock_guard<std::mutex> lock(m.mutex);
        --entry->holders;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sweep(benchmark::State& state) {
    ses_cache_t* c = engine();
    for (auto _ : state) {
        ses_cache_sweep(c);
    }
    state.SetItemsProcessed(state.iterations() * kSessions);
}

BENCHMARK_CAPTURE(BM_Engine, random, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Map, random, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Engine, hot, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Map, hot, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Sweep)->Unit(benchmark::kMillisecond);

// Keeps each run's operations per second (and the sweep's time) for the summary.
class Collector : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) {
                rates[r.benchmark_name()] = it->second.value;
            }
            const std::string name = r.benchmark_name();
            if (name == "BM_Sweep" || (name == "BM_Sweep_median" && r.aggregate_name == "median")) {
                sweep_ms = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median over the repetitions when there are several, else the one run.
    double rate(const std::string& name) const {
        for (const std::string& n : {name + "_median", name}) {
            auto it = rates.find(n);
            if (it != rates.end()) {
                return it->second;
            }
        }
        return 0;
    }
    std::map<std::string, double> rates;
    double sweep_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine may be shared: five repetitions, interleaved at random so that the engine
    // and the map see the same load, and the medians compared. Flags given override these.
    std::vector<char*> args{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=5",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    for (std::string& d : defaults) {
        args.push_back(d.data());
    }
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double e1 = reporter.rate("BM_Engine/random/real_time/threads:1");
    double e8 = reporter.rate("BM_Engine/random/real_time/threads:8");
    double m1 = reporter.rate("BM_Map/random/real_time/threads:1");
    double m8 = reporter.rate("BM_Map/random/real_time/threads:8");
    double h1 = reporter.rate("BM_Engine/hot/real_time/threads:1");
    double h8 = reporter.rate("BM_Engine/hot/real_time/threads:8");
    double mh1 = reporter.rate("BM_Map/hot/real_time/threads:1");
    double mh8 = reporter.rate("BM_Map/hot/real_time/threads:8");
    std::printf("\nrandom keys, operations per second: engine %.0f (1 thread) %.0f (8 threads); "
                "single-lock map %.0f (1) %.0f (8)\n", e1, e8, m1, m8);
    std::printf("hot key, operations per second: engine %.0f (1) %.0f (8); map %.0f (1) %.0f (8)\n",
                h1, h8, mh1, mh8);
    if (m1 > 0 && e1 > 0) {
        std::printf("engine / map, 1 thread, random: %.2f (goal >= 1)\n", e1 / m1);
        std::printf("engine 8 threads / 1 thread, random: %.2f (goal >= 4)\n", e8 / e1);
        std::printf("engine / map, 8 threads, random: %.2f\n", m8 > 0 ? e8 / m8 : 0.0);
        std::printf("engine / map, hot: %.2f (1 thread) %.2f (8 threads)\n",
                    mh1 > 0 ? h1 / mh1 : 0.0, mh8 > 0 ? h8 / mh8 : 0.0);
    }
    std::printf("sweep of %d entries: %.2f ms\n", kSessions, reporter.sweep_ms);
    benchmark::Shutdown();
    return 0;
}
