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
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

class EchoHandler : public GTWProxyIFRequestHandler {
  public:
    EchoHandler() { initialize(new GTWConfigQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& q, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        auto* a = gtw_class_new<GTWConfigAnswerMarshaller>(&allocator);
        if (a == nullptr)
            return GTW_S_NO_MEMORY;
        GTWProxyIFMsgInt v(static_cast<GTWConfigQuestion&>(q).getKind());
        a->addConfigData(1, &v);
        *answer = a;
        return 0;
    }
};

// A server process with the given workers; returns its pid once it serves.
pid_t start_server(const std::string& channel, int workers, int* stop) {
    int ready[2], quit[2];
    if (pipe(ready) != 0 || pipe(quit) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        GTWStatsMgr::create();
        GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
        GTWProxyIFRequestManager m;
        int ok = m.initialize(const_cast<char*>(channel.c_str()), workers, 4096, 60, 600) == 0 &&
                 m.registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new EchoHandler) == 0 &&
                 m.startWorkers() == 0;
        char x = ok ? 1 : 0;
        (void)!write(ready[1], &x, 1);
        (void)!read(quit[0], &x, 1);
        m.shutdown();
        _exit(0);
    }
    char x = 0;
    if (read(ready[0], &x, 1) != 1 || x != 1)
        return -1;
    *stop = quit[1];
    return pid;
}

void stop_server(pid_t pid, int stop) {
    char x = 1;
    (void)!write(stop, &x, 1);
    waitpid(pid, nullptr, 0);
}

// The configuration answer, taken as it is.
class AnyAnswer : public GTWProxyIFMessage {
  public:
    uint32_t unmarshal(GTWSharedMemIterator&, void*) override { return 0; }
    uint32_t marshal(GTWSharedMemAllocator&) override { return GTW_S_NOT_SUPPORTED; }
    int getType() const override { return GTW_MSG_CONFIG_ANSWER; }
};
class AnyAnswerFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_CONFIG_ANSWER; }
    uint32_t createMsg(GTWProxyIFMessage** m) override {
        *m = new AnyAnswer;
        return 0;
    }
};

bool open_client(GTWProxyIFDispatcher& d, const std::string& channel) {
    return d.initialize(nullptr, channel.c_str()) == 0 &&
           d.registerProxyMsgFactory(new AnyAnswerFactory) == 0;
}

uint32_t one(GTWProxyIFDispatcher& d, int i) {
    GTWConfigQuestion q(i);
    GTWProxyIFMessage* a = nullptr;
    bool retry = false;
    uint32_t st = d.dispatch(q, &a, nullptr, &retry);
    gtw_delete_msg(a);
    return st;
}

}  // namespace

int main() {
    const int n = 20000;
    std::string channel = gtw_test_channel_name("bench");
    double bare = ksbench::semaphorePingPongMicros(n);

    int stop = -1;
    pid_t server = start_server(channel, 1, &stop);
    if (server < 0) {
        fprintf(stderr, "server did not start\n");
        return 1;
    }
    GTWProxyIFDispatcher client;
    if (!open_client(client, channel))
        return 1;
    double ours = ksbench::bestOf([&] {
        for (int i = 0; i < n; ++i)
            one(client, i);
    }, 5) * 1000.0 / n;
    client.shutdown();
    stop_server(server, stop);
    gtw_test_remove_channel(channel);
    printf("round trip: proxy interface %.2f us, bare semaphore ping-pong %.2f us, ratio %.2f "
           "(goal <= 2)\n",
           ours, bare, ours / bare);

    server = start_server(channel, 8, &stop);
    GTWProxyIFDispatcher many;
    if (server < 0 || !open_client(many, channel))
        return 1;
    const int per = 10000;
    auto one_request = [&](int i) {
        (void)i;
        one(many, i);
    };
    double single = ksbench::threadsBestOf(1, per, one_request);
    double eight = ksbench::threadsBestOf(8, per, one_request);
    many.shutdown();
    stop_server(server, stop);
    gtw_test_remove_channel(channel);
    double speedup = (8.0 * per / eight) / (per / single);
    printf("throughput: 1 thread %.0f/s, 8 threads on 8 workers %.0f/s, ratio %.2f (goal >= 4)\n",
           per / single * 1000.0, 8.0 * per / eight * 1000.0, speedup);
    return 0;
}
