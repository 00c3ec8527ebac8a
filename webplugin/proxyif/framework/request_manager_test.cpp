#include "webplugin/proxyif/framework/request_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/core/msg/status.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/framework/client_exchange_test_util.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 200;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRounds = 200;
#else
constexpr int kRounds = 10000;
#endif
#else
constexpr int kRounds = 10000;
#endif

constexpr int kSlow = GTWTestEchoHandler::kSlow;
constexpr int kFail = GTWTestEchoHandler::kFail;
using EchoHandler = GTWTestEchoHandler;

// Reads an answer: the value of a configuration answer, or the status of an error answer.
struct Reply {
    int type = -1;
    int32_t value = 0;
    uint32_t error = 0;
};
uint32_t read_reply(int type, GTWSharedMemIterator& it, Reply* r) {
    r->type = type;
    if (type == GTW_MSG_ERROR) {
        GTWErrorMessage e;
        uint32_t st = e.unmarshal(it, nullptr);
        r->error = e.getStatus();
        return st;
    }
    return gtw_test_read_config_value(it, &r->value);
}
uint32_t ask(GTWTestClient& c, int kind, Reply* r) {
    GTWConfigQuestion q(kind);
    return c.exchange(q, [r](int type, GTWSharedMemIterator& it) { return read_reply(type, it, r); });
}

// Other processes of the tests are this test program started again (a fresh process, as a
// web server's would be) with GTW_IPC_TEST_CHILD naming what it does; it waits for a byte on
// the pipe GTW_IPC_TEST_GO before it starts.
int child_main(const std::string& mode, const std::string& name) {
    if (mode == "crash") {  // a server that ends without shutting down
        GTWStatsMgr::create();
        auto* m = new GTWProxyIFRequestManager;
        return m->initialize(const_cast<char*>(name.c_str()), 4, 8192, 60, 600) == 0 ? 0 : 1;
    }
    GTWTestClient client;
    if (client.open(name.c_str()) != 0)
        return 2;
    if (mode == "hold") {
        int index;
        if (client.acquire(&index) != 0)
            return 1;
        pause();
    } else if (mode == "lock") {
        if (client.lockPool() != 0)
            return 1;
        pause();
    } else if (mode == "stress") {
        std::atomic<int> wrong{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 16; ++t) {
            ts.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    int kind = (t * 7 + i) % 50;
                    Reply r;
                    if (ask(client, kind, &r) != 0 || r.value != kind * 10)
                        ++wrong;
                }
            });
        }
        for (auto& t : ts)
            t.join();
        return wrong.load() == 0 ? 0 : 3;
    }
    return 4;
}

// The entry of a child process (the only test that a child runs).
TEST(ChildProcess, Run) {
    const char* mode = getenv("GTW_IPC_TEST_CHILD");
    if (mode == nullptr)
        GTEST_SKIP() << "runs only in the tests' other processes";
    int go = atoi(getenv("GTW_IPC_TEST_GO"));
    char x;
    if (read(go, &x, 1) != 1)
        _exit(99);
    _exit(child_main(mode, getenv("GTW_IPC_TEST_CHANNEL")));
}

struct Child {
    pid_t pid = -1;
    int go = -1;
    void start() {
        char x = 1;
        EXPECT_EQ(write(go, &x, 1), 1);
    }
    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        close(go);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void kill9() {
        kill(pid, SIGKILL);
        wait();
    }
};
Child spawn(const char* mode, const std::string& channel) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Child child;
    EXPECT_EQ(gtw_test_spawn_self({std::string("GTW_IPC_TEST_CHILD=") + mode,
                                   "GTW_IPC_TEST_GO=" + std::to_string(fds[0]),
                                   "GTW_IPC_TEST_CHANNEL=" + channel},
                                  &child.pid),
              0);
    close(fds[0]);
    child.go = fds[1];
    return child;
}

class RequestManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GTWStatsMgr::create();
        GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
    }
    void TearDown() override {
        manager.reset();
        gtw_test_remove_channel(channel);
    }
    uint32_t start(int workers, int bufferSize = 8192, long long interval = 60,
                   long long maxAge = 600, int extraHandlers = 0) {
        manager = std::make_unique<GTWProxyIFRequestManager>();
        uint32_t st = manager->initialize(const_cast<char*>(channel.c_str()), workers, bufferSize,
                                          interval, maxAge);
        if (st == 0)
            st = manager->registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new EchoHandler);
        // The table is filled before the workers start, which only read it.
        for (int i = 0; st == 0 && i < extraHandlers; ++i)
            st = manager->registerMsgHandler(100 + i, new EchoHandler);
        if (st == 0)
            st = manager->startWorkers();
        return st;
    }
    int freeCount() {
        GTWSvrWorkerPool* p = manager->getPool();
        return p->getSemSetManager()->value(p->getPoolSetId(), 0);
    }
    std::string channel = gtw_test_channel_name("mgr");
    std::unique_ptr<GTWProxyIFRequestManager> manager;
};

TEST_F(RequestManagerTest, LifecycleAndLayout) {
    GTWProxyIFRequestManager idle;
    EXPECT_EQ(idle.registerMsgHandler(1, nullptr), GTW_S_IF_NOT_INIT);
    EXPECT_EQ(idle.startWorkers(), GTW_S_IF_NOT_INIT);
    EXPECT_EQ(idle.shutdown(), 0u);

    ASSERT_EQ(start(1, 8192, 60, 600, 10), 0u);
    EXPECT_EQ(manager->initialize(const_cast<char*>(channel.c_str()), 1, 8192, 60, 600),
              GTW_S_IF_ALREADY_INIT);
    EXPECT_EQ(manager->getHandlerCapacity(), 20);
    GTWSvrWorkerPool* pool = manager->getPool();
    EXPECT_EQ(pool->getWorkerSegment()->getSize(), 8224);
    EXPECT_EQ(pool->getWorkerInfo(0)->size, 8224u);
    EXPECT_EQ(gtw_question_offset(pool->getWorkerInfo(0)->startOffset), 32u);
    EXPECT_EQ(pool->getInfo()->numWorkers, 1u);
    // Every object of the channel is owner-only.
    std::string encoded;
    ko_encode_name(channel.c_str(), &encoded);
    int objects = 0;
    DIR* d = opendir("/dev/shm");
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.find(encoded.substr(7)) == std::string::npos)
            continue;
        struct stat st;
        ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
        ++objects;
    }
    closedir(d);
    EXPECT_GE(objects, 6);

    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    Reply r;
    ASSERT_EQ(ask(client, 3, &r), 0u);
    EXPECT_EQ(r.type, GTW_MSG_CONFIG_ANSWER);
    EXPECT_EQ(r.value, 30);
    // An unknown question type is answered with an error.
    GTWURCVersionQuestion unknown;
    unsigned char version[20] = {};
    unknown.setVersion(version, 20);
    Reply e;
    ASSERT_EQ(client.exchange(unknown, [&](int t, GTWSharedMemIterator& it) {
        return read_reply(t, it, &e);
    }), 0u);
    EXPECT_EQ(e.type, GTW_MSG_ERROR);
    EXPECT_EQ(e.error, GTW_S_IF_NO_HANDLER);
    EXPECT_EQ(freeCount(), 1);
    EXPECT_EQ(manager->shutdown(), 0u);
    EXPECT_EQ(manager->shutdown(), 0u);
}

// Offsets and lengths written by the other side are checked against the worker's buffer.
TEST_F(RequestManagerTest, MalformedHeaderGetsAnErrorAnswer) {
    ASSERT_EQ(start(2), 0u);
    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    int index = -1;
    ASSERT_EQ(client.acquire(&index), 0u);
    GTWWorkerInfo* r = client.pool.getWorkerInfo(index);
    auto* h = reinterpret_cast<GTWWorkerBufferHeader*>(
        static_cast<char*>(client.pool.getWorkerSegment()->getRef()) + r->startOffset);
    struct Bad {
        uint32_t qoff, qlen, aoff;
    } cases[] = {
        {r->startOffset + 32, 1u << 30, r->startOffset + 64},       // question past the buffer
        {r->startOffset + 32 + r->size, 8, r->startOffset + 64},    // question in the next one
        {r->startOffset + 32, 8, r->startOffset + r->size + 4096},  // answer outside
    };
    for (const Bad& b : cases) {
        h->questionType = GTW_MSG_CONFIG_QUESTION;
        h->questionOffset = b.qoff;
        h->questionLength = b.qlen;
        h->answerOffset = b.aoff;
        ASSERT_EQ(client.sems.post(r->semId, r->reqSemNum, 1), 0u);
        ASSERT_EQ(client.sems.wait(r->semId, r->resSemNum, 1), 0u);
        EXPECT_EQ(h->answerType, static_cast<uint32_t>(GTW_MSG_ERROR));
        ASSERT_GE(h->answerOffset, r->startOffset + 32);
        ASSERT_LE(h->answerOffset + h->answerLength, r->startOffset + r->size);
        GTWSharedMemIterator it;
        ASSERT_EQ(it.initialize(client.pool.getWorkerSegment(), h->answerOffset, h->answerLength), 0u);
        GTWErrorMessage e;
        ASSERT_EQ(e.unmarshal(it, nullptr), 0u);
        EXPECT_EQ(e.getStatus(), GTW_S_IF_BAD_BUFFER);
    }
    client.release(index);
    Reply ok;
    EXPECT_EQ(ask(client, 1, &ok), 0u);
    EXPECT_EQ(ok.value, 10);
}

// A second server over the segments of an earlier one keeps the recorded sizes.
TEST_F(RequestManagerTest, RestartKeepsTheRecordedBufferSize) {
    Child earlier = spawn("crash", channel);
    earlier.start();
    ASSERT_EQ(earlier.wait(), 0);
    ASSERT_EQ(start(4, 16384), 0u);
    EXPECT_EQ(manager->getPool()->getBufSize(), 8192);
    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    Reply r;
    ASSERT_EQ(ask(client, 2, &r), 0u);
    EXPECT_EQ(r.value, 20);
}

// Questions written by other processes are answered by this one's workers.
TEST_F(RequestManagerTest, ManyClientProcessesAgainstThirtyTwoWorkers) {
    std::vector<Child> children;
    for (int p = 0; p < 4; ++p)
        children.push_back(spawn("stress", channel));
    ASSERT_EQ(start(32, 1024), 0u);
    for (auto& c : children)
        c.start();
    for (auto& c : children)
        EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(freeCount(), 32);
}

TEST_F(RequestManagerTest, CleanerRecoversWhatDeadOrStuckPartiesHold) {
    // A client killed while holding a buffer, and one killed while holding the pool lock.
    Child holder = spawn("hold", channel);
    Child locker = spawn("lock", channel);
    ASSERT_EQ(start(3, 8192, 1, 1), 0u);
    holder.start();
    for (int i = 0; i < 100 && freeCount() != 2; ++i)
        usleep(20000);
    ASSERT_EQ(freeCount(), 2);
    holder.kill9();
    for (int i = 0; i < 100 && freeCount() != 3; ++i)
        usleep(50000);
    EXPECT_EQ(freeCount(), 3);

    locker.start();
    usleep(300000);
    locker.kill9();
    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    EXPECT_EQ(client.pool.lock(), GTW_S_IPC_ABANDONED);
    EXPECT_EQ(client.pool.unlock(), 0u);
    Reply r;
    ASSERT_EQ(ask(client, 4, &r), 0u);
    EXPECT_EQ(r.value, 40);

    // A handler outliving the maximum age: its client is woken with the reset status, and the
    // worker serves again afterwards, credited to the pool once.
    Reply slow;
    EXPECT_EQ(ask(client, kSlow, &slow), GTW_S_WORKER_RESET);
    sleep(3);
    EXPECT_EQ(freeCount(), 3);
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(ask(client, 5, &r), 0u);
        EXPECT_EQ(r.value, 50);
    }
    EXPECT_EQ(freeCount(), 3);
}

// No allocator object for the answer: the client still gets an answer (an error) and the
// buffer goes back to the pool.
TEST_F(RequestManagerTest, AllocatorFailureStillAnswers) {
    ASSERT_EQ(start(1), 0u);
    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    GTWSharedMemAllocator::shutdownMemMgr();  // the server's count drops to 0
    Reply r;
    ASSERT_EQ(ask(client, 1, &r), 0u);
    EXPECT_EQ(r.type, GTW_MSG_ERROR);
    EXPECT_EQ(r.error, GTW_S_NO_MEMORY);
    GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100);
    ASSERT_EQ(ask(client, 1, &r), 0u);
    EXPECT_EQ(r.value, 10);
    EXPECT_EQ(freeCount(), 1);
}

// A worker whose thread ends after repeated failures leaves the pool; clients are served by
// the others instead of waiting on it.
TEST_F(RequestManagerTest, EndedWorkerThreadLeavesThePool) {
    ASSERT_EQ(start(2), 0u);
    GTWTestClient client;
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    Reply r;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(ask(client, kFail, &r), 0u);
        EXPECT_EQ(r.error, GTW_S_SYS_INVALID);
    }
    for (int i = 0; i < 20 && freeCount() != 1; ++i)
        usleep(50000);
    EXPECT_EQ(freeCount(), 1);
    EXPECT_EQ(manager->getPool()->getState(0), GTW_WORKER_CLEANED);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(ask(client, 6, &r), 0u);
        EXPECT_EQ(r.value, 60);
    }
}

// Waits up to two seconds for done().
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i)
        usleep(10000);
    return done();
}

// A thread that answered parks while another one is busy (here in a slow handler): its buffer's
// next question is answered at once, not when the slow one is done; once that one is done,
// nobody stays parked, every buffer is answered again and no thread counts as active.
TEST_F(RequestManagerTest, ParkedWorkerIsNotHeldUpByABusyOne) {
    ASSERT_EQ(start(3), 0u);
    GTWTestClient slowClient, client;
    ASSERT_EQ(slowClient.open(channel.c_str()), 0u);
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    GTWWorkerInfo* first = manager->getPool()->getWorkerInfo(0);
    std::thread slow([&] {
        Reply r;
        EXPECT_EQ(ask(slowClient, kSlow, &r), 0u);
        EXPECT_EQ(r.value, kSlow * 10);
    });
    ASSERT_TRUE(eventually([&] { return gtw_shared_load(&first->use) == GTW_USE_PROCESSING; }));
    Reply r;
    ASSERT_EQ(ask(client, 1, &r), 0u);
    EXPECT_EQ(r.value, 10);
    ASSERT_TRUE(eventually([&] { return manager->getParkedWorkers() == 1; }));
    usleep(20000);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(ask(client, 2, &r), 0u);
    EXPECT_EQ(r.value, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    slow.join();

    GTWStatsThreads& stats = GTWStatsMgr::instance()->threads();
    EXPECT_TRUE(eventually([&] { return manager->getParkedWorkers() == 0; }));
    EXPECT_TRUE(eventually([&] { return stats.getActiveThreads() == 0; }));
    int taken[3];
    for (int& index : taken)
        ASSERT_EQ(client.acquire(&index), 0u);
    for (int index : taken) {
        GTWConfigQuestion q(index + 3);
        Reply each;
        ASSERT_EQ(client.ask(index, q, [&](int type, GTWSharedMemIterator& it) {
            return read_reply(type, it, &each);
        }), 0u) << index;
        EXPECT_EQ(each.value, (index + 3) * 10);
    }
    for (int index : taken)
        client.release(index);
}

// A stop while workers are parked ends them at once, not when the busy one is done: three
// are parked, more than the first to wake hands the end on to (it wakes one other), so the
// stop's own wake is what lets the third go while the slow answer still runs.
TEST_F(RequestManagerTest, ShutdownEndsParkedWorkers) {
    ASSERT_EQ(start(5), 0u);
    GTWTestClient slowClient, client;
    ASSERT_EQ(slowClient.open(channel.c_str()), 0u);
    ASSERT_EQ(client.open(channel.c_str()), 0u);
    GTWWorkerInfo* first = manager->getPool()->getWorkerInfo(0);
    std::atomic<bool> slowAnswered{false};
    std::thread slow([&] {
        Reply r;
        ask(slowClient, kSlow, &r);
        slowAnswered.store(true);
    });
    ASSERT_TRUE(eventually([&] { return gtw_shared_load(&first->use) == GTW_USE_PROCESSING; }));
    // Each question on a buffer whose thread waits on its own parks that thread after its
    // answer; a question that the looking parked thread takes first parks nobody new, so the
    // buffers are asked in turn until three are parked.
    int taken[4];
    for (int& index : taken)
        ASSERT_EQ(client.acquire(&index), 0u);
    for (int round = 0; round < 40 && manager->getParkedWorkers() < 3; ++round) {
        const int before = manager->getParkedWorkers();
        const int index = taken[round % 4];
        GTWConfigQuestion q(1);
        Reply r;
        ASSERT_EQ(client.ask(index, q, [&](int type, GTWSharedMemIterator& it) {
            return read_reply(type, it, &r);
        }), 0u) << index;
        EXPECT_EQ(r.value, 10);
        for (int i = 0; i < 20 && manager->getParkedWorkers() == before; ++i)
            usleep(1000);
    }
    for (int index : taken)
        client.release(index);
    ASSERT_GE(manager->getParkedWorkers(), 3);
    ASSERT_FALSE(slowAnswered.load());

    std::thread stop([&] { EXPECT_EQ(manager->shutdown(), 0u); });
    EXPECT_TRUE(eventually([&] { return manager->getParkedWorkers() == 0; }));
    EXPECT_FALSE(slowAnswered.load()) << "the parked threads waited for the busy one";
    stop.join();
    slow.join();
    EXPECT_EQ(GTWStatsMgr::instance()->threads().getActiveThreads(), 0);
}

}  // namespace
