// GTWCore::handleReq of a small protected GET against the scripted authorization server
// answering gtw_continue, in another process: 1 request thread on 1 worker side by side with a
// bare POSIX-semaphore ping-pong between two processes, then 8 threads on 8 workers against
// one thread. Prints both ratios.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "plugin_peer_process.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/plugin/core/gtw_core.h"
#include "webplugin/plugin/core/recording_transaction_test_util.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

const char kScript[] = "vhost vh1 /WebSEAL/vh1 0x0F r\nreq * code 1\n";

struct Setup {
    Setup(const std::string& channel, int workers) {
        char tmpl[] = "/tmp/gtw_core_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        config = dir + "/kswebgtw.conf";
        std::ofstream(config) << "[ksweb-plugins]\n";
        ok = peer.start(channel, workers, kScript, false);
        core = std::make_unique<GTWCore>("gtw_plugin_core_bench", config.c_str());
        ok = ok && core->initialize(channel.c_str(), &log) == 0;
    }
    ~Setup() {
        core.reset();
        peer.stop();
        unlink(config.c_str());
        rmdir(dir.c_str());
    }
    // One request on a transaction of the calling thread's, as an adapter keeps one per
    // request slot.
    bool request() {
        thread_local GTWRecTransaction t;
        t.rec.calls.clear();
        t.setResult(gtw_severe_error);
        return core->handleReq(&t) == 0 && t.result() == gtw_continue;
    }
    std::string dir, config;
    GTWPluginPeerProcess peer;
    GTWLog log;
    std::unique_ptr<GTWCore> core;
    bool ok = false;
};

}  // namespace

int main() {
    const int n = 20000;
    std::string channel = gtw_test_channel_name("corebench");
    double bare = ksbench::semaphorePingPongMicros(n);
    double ours = 0;
    {
        Setup s(channel, 1);
        if (!s.ok || !s.request()) {
            fprintf(stderr, "the core could not be set up against the peer\n");
            return 1;
        }
        ours = ksbench::bestOf([&] {
            for (int i = 0; i < n; ++i)
                s.request();
        }, 5) * 1000.0 / n;
    }
    gtw_test_remove_channel(channel);
    printf("handleReq: %.2f us, bare semaphore ping-pong %.2f us, ratio %.2f (goal <= 2)\n", ours,
           bare, ours / bare);

    const int per = 10000;
    Setup s(channel, 8);
    if (!s.ok)
        return 1;
    auto one_request = [&](int i) {
        (void)i;
        s.request();
    };
    double single = ksbench::threadsBestOf(1, per, one_request);
    double eight = ksbench::threadsBestOf(8, per, one_request);
    double speedup = (8.0 * per / eight) / (per / single);
    printf("throughput: 1 thread %.0f/s, 8 threads on 8 workers %.0f/s, ratio %.2f (goal >= 4)\n",
           per / single * 1000.0, 8.0 * per / eight * 1000.0, speedup);
    return 0;
}
