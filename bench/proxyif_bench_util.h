// Pieces of the proxy-interface benchmarks: a server process running the request manager
// with a handler that answers every configuration question at once, and the plug-in's
// dispatcher asking it. The server process answers queries for its CPU time on a pipe, so a
// benchmark can charge each side its own cost.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"
#include "webplugin/proxyif/framework/request_manager.h"

namespace ksbench {

// CPU time (user + system, every thread) and context switches of this process: voluntary
// (sleeps) and involuntary (among them each yield that ran another thread).
struct ProcessUsage {
    double cpuMicros = 0;
    long switches = 0;
};
inline ProcessUsage processUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    ProcessUsage r;
    r.cpuMicros =
        (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    r.switches = u.ru_nvcsw + u.ru_nivcsw;
    return r;
}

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

// A child process; serve() runs in it (it must return at once and leave threads behind that
// serve), then the child answers on its control pipe: 'u' gets its ProcessUsage, 'q' ends it
// after stop(). The parent holds the pid and both pipe ends.
class PeerProcess {
  public:
    template <class Serve, class Stop>
    bool start(Serve serve, Stop stop) {
        int ready[2], cmd[2], reply[2];
        if (pipe(ready) != 0 || pipe(cmd) != 0 || pipe(reply) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            char x = serve() ? 1 : 0;
            (void)!write(ready[1], &x, 1);
            while (read(cmd[0], &x, 1) == 1 && x == 'u') {
                ProcessUsage u = processUsage();
                (void)!write(reply[1], &u, sizeof u);
            }
            stop();
            _exit(0);
        }
        m_cmd = cmd[1];
        m_reply = reply[0];
        char x = 0;
        return m_pid > 0 && read(ready[0], &x, 1) == 1 && x == 1;
    }
    ProcessUsage usage() {
        ProcessUsage u;
        char x = 'u';
        if (write(m_cmd, &x, 1) != 1 || read(m_reply, &u, sizeof u) != sizeof u)
            return ProcessUsage{};
        return u;
    }
    void stop() {
        if (m_pid <= 0)
            return;
        char x = 'q';
        (void)!write(m_cmd, &x, 1);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    ~PeerProcess() { stop(); }

  private:
    pid_t m_pid = -1;
    int m_cmd = -1;
    int m_reply = -1;
};

// Starts the request manager of the channel with the given workers in a child process.
inline bool startEchoServer(PeerProcess& peer, const std::string& channel, int workers) {
    static GTWProxyIFRequestManager* manager = nullptr;
    return peer.start(
        [&] {
            GTWStatsMgr::create();
            GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
            manager = new GTWProxyIFRequestManager;
            return manager->initialize(const_cast<char*>(channel.c_str()), workers, 4096, 60,
                                       600) == 0 &&
                   manager->registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new EchoHandler) == 0 &&
                   manager->startWorkers() == 0;
        },
        [] { manager->shutdown(); });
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

inline bool openEchoClient(GTWProxyIFDispatcher& d, const std::string& channel) {
    return d.initialize(nullptr, channel.c_str()) == 0 &&
           d.registerProxyMsgFactory(new AnyAnswerFactory) == 0;
}

// One exchange of a small configuration question.
inline uint32_t askEcho(GTWProxyIFDispatcher& d, int i) {
    GTWConfigQuestion q(i);
    GTWProxyIFMessage* a = nullptr;
    bool retry = false;
    uint32_t st = d.dispatch(q, &a, nullptr, &retry);
    gtw_delete_msg(a);
    return st;
}

}  // namespace ksbench
