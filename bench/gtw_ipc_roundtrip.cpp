// Round trips between two processes through the proxy interface's channel: the plug-in's
// dispatcher (worker pool, worker buffer, semaphore set) against the server's request manager
// (a thread per worker buffer, roaming under load) with a handler that answers at once - the
// two hand-offs of every request of the plug-in form, without the request's own work. Side
// by side in the same run: a bare ping-pong of process-shared POSIX semaphores between two
// processes, the kernel's floor of two cross-process hand-offs. With 1 client thread and with
// 32 at once on 32 workers (as under bench/plugin_load.sh's load), it prints the wall time of
// one round trip as a client thread sees it, round trips per second, the CPU time (user +
// system) per round trip of each process and their context switches per round trip
// (voluntary and involuntary: a yield that runs another thread is one), and the ratios.
// Run it on the servers' cores of the load: taskset -c 10-13 build-bench/bench/gtw_ipc_roundtrip
//   KS_BENCH_ROUNDS   rounds of each measurement (default 5; medians)
//   KS_BENCH_CLIENTS  only this number of client threads (1 or 32), for profiling
//   KS_BENCH_PART     only "ours" or only "bare", for profiling
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/proxyif_bench_util.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

struct Figures {
    double wallMicros;  // one round trip as a client thread sees it
    double perSecond;   // round trips per second of all client threads
    double clientCpu;   // microseconds per round trip
    double serverCpu;
    double clientSwitches;  // context switches per round trip
    double serverSwitches;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// threads client threads, each calling one(thread, i) per times; medians of rounds.
Figures measure(ksbench::PeerProcess& server, int threads, int per, int rounds,
                const std::function<void(int, int)>& one) {
    std::vector<double> wall, rate, ccpu, scpu, csw, ssw;
    for (int r = 0; r < rounds; ++r) {
        ksbench::ProcessUsage c0 = ksbench::processUsage(), s0 = server.usage();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < per; ++i)
                    one(t, i);
            });
        for (auto& t : ts)
            t.join();
        auto t1 = std::chrono::steady_clock::now();
        ksbench::ProcessUsage c1 = ksbench::processUsage(), s1 = server.usage();
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        double n = static_cast<double>(threads) * per;
        wall.push_back(us / per);
        rate.push_back(n / us * 1e6);
        ccpu.push_back((c1.cpuMicros - c0.cpuMicros) / n);
        scpu.push_back((s1.cpuMicros - s0.cpuMicros) / n);
        csw.push_back((c1.switches - c0.switches) / n);
        ssw.push_back((s1.switches - s0.switches) / n);
    }
    return {median(wall), median(rate), median(ccpu), median(scpu), median(csw), median(ssw)};
}

// The bare floor: pairs of process-shared semaphores, one server thread per pair in a child.
struct BarePairs {
    explicit BarePairs(int pairs) : count(pairs) {
        bytes = sizeof(std::atomic<bool>) + 64 + 2 * pairs * sizeof(sem_t);
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        stop = new (m) std::atomic<bool>(false);
        sems = reinterpret_cast<sem_t*>(static_cast<char*>(m) + 64);
        for (int i = 0; i < 2 * pairs; ++i)
            sem_init(&sems[i], 1, 0);
    }
    ~BarePairs() {
        if (stop != nullptr)
            munmap(stop, bytes);
    }
    bool start(ksbench::PeerProcess& peer) {
        return stop != nullptr && peer.start(
                                      [this] {
                                          for (int t = 0; t < count; ++t)
                                              std::thread([this, t] {
                                                  for (;;) {
                                                      sem_wait(&sems[2 * t]);
                                                      if (stop->load())
                                                          return;
                                                      sem_post(&sems[2 * t + 1]);
                                                  }
                                              }).detach();
                                          return true;
                                      },
                                      [this] {
                                          stop->store(true);
                                          for (int t = 0; t < count; ++t)
                                              sem_post(&sems[2 * t]);
                                      });
    }
    void roundTrip(int t) {
        sem_post(&sems[2 * t]);
        sem_wait(&sems[2 * t + 1]);
    }
    int count;
    size_t bytes = 0;
    std::atomic<bool>* stop = nullptr;
    sem_t* sems = nullptr;
};

void print(const char* label, const Figures& f) {
    printf("  %-24s %9.2f %12.0f %9.2f + %6.2f = %6.2f %8.2f + %4.2f\n", label, f.wallMicros,
           f.perSecond, f.clientCpu, f.serverCpu, f.clientCpu + f.serverCpu, f.clientSwitches,
           f.serverSwitches);
}

std::string cpuList() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set))
            continue;
        int e = c;
        while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set))
            ++e;
        char b[32];
        if (e > c)
            snprintf(b, sizeof b, "%s%d-%d", out.empty() ? "" : ",", c, e);
        else
            snprintf(b, sizeof b, "%s%d", out.empty() ? "" : ",", c);
        out.append(b);
        c = e;
    }
    return out;
}

std::string loadAverage() {
    double l[3] = {};
    if (getloadavg(l, 3) != 3)
        return "?";
    char b[64];
    snprintf(b, sizeof b, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return b;
}

}  // namespace

int main() {
    const char* r = getenv("KS_BENCH_ROUNDS");
    const int rounds = r != nullptr && atoi(r) > 0 ? atoi(r) : 5;
    const std::string channel = gtw_test_channel_name("roundtrip");
    printf("round trips between two processes on cores %s, medians of %d rounds; load %s\n",
           cpuList().c_str(), rounds, loadAverage().c_str());
    printf("  %-24s %9s %12s %29s %15s\n", "", "wall us", "per second", "CPU us client + server",
           "switches c + s");
    struct Case {
        int clients;
        int per;
    } cases[] = {{1, 20000}, {32, 3000}};
    const char* only = getenv("KS_BENCH_CLIENTS");
    const char* part = getenv("KS_BENCH_PART");
    const bool runOurs = part == nullptr || strcmp(part, "bare") != 0;
    const bool runBare = part == nullptr || strcmp(part, "ours") != 0;
    for (const Case& c : cases) {
        if (only != nullptr && atoi(only) != c.clients)
            continue;
        Figures ours{}, floor{};
        std::atomic<int> failed{0};
        if (runOurs) {
            ksbench::PeerProcess server;
            GTWProxyIFDispatcher client;
            if (!ksbench::startEchoServer(server, channel, c.clients) ||
                !ksbench::openEchoClient(client, channel)) {
                fprintf(stderr, "the proxy interface's server or client did not start\n");
                gtw_test_remove_channel(channel);
                return 1;
            }
            ours = measure(server, c.clients, c.per, rounds, [&](int, int i) {
                if (ksbench::askEcho(client, i) != 0)
                    failed.fetch_add(1);
            });
            client.shutdown();
            server.stop();
            gtw_test_remove_channel(channel);
        }
        if (runBare) {
            ksbench::PeerProcess peer;
            BarePairs bare(c.clients);
            if (!bare.start(peer)) {
                fprintf(stderr, "the semaphore peer did not start\n");
                return 1;
            }
            floor = measure(peer, c.clients, c.per, rounds, [&](int t, int) { bare.roundTrip(t); });
            peer.stop();
        }

        printf(" %d client thread%s (%d worker%s):%s\n", c.clients, c.clients > 1 ? "s" : "",
               c.clients, c.clients > 1 ? "s" : "", failed.load() ? " SOME EXCHANGES FAILED" : "");
        print("proxy interface", ours);
        print("bare semaphores", floor);
        printf("  %-24s %9.2f %12.2f %29.2f\n", "ratio", ours.wallMicros / floor.wallMicros,
               ours.perSecond / floor.perSecond,
               (ours.clientCpu + ours.serverCpu) / (floor.clientCpu + floor.serverCpu));
    }
    return 0;
}
