// Round trip of one small question and answer between two processes through the proxy
// interface, the plug-in's dispatcher against the server's request manager (1 client thread,
// 1 worker), side by side with a bare POSIX-semaphore ping-pong
// between two processes; then the throughput of 8 client threads on 8 workers against one
// client thread. Prints both ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/proxyif_bench_util.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

int main() {
    const int n = 20000;
    std::string channel = gtw_test_channel_name("bench");
    double bare = ksbench::semaphorePingPongMicros(n);

    ksbench::PeerProcess server;
    if (!ksbench::startEchoServer(server, channel, 1)) {
        fprintf(stderr, "server did not start\n");
        return 1;
    }
    GTWProxyIFDispatcher client;
    if (!ksbench::openEchoClient(client, channel))
        return 1;
    double ours = ksbench::bestOf([&] {
        for (int i = 0; i < n; ++i)
            ksbench::askEcho(client, i);
    }, 5) * 1000.0 / n;
    client.shutdown();
    server.stop();
    gtw_test_remove_channel(channel);
    printf("round trip: proxy interface %.2f us, bare semaphore ping-pong %.2f us, ratio %.2f "
           "(goal <= 2)\n",
           ours, bare, ours / bare);

    ksbench::PeerProcess eightServer;
    GTWProxyIFDispatcher many;
    if (!ksbench::startEchoServer(eightServer, channel, 8) ||
        !ksbench::openEchoClient(many, channel))
        return 1;
    const int per = 10000;
    auto one_request = [&](int i) {
        (void)i;
        ksbench::askEcho(many, i);
    };
    double single = ksbench::threadsBestOf(1, per, one_request);
    double eight = ksbench::threadsBestOf(8, per, one_request);
    many.shutdown();
    eightServer.stop();
    gtw_test_remove_channel(channel);
    double speedup = (8.0 * per / eight) / (per / single);
    printf("throughput: 1 thread %.0f/s, 8 threads on 8 workers %.0f/s, ratio %.2f (goal >= 4)\n",
           per / single * 1000.0, 8.0 * per / eight * 1000.0, speedup);
    return 0;
}
