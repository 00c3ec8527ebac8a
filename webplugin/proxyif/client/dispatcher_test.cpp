#include "webplugin/proxyif/client/proxy_if_dispatcher.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/client/clnt_worker_pool.h"
#include "webplugin/proxyif/framework/client_exchange_test_util.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

// Question kinds the scripted peer knows besides those of GTWTestEchoHandler (any other kind
// k is answered with k * 10).
constexpr int kSlow = GTWTestEchoHandler::kSlow;    // answered after 3 seconds
constexpr int kRefuse = GTWTestEchoHandler::kFail;  // the handler fails: an error answer
constexpr int kHang = 97;                           // never answered (the test kills the peer)
constexpr int kVersion = 96;  // answered with a type the client has no factory for

class PeerHandler : public GTWTestEchoHandler {
  public:
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        int kind = static_cast<GTWConfigQuestion&>(question).getKind();
        if (kind == kHang)
            pause();
        if (kind != kVersion)
            return GTWTestEchoHandler::handleRequest(question, answer, allocator);
        auto* v = gtw_class_new<GTWURCVersionAnswerMarshaller>(&allocator);
        if (v == nullptr)
            return GTW_S_NO_MEMORY;
        *answer = v;
        return 0;
    }
};

// The test's reader of a configuration answer: its kind and value.
class TestAnswer : public GTWProxyIFMessage {
  public:
    uint32_t unmarshal(GTWSharedMemIterator& it, void*) override {
        return gtw_test_read_config_value(it, &value);
    }
    uint32_t marshal(GTWSharedMemAllocator&) override { return GTW_S_NOT_SUPPORTED; }
    int getType() const override { return GTW_MSG_CONFIG_ANSWER; }
    int32_t value = 0;
};
class TestAnswerFactory : public GTWProxyIFMsgFactory {
  public:
    int getType() const override { return GTW_MSG_CONFIG_ANSWER; }
    uint32_t createMsg(GTWProxyIFMessage** m) override {
        *m = new TestAnswer;
        return 0;
    }
};

// The peer: this test program started again as the authorization server's side, serving
// until its control pipe closes (then it removes its objects).
int peer_main(const std::string& channel, int workers, int control) {
    GTWStatsMgr::create();
    GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
    GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 100);
    GTWProxyIFRequestManager m;
    uint32_t st = m.initialize(const_cast<char*>(channel.c_str()), workers, 8192, 1, 600);
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new PeerHandler);
    if (st == 0)
        st = m.startWorkers();
    char x = st == 0 ? 'R' : 'F';
    if (write(control, &x, 1) != 1 || st != 0)
        return 1;
    while (read(control, &x, 1) > 0) {
    }
    m.shutdown();
    return 0;
}

TEST(ChildProcess, Run) {
    const char* channel = getenv("GTW_CLIENT_TEST_CHANNEL");
    if (channel == nullptr)
        GTEST_SKIP() << "runs only in the tests' peer processes";
    _exit(peer_main(channel, atoi(getenv("GTW_CLIENT_TEST_WORKERS")),
                    atoi(getenv("GTW_CLIENT_TEST_CONTROL"))));
}

struct Peer {
    pid_t pid = -1;
    int control = -1;
    bool start(const std::string& channel, int workers) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the peer holds only its own end
        if (gtw_test_spawn_self({"GTW_CLIENT_TEST_CHANNEL=" + channel,
                                 "GTW_CLIENT_TEST_WORKERS=" + std::to_string(workers),
                                 "GTW_CLIENT_TEST_CONTROL=" + std::to_string(fds[1])},
                                &pid) != 0)
            return false;
        close(fds[1]);
        control = fds[0];
        char x = 0;
        return read(control, &x, 1) == 1 && x == 'R';
    }
    // Shuts the peer down: its objects are removed.
    void stop() {
        if (pid < 0)
            return;
        close(control);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void kill9() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(control);
        pid = -1;
    }
    ~Peer() {
        if (pid >= 0)
            kill9();
    }
};

int64_t g_offset = 0;
int64_t test_clock() {
    return static_cast<int64_t>(::time(nullptr)) + g_offset;
}

class DispatcherTest : public ::testing::Test {
  protected:
    void TearDown() override {
        dispatcher.shutdown();
        peer.stop();
        gtw_test_remove_channel(channel);
        g_offset = 0;
    }
    uint32_t connect(int waitTimeout = 60, uid_t user = static_cast<uid_t>(-1),
                     bool answers = true) {
        GTWProxyIFClientSettings s;
        s.waitTimeout = waitTimeout;
        s.serverUser = user;
        uint32_t st = dispatcher.initialize(nullptr, channel.c_str(), s);
        if (st == 0 && answers)
            st = dispatcher.registerProxyMsgFactory(new TestAnswerFactory);
        if (st == 0)
            dispatcher.pool()->setClock(test_clock);
        return st;
    }
    // One exchange: the status, the retry flag and the answer's value (-1: no answer).
    struct Result {
        uint32_t status;
        bool retry;
        int32_t value;
        int type;
    };
    Result ask(int kind) {
        GTWConfigQuestion q(kind);
        GTWProxyIFMessage* a = nullptr;
        bool retry = false;
        Result r{dispatcher.dispatch(q, &a, nullptr, &retry), retry, -1, -1};
        if (a != nullptr) {
            r.type = a->getType();
            if (r.type == GTW_MSG_CONFIG_ANSWER)
                r.value = static_cast<TestAnswer*>(a)->value;
            else if (r.type == GTW_MSG_ERROR)
                r.value = static_cast<int32_t>(static_cast<GTWErrorMessage*>(a)->getStatus());
            a->deleteMe();
        }
        return r;
    }
    std::string channel = gtw_test_channel_name("clnt");
    Peer peer;
    GTWProxyIFDispatcher dispatcher;
};

TEST_F(DispatcherTest, SetUpAndAnswers) {
    GTWConfigQuestion q(1);
    GTWProxyIFMessage* a = nullptr;
    bool retry = true;
    EXPECT_EQ(dispatcher.dispatch(q, &a, nullptr, &retry), GTW_S_IF_NOT_INIT);
    EXPECT_FALSE(retry);
    EXPECT_EQ(dispatcher.registerProxyMsgFactory(new TestAnswerFactory), GTW_S_IF_NOT_INIT);
    // No server yet: the objects are not there.
    EXPECT_NE(connect(), 0u);
    EXPECT_FALSE(dispatcher.initialized());

    ASSERT_TRUE(peer.start(channel, 2));
    ASSERT_EQ(connect(), 0u);
    EXPECT_EQ(dispatcher.initialize(nullptr, channel.c_str()), GTW_S_IF_ALREADY_INIT);
    Result r = ask(7);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 70);
    r = ask(kRefuse);  // an error answer arrives as the error message
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.type, GTW_MSG_ERROR);
    EXPECT_EQ(static_cast<uint32_t>(r.value), GTW_S_SYS_INVALID);
    r = ask(kVersion);
    EXPECT_EQ(r.status, GTW_S_IF_NO_FACTORY);
    EXPECT_EQ(r.type, -1);
    EXPECT_EQ(ask(8).value, 80);
}

TEST_F(DispatcherTest, ManyThreadsOverFewWorkers) {
    ASSERT_TRUE(peer.start(channel, 8));
    ASSERT_EQ(connect(), 0u);
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 64; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                int kind = (t * 13 + i) % 90;  // none of the peer's special kinds
                Result r = ask(kind);
                if (r.status != 0 || r.value != kind * 10)
                    ++wrong;
            }
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DispatcherTest, StaleWorkerIsReclaimedAfterThirtySeconds) {
    ASSERT_TRUE(peer.start(channel, 1));
    ASSERT_EQ(connect(1), 0u);
    // The only worker is FREE but its record says a client took it now (a client that died).
    GTWClntWorkerPool* pool = dispatcher.pool();
    GTWWorkerInfo* r = pool->getWorkerInfo(0);
    gtw_shared_store(&r->use, GTW_USE_TAKEN);
    gtw_shared_store(&r->time, static_cast<uint32_t>(::time(nullptr)));
    g_offset = 30;
    EXPECT_EQ(ask(3).status, GTW_S_IPC_TIMEOUT);
    g_offset = 31;
    Result res = ask(3);
    EXPECT_EQ(res.status, 0u);
    EXPECT_EQ(res.value, 30);
}

TEST_F(DispatcherTest, LateAnswerReachesNoLaterRequest) {
    ASSERT_TRUE(peer.start(channel, 1));
    ASSERT_EQ(connect(1), 0u);
    EXPECT_EQ(ask(kSlow).status, GTW_S_IPC_TIMEOUT);
    sleep(4);  // the slow answer has been posted into the given-up worker
    g_offset = 31;
    Result r = ask(5);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 50);
    EXPECT_EQ(ask(6).value, 60);
}

TEST_F(DispatcherTest, RestartStopAndKill) {
    ASSERT_TRUE(peer.start(channel, 2));
    ASSERT_EQ(connect(2), 0u);
    EXPECT_EQ(ask(1).value, 10);

    // Restarted: one re-attach, the caller retries, then success.
    peer.stop();
    ASSERT_TRUE(peer.start(channel, 2));
    Result r = ask(2);
    EXPECT_EQ(r.status, GTW_S_IPC_REMOVED);
    EXPECT_TRUE(r.retry);
    EXPECT_EQ(ask(2).value, 20);

    // Stopped: the removed objects answer at once, and the failed re-attach asks no retry.
    peer.stop();
    time_t t0 = ::time(nullptr);
    r = ask(3);
    EXPECT_NE(r.status, 0u);
    EXPECT_FALSE(r.retry);
    EXPECT_EQ(ask(3).retry, false);
    EXPECT_LT(::time(nullptr) - t0, 2);

    // Up again, then killed mid-answer: no answer once the bound has passed; a new peer serves.
    ASSERT_TRUE(peer.start(channel, 2));
    r = ask(4);
    if (r.status == GTW_S_IPC_REMOVED)
        r = ask(4);
    EXPECT_EQ(r.value, 40);
    std::thread killer([this] {
        sleep(1);
        peer.kill9();
    });
    EXPECT_EQ(ask(kHang).status, GTW_S_IPC_TIMEOUT);
    killer.join();
    ASSERT_TRUE(peer.start(channel, 2));
    for (int i = 0; i < 3 && (r = ask(9)).retry; ++i) {
    }
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 90);
}

// A restart while many threads exchange: one thread re-attaches once no other is between
// acquire and release, the others wait for it or are told to retry, none is left waiting, and
// every thread is answered by the new server afterwards.
TEST_F(DispatcherTest, RestartWhileManyThreadsExchange) {
    ASSERT_TRUE(peer.start(channel, 4));
    ASSERT_EQ(connect(3), 0u);  // exchanges under way at the stop end at this bound
    std::atomic<bool> restarted{false};
    std::atomic<int> wrong{0}, answeredAfter{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t) {
        ts.emplace_back([&, t] {
            const time_t end = ::time(nullptr) + 20;
            while (::time(nullptr) < end) {
                bool after = restarted.load();
                Result r = ask(t);
                if (r.status == 0 && !r.retry) {
                    if (r.value != t * 10)
                        ++wrong;
                    else if (after && ++answeredAfter >= 16 * 50)
                        break;
                } else if (r.status != GTW_S_IPC_REMOVED && r.status != GTW_S_IPC_BAD_ID &&
                           r.status != GTW_S_IPC_TIMEOUT && !(r.status == 0 && r.retry)) {
                    ++wrong;
                }
            }
        });
    }
    usleep(200000);
    peer.stop();
    ASSERT_TRUE(peer.start(channel, 4));
    restarted.store(true);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(answeredAfter.load(), 16 * 50);
    EXPECT_EQ(ask(7).value, 70);
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double ms_since(const timespec& t0) {
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

// A server stopped while the client watches for its answers: the client soon sleeps in the
// kernel (next to no CPU) and gives the exchange up at the wait bound; once the server runs
// again the next exchange is answered.
TEST_F(DispatcherTest, StoppedServerLeavesTheClientAsleepUntilTheWaitBound) {
    ASSERT_TRUE(peer.start(channel, 2));
    ASSERT_EQ(connect(2), 0u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(ask(i % 90).value, (i % 90) * 10);  // answers come while the client watches
    GTWWinSemSetManager* sems = dispatcher.pool()->getSemSetManager();
    GTWSemSpinStats before = sems->spinStats();
    ASSERT_EQ(kill(peer.pid, SIGSTOP), 0);
    int status = 0;  // the stop takes effect when the peer's threads are off their cores
    ASSERT_EQ(waitpid(peer.pid, &status, WUNTRACED), peer.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    double cpu0 = thread_cpu_ms();
    Result r = ask(5);
    double cpu = thread_cpu_ms() - cpu0, ms = ms_since(t0);
    kill(peer.pid, SIGCONT);
    EXPECT_EQ(r.status, GTW_S_IPC_TIMEOUT);
    EXPECT_GE(ms, 1990.0);
    EXPECT_LT(ms, 3000.0);
    EXPECT_LT(cpu, 100.0);  // asleep, not watching, for the two seconds
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) >= 2) {
        EXPECT_GT(sems->spinStats().slept, before.slept);  // it watched, then slept
    }
    r = ask(6);  // the other worker
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 60);
}

// A server killed while the client watches for its answer (a watch made as long as the wait
// bound here, so that the kill falls inside it): the exchange still ends at the wait bound,
// and after the restart the client serves again.
TEST_F(DispatcherTest, ServerKilledDuringAWatchThenRestarted) {
    const int64_t saved = GTWWinSemSetManager::spinLimit();
    GTWWinSemSetManager::setSpinLimit(8000000000);  // sets opened now watch 2 s at first
    ASSERT_TRUE(peer.start(channel, 2));
    ASSERT_EQ(connect(2), 0u);
    EXPECT_EQ(ask(4).value, 40);
    std::thread killer([this] {
        usleep(150000);
        peer.kill9();
    });
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    Result r = ask(kHang);
    double ms = ms_since(t0);
    killer.join();
    GTWWinSemSetManager::setSpinLimit(saved);
    EXPECT_EQ(r.status, GTW_S_IPC_TIMEOUT);
    EXPECT_GE(ms, 1990.0);
    EXPECT_LT(ms, 3500.0);  // the watch counts against the bound (not 2 s + 2 s)
    ASSERT_TRUE(peer.start(channel, 2));
    for (int i = 0; i < 3 && (r = ask(9)).retry; ++i) {
    }
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.value, 90);
}

TEST_F(DispatcherTest, OnlyTheServersObjectsAreTrusted) {
    ASSERT_TRUE(peer.start(channel, 1));
    EXPECT_EQ(connect(60, getuid() + 1), GTW_S_IPC_INCOMPATIBLE);
    EXPECT_FALSE(dispatcher.initialized());
    // One object of the channel made writable by everybody.
    std::string encoded;
    ko_encode_name((std::string(GTW_IPC_MEM_PREFIX) + ":" + channel).c_str(), &encoded);
    bool changed = false;
    std::string part;
    ko_encode_name(channel.c_str(), &part);
    DIR* d = opendir("/dev/shm");
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!changed && n.find(part.substr(7)) != std::string::npos && n.find("MEM") != std::string::npos)
            changed = chmod(("/dev/shm/" + n).c_str(), 0666) == 0;
    }
    closedir(d);
    ASSERT_TRUE(changed);
    EXPECT_EQ(connect(), GTW_S_IPC_INCOMPATIBLE);
}

TEST(ClientSettings, ReadFromTheConfigurationFile) {
    char path[] = "/tmp/gtwclntXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "[proxy-if]\nid = proxy.sm\nwait-timeout = 5\nserver-user = 0\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    GTWProxyIFClientSettings s;
    EXPECT_EQ(gtw_proxyif_read_client_settings(path, &s), 0u);
    EXPECT_EQ(s.waitTimeout, 5);
    EXPECT_EQ(s.serverUser, 0u);
    for (const char* bad : {"[proxy-if]\nwait-timeout = -3\n", "[proxy-if]\nwait-timeout = 5s\n",
                            "[proxy-if]\nserver-user = no-such-account-here\n"}) {
        FILE* f = fopen(path, "w");
        fputs(bad, f);
        fclose(f);
        GTWProxyIFClientSettings b;
        EXPECT_EQ(gtw_proxyif_read_client_settings(path, &b), GTW_S_BAD_CONFIG_VALUE) << bad;
    }
    FILE* f = fopen(path, "w");
    fputs("[other]\nx = 1\n", f);
    fclose(f);
    GTWProxyIFClientSettings dflt;
    EXPECT_EQ(gtw_proxyif_read_client_settings(path, &dflt), 0u);
    EXPECT_EQ(dflt.waitTimeout, 60);
    EXPECT_EQ(dflt.serverUser, getuid());
    unlink(path);
    EXPECT_EQ(gtw_proxyif_read_client_settings(path, &dflt), GTW_S_FILE_OPEN);
}

}  // namespace
