// A server that ends, told from one that is slow or stopped: the record of the serving
// process, the plug-in's watch of it, and the dispatcher's outcome for a question whose server
// was killed before or after it took the question, with and without a next server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/kernelobj/kernelobj.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/client/clnt_worker_pool.h"
#include "webplugin/proxyif/client/proxy_if_dispatcher.h"
#include "webplugin/proxyif/framework/client_exchange_test_util.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"
#include "webplugin/proxyif/ipc/server_record.h"

namespace {

constexpr int kHang = 97;  // never answered: the handler waits until the peer is killed

class PeerHandler : public GTWTestEchoHandler {
  public:
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        if (static_cast<GTWConfigQuestion&>(question).getKind() == kHang)
            pause();
        return GTWTestEchoHandler::handleRequest(question, answer, allocator);
    }
};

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

// The peer: this program started again as a server that records itself as the channel's
// owner, as kswebgtw does, and serves until its control socket closes or it is killed.
int peer_main(const std::string& channel, int control) {
    GTWServerOwner owner;
    pid_t other = 0;
    bool tookOver = false;
    if (owner.claim(channel, nullptr, &other, &tookOver) != 0)
        return 1;
    GTWStatsMgr::create();
    GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
    GTWProxyIFRequestManager m;
    uint32_t st = m.initialize(const_cast<char*>(channel.c_str()), 2, 8192, 1, 600);
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new PeerHandler);
    if (st == 0)
        st = m.startWorkers();
    if (st == 0)
        owner.markServing();
    char x = st == 0 ? 'R' : 'F';
    if (write(control, &x, 1) != 1 || st != 0)
        return 1;
    while (read(control, &x, 1) > 0) {
    }
    m.shutdown();
    return 0;
}

TEST(ChildProcess, Run) {
    const char* channel = getenv("GTW_END_TEST_CHANNEL");
    if (channel == nullptr)
        GTEST_SKIP() << "runs only in the tests' peer processes";
    _exit(peer_main(channel, atoi(getenv("GTW_END_TEST_CONTROL"))));
}

struct Peer {
    pid_t pid = -1;
    int control = -1;
    bool start(const std::string& channel) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        if (gtw_test_spawn_self({"GTW_END_TEST_CHANNEL=" + channel,
                                 "GTW_END_TEST_CONTROL=" + std::to_string(fds[1])},
                                &pid) != 0)
            return false;
        close(fds[1]);
        control = fds[0];
        char x = 0;
        return read(control, &x, 1) == 1 && x == 'R';
    }
    // Stopped with SIGSTOP: returns once every thread of it is off its processor.
    bool stopNow() {
        int status = 0;
        return kill(pid, SIGSTOP) == 0 && waitpid(pid, &status, WUNTRACED) == pid &&
               WIFSTOPPED(status);
    }
    void kill9() {
        if (pid < 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(control);
        pid = -1;
    }
    ~Peer() { kill9(); }
};

double ms_since(const timespec& t0) {
    timespec t1{};
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
}
timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ---- The record and the watch --------------------------------------------------------------

// A child that claims the record of channel, marks it serving when asked to, then waits until
// killed; its PID.
pid_t claiming_child(const std::string& channel, bool serving) {
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        GTWServerOwner owner;
        pid_t other = 0;
        bool tookOver = false;
        char x = owner.claim(channel, nullptr, &other, &tookOver) == 0 ? 'R' : 'F';
        if (serving)
            owner.markServing();
        if (write(ready[1], &x, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char x = 0;
    bool ok = read(ready[0], &x, 1) == 1 && x == 'R';
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(ServerWatch, TheRecordTellsWhoServes) {
    const std::string channel = gtw_test_channel_name("rec");
    const uid_t me = getuid();
    unsigned long long word = 0;
    EXPECT_EQ(gtw_server_serving(channel, me, &word), GTWServerWatch::unknown);  // no record

    // An owner that is setting its channel up does not serve yet; then it does.
    struct Case {
        bool marked;
        GTWServerWatch::Verdict expected;
    } cases[] = {{false, GTWServerWatch::notServing}, {true, GTWServerWatch::serving}};
    for (const Case& c : cases) {
        pid_t child = claiming_child(channel, c.marked);
        ASSERT_GT(child, 0);
        EXPECT_EQ(gtw_server_serving(channel, me, &word), c.expected) << c.marked;
        // Another user's record (or one others may write) says nothing, nor does one of an
        // owner in another PID namespace (the third word).
        EXPECT_EQ(gtw_server_serving(channel, me + 1, &word), GTWServerWatch::unknown);
        ko_object* record = nullptr;
        ASSERT_EQ(ko_mapping_open(("KS GTW Plugins 3.9:SVR:" + channel + ":0000").c_str(), &record), 0);
        auto* words = static_cast<unsigned long long*>(ko_mapping_view(record));
        const unsigned long long space = words[2];
        words[2] = space + 1;
        EXPECT_EQ(gtw_server_serving(channel, me, &word), GTWServerWatch::unknown);
        words[2] = space;
        EXPECT_EQ(gtw_server_serving(channel, me, &word), c.expected);
        ko_close(record);
        // Killed, its record stays behind: it serves no more, and a watch finds no server.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(gtw_server_serving(channel, me, &word), GTWServerWatch::notServing) << c.marked;
        GTWServerWatch watch;
        EXPECT_EQ(watch.open(channel, me), GTWServerWatch::notServing);
        EXPECT_FALSE(watch.watching());
        EXPECT_FALSE(watch.ended());
    }
    gtw_test_remove_channel(channel);

    // A record of the older layout (the owner's word alone) is not gone by.
    std::string name = "KS GTW Plugins 3.9:SVR:" + channel + ":0000";
    ko_object* old = nullptr;
    ASSERT_EQ(ko_mapping_create(name.c_str(), sizeof(unsigned long long), nullptr, &old), 0);
    EXPECT_EQ(gtw_server_serving(channel, me, &word), GTWServerWatch::unknown);
    ko_close(old);
    gtw_test_remove_channel(channel);
}

TEST(ServerWatch, OnlyTheEndOfTheProcessCounts) {
    const std::string channel = gtw_test_channel_name("watch");
    pid_t child = claiming_child(channel, true);
    ASSERT_GT(child, 0);
    GTWServerWatch watch;
    ASSERT_EQ(watch.open(channel, getuid()), GTWServerWatch::serving);
    EXPECT_TRUE(watch.watching());
    EXPECT_TRUE(watch.unchanged(channel));
    EXPECT_FALSE(watch.ended());
    // Stopped is not ended.
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_FALSE(watch.ended());
    // Killed: ended at once, before and after it is reaped.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(watch.ended());
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(watch.ended());
    EXPECT_FALSE(watch.unchanged(channel));
    // The next owner is another process: the record names it, not the watched one.
    pid_t next = claiming_child(channel, true);
    ASSERT_GT(next, 0);
    EXPECT_FALSE(watch.unchanged(channel));
    EXPECT_TRUE(watch.ended());
    kill(next, SIGKILL);
    waitpid(next, nullptr, 0);
    gtw_test_remove_channel(channel);
}

// ---- The dispatcher ------------------------------------------------------------------------

class ServerEndTest : public ::testing::Test {
  protected:
    void TearDown() override {
        dispatcher.shutdown();
        peer.kill9();
        gtw_test_remove_channel(channel);
    }
    uint32_t connect() {
        GTWProxyIFClientSettings s;
        s.waitTimeout = 30;  // far above every bound below: only the server's end is seen early
        uint32_t st = dispatcher.initialize(nullptr, channel.c_str(), s);
        if (st == 0)
            st = dispatcher.registerProxyMsgFactory(new TestAnswerFactory);
        return st;
    }
    struct Result {
        uint32_t status;
        bool retry;
        int32_t value;
        double ms;
    };
    Result ask(int kind) {
        GTWConfigQuestion q(kind);
        GTWProxyIFMessage* a = nullptr;
        bool retry = false;
        timespec t0 = now();
        Result r{dispatcher.dispatch(q, &a, nullptr, &retry), retry, -1, 0};
        r.ms = ms_since(t0);
        if (a != nullptr) {
            if (a->getType() == GTW_MSG_CONFIG_ANSWER)
                r.value = static_cast<TestAnswer*>(a)->value;
            a->deleteMe();
        }
        return r;
    }
    // An exchange in another thread while the peer is killed after delayMs, and started again
    // at once when restart is set; the exchange's result, its time measured from the kill.
    Result askThroughKill(int kind, int delayMs, bool restart) {
        Result r{};
        timespec killed{};
        std::thread asker([&] { r = ask(kind); });
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        killed = now();
        peer.kill9();
        if (restart) {
            EXPECT_TRUE(peer.start(channel));
        }
        asker.join();
        r.ms = ms_since(killed);
        return r;
    }
    std::string channel = gtw_test_channel_name("end");
    Peer peer;
    GTWProxyIFDispatcher dispatcher;
};

// The outcome of a question caught by the server's kill: whether the server had taken it
// (a question it never answers) or not (the server stopped before it could take it), and
// whether a next server starts at once.
TEST_F(ServerEndTest, AQuestionCaughtByTheKill) {
    struct Case {
        const char* name;
        bool taken;
        bool restart;
        uint32_t status;
        bool retry;
    } cases[] = {
        // Taken: never sent again, whether or not a next server comes.
        {"taken, no next server", true, false, GTW_S_IPC_ABANDONED, false},
        {"taken, a next server", true, true, GTW_S_IPC_ABANDONED, false},
        // Not taken: sent again to the next server; with none, answered as unavailable.
        {"not taken, no next server", false, false, GTW_S_IPC_ABANDONED, false},
        {"not taken, a next server", false, true, GTW_S_IPC_REMOVED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.start(channel));
        if (!dispatcher.initialized()) {
            ASSERT_EQ(connect(), 0u);
        }
        Result warm = ask(3);
        if (warm.retry)
            warm = ask(3);
        ASSERT_EQ(warm.value, 30);
        if (!c.taken) {
            ASSERT_TRUE(peer.stopNow());
        }
        Result r = askThroughKill(c.taken ? kHang : 4, 300, c.restart);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.retry, c.retry);
        EXPECT_EQ(r.value, -1);  // nothing of the killed server is read
        EXPECT_LT(r.ms, 1000.0);
        if (c.restart) {
            // The next server answers, the asked-again question too.
            Result again = ask(4);
            if (again.retry)
                again = ask(4);
            EXPECT_EQ(again.status, 0u);
            EXPECT_EQ(again.value, 40);
        } else {
            // No server: a new question fails at once, and the pool takes up the next one.
            Result none = ask(5);
            EXPECT_NE(none.status, 0u);
            EXPECT_FALSE(none.retry);
            EXPECT_LT(none.ms, 50.0);
            ASSERT_TRUE(peer.start(channel));
            Result up = ask(5);
            if (up.retry)
                up = ask(5);
            EXPECT_EQ(up.status, 0u);
            EXPECT_EQ(up.value, 50);
        }
        peer.kill9();
    }
}

// A stopped server keeps its clients waiting (the wait bound holds, not the end's bound), and
// answers once it runs again.
TEST_F(ServerEndTest, AStoppedServerIsWaitedFor) {
    ASSERT_TRUE(peer.start(channel));
    ASSERT_EQ(connect(), 0u);
    ASSERT_EQ(ask(2).value, 20);
    ASSERT_TRUE(peer.stopNow());
    std::thread resumer([this] {
        sleep(3);
        kill(peer.pid, SIGCONT);
    });
    Result r = ask(6);
    resumer.join();
    EXPECT_EQ(r.status, 0u);
    EXPECT_FALSE(r.retry);
    EXPECT_EQ(r.value, 60);
    EXPECT_GE(r.ms, 2900.0);
}

// A server that is still setting its channel up (its record claimed, not serving) is not
// attached to: its objects may be the last server's.
TEST_F(ServerEndTest, NoAttachBeforeTheServerServes) {
    ASSERT_TRUE(peer.start(channel));
    ASSERT_EQ(connect(), 0u);
    peer.kill9();
    pid_t claimer = claiming_child(channel, false);
    ASSERT_GT(claimer, 0);
    Result r = ask(7);  // the killed server's objects are all there still
    EXPECT_NE(r.status, 0u);
    EXPECT_FALSE(r.retry);
    EXPECT_LT(r.ms, 1000.0);
    r = ask(7);
    EXPECT_NE(r.status, 0u);
    EXPECT_LT(r.ms, 50.0);
    kill(claimer, SIGKILL);
    waitpid(claimer, nullptr, 0);
    dispatcher.shutdown();
    EXPECT_NE(connect(), 0u);  // nor does a new plug-in attach
}

}  // namespace
