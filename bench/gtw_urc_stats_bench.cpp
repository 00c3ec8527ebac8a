// The request path's reads of the unprotected-resource cache and its statistics calls: 8 threads
// each doing checkCacheAge, a copy of the master version and one counting call of each kind
// (counting on), while a 10,000-object policy is rebuilt every 100 ms; beside the same threads
// doing a bare pthread_rwlock read lock and unlock and a relaxed atomic increment. Prints
// nanoseconds per round and the ratio (goal: at most 3).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/urc/proxy/unprot_resource_cache.h"

namespace {
constexpr int kThreads = 8;
constexpr int kRounds = 200'000;
constexpr int kObjects = 10'000;

std::string writePolicy(const std::string& dir) {
    const std::string path = dir + "/policy.conf";
    std::ofstream out(path);
    out << "[acl:web]\nany-other = Tr\nunauthenticated = T\n[object:/]\nacl = web\n"
           "[pop:open]\nattr.UNPROTECTED = *\n[object:/KSWebGTW/www]\n";
    for (int i = 0; i < kObjects; ++i) {
        out << "[object:/KSWebGTW/www/o" << i << "]\n";
        if (i % 10 == 0)
            out << "pop = open\n";
    }
    return path;
}
}  // namespace

int main() {
    char tmpl[] = "/tmp/gtw_urc_bench_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    azn_attrlist_h_t init = 0;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, writePolicy(dir).c_str());
    if (azn_initialize(init, nullptr) != 0) {
        std::fprintf(stderr, "the policy did not load\n");
        return 1;
    }
    azn_attrlist_delete(&init);
    GTWTraceRegistry::initialize();

    GTWProxyUnprotResourceCacheConfig settings;
    settings.setEnabled(true);
    settings.setMaxPollInterval(30);
    GTWUnprotResourceCacheManager urc({{"/KSWebGTW/www", false}}, &settings);
    urc.initialize();
    urc.updateMasterCache();
    GTWStatsMgr stats;
    GTWStatsVHost host("kswebgtw.vhosts.0", "www");
    for (GTWStats* c :
         {static_cast<GTWStats*>(&stats.authn()), static_cast<GTWStats*>(&stats.authz()),
          static_cast<GTWStats*>(&stats.sesCache()), static_cast<GTWStats*>(&host)})
        c->statsOn();

    std::atomic<bool> stop{false};
    std::atomic<int> builds{0};
    std::thread rebuilder([&] {
        while (!stop.load()) {
            auto t0 = std::chrono::steady_clock::now();
            urc.updateMasterCache();
            builds.fetch_add(1);
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
        }
    });

    auto cacheReads = [&] {
        const bool fresh = urc.checkCacheAge();
        unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
        urc.getCache()->copyVersion(bytes);
        return fresh ? bytes[0] & 1 : 1;
    };
    auto counting = [&](int result) {
        GTWHighPrecisionTimer authnTimer, hostTimer;
        stats.authn()._start(authnTimer);
        stats.authn()._result(result);
        stats.authn()._stop(authnTimer);
        stats.authz()._result(result);
        stats.sesCache()._event(0);
        stats.threads().activate();
        stats.threads().deactivate();
        host._startTimer(hostTimer);
        host._stopTimer(hostTimer);
    };
    const double ours =
        ksbench::threadsBestOf(kThreads, kRounds, [&](int) { counting(cacheReads()); });
    const double readsOnly = ksbench::threadsBestOf(kThreads, kRounds, [&](int) { cacheReads(); });
    const double countsOnly = ksbench::threadsBestOf(kThreads, kRounds, [&](int) { counting(0); });
    // The same two reads as the cache's readers under its reader-writer lock do them.
    const double readsLocked = ksbench::threadsBestOf(kThreads, kRounds, [&](int) {
        GTWProxyUnprotResourceCache* cache = urc.getCache();
        cache->readLock();
        const int64_t built = cache->lastBuildTime();
        cache->unlock();
        unsigned char bytes[GTW_EPOCH_VERSION_BUFLEN];
        cache->readLock();
        cache->getVersion().get(bytes);
        cache->unlock();
        return built >= 0 ? bytes[0] & 1 : 1;
    });

    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    std::atomic<uint64_t> counter{0};
    const double peer = ksbench::threadsBestOf(kThreads, kRounds, [&](int) {
        pthread_rwlock_rdlock(&lock);
        pthread_rwlock_unlock(&lock);
        counter.fetch_add(1, std::memory_order_relaxed);
    });
    stop = true;
    rebuilder.join();

    const double per = 1e6 / (static_cast<double>(kThreads) * kRounds);
    std::printf("%d threads, %d objects rebuilt every 100 ms (%d builds)\n", kThreads, kObjects,
                builds.load());
    std::printf("cache age, version copy and counting calls: %.1f ns per round\n", ours * per);
    std::printf("  of which the cache's reads alone %.1f ns, the counting calls alone %.1f ns\n",
                readsOnly * per, countsOnly * per);
    std::printf("  (the two reads under the cache's read lock instead: %.1f ns)\n",
                readsLocked * per);
    std::printf("pthread_rwlock read lock/unlock and a relaxed increment: %.1f ns per round\n",
                peer * per);
    std::printf("ratio %.2f (goal: at most 3)\n", ours / peer);
    urc.shutdown();
    GTWTraceRegistry::shutdown();
    azn_shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
