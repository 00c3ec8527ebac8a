#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/kspthread/kspthread.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/ipc_test_util.h"
#include "webplugin/proxyif/ipc/win_ipc_helper.h"
#include "webplugin/proxyif/ipc/win_sem_set.h"
#include "webplugin/proxyif/ipc/win_shared_mem.h"

namespace {

// CPU time of the calling thread, milliseconds.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Whether this process watches semaphores at all (it does not on one core).
bool watches() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
}

// Restores the watch limit a test changed.
struct SpinLimit {
    explicit SpinLimit(int64_t ns) : saved(GTWWinSemSetManager::spinLimit()) {
        GTWWinSemSetManager::setSpinLimit(ns);
    }
    ~SpinLimit() { GTWWinSemSetManager::setSpinLimit(saved); }
    int64_t saved;
};

TEST(IPCNames, AreBuiltByOneRule) {
    struct Case {
        uint32_t (*fn)(const char*, char, GTWString&);
        const char* name;
        char project;
        const char* want;
    } cases[] = {
        {GTWWinIPCHelper::memName, "proxy.sm", 'p', "Global\\KS GTW Plugins 3.9:MEM:proxy.sm:0112"},
        {GTWWinIPCHelper::mgrName, "proxy.sm", 0, "KS GTW Plugins 3.9:MGR:proxy.sm:0000"},
        {GTWWinIPCHelper::lockName, "proxy.sm", 'q', "Global\\KS GTW Plugins 3.9:LCK:proxy.sm:0113"},
        {GTWWinIPCHelper::memName, "", 'w', "Global\\KS GTW Plugins 3.9:MEM::0119"},
        {GTWWinIPCHelper::lockName, nullptr, 0, "Global\\KS GTW Plugins 3.9:LCK::0000"},
    };
    for (const Case& c : cases) {
        GTWString out;
        ASSERT_EQ(c.fn(c.name, c.project, out), 0u);
        EXPECT_STREQ(out.getData(), c.want);
    }
    GTWString sem;
    ASSERT_EQ(GTWWinIPCHelper::semName("proxy.sm", 'x', 0, 0, sem), 0u);
    EXPECT_STREQ(sem.getData(), "Global\\KS GTW Plugins 3.9:SEM:proxy.sm:0120:000000000000:0000");
    GTWString mgr, lock;
    GTWWinIPCHelper::mgrName("N", 0, mgr);
    GTWWinIPCHelper::lockName(mgr.getData(), 0, lock);
    EXPECT_STREQ(lock.getData(), "Global\\KS GTW Plugins 3.9:LCK:KS GTW Plugins 3.9:MGR:N:0000:0000");
}

TEST(IPCErrors, MapThroughOneTable) {
    EXPECT_EQ(GTWWinIPCHelper::mapError(0), 0u);
    EXPECT_EQ(GTWWinIPCHelper::mapError(ENOENT), GTW_S_IPC_NO_SEGMENT);
    EXPECT_EQ(GTWWinIPCHelper::mapError(EEXIST), GTW_S_IPC_EXISTS);
    EXPECT_EQ(GTWWinIPCHelper::mapError(ENOMEM), GTW_S_IPC_NO_MEMORY);
    EXPECT_EQ(GTWWinIPCHelper::mapError(EOVERFLOW), GTW_S_IPC_TOO_MANY_POSTS);
    EXPECT_EQ(GTWWinIPCHelper::mapError(EACCES), GTW_S_IPC_INTERNAL);
}

class ChannelTest : public ::testing::Test {
  protected:
    void TearDown() override { gtw_test_remove_channel(channel); }
    // A set 'x' of two semaphores (0 each, at most 1) made by server (id) and attached by
    // client (cid).
    void makeTwoSemaphores(GTWWinSemSetManager& server, int* id, GTWWinSemSetManager& client,
                           int* cid) {
        ASSERT_EQ(server.initialize(channel.c_str(), 2, false), 0u);
        int init[2] = {0, 0}, max[2] = {1, 1};
        ASSERT_EQ(server.createSemSet(channel.c_str(), 'x', 2, init, max, id, false), 0u);
        ASSERT_EQ(client.open(channel.c_str(), 2), 0u);
        ASSERT_EQ(client.attachSemSet(channel.c_str(), 'x', cid, false), 0u);
    }
    std::string channel = gtw_test_channel_name("ipc");
};

TEST_F(ChannelTest, SegmentIsCreatedOnceAndAttachedByName) {
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(GTWWinSharedMem::mappingSize(1), static_cast<size_t>(page));
    if (page == 4096) {
        EXPECT_EQ(GTWWinSharedMem::mappingSize(4085), 8192u);
    }
    GTWWinSharedMem server;
    ASSERT_EQ(server.create(channel.c_str(), 'p', 400), 0u);
    EXPECT_EQ(server.getSize(), 400);
    GTWWinSharedMem again;
    EXPECT_EQ(again.create(channel.c_str(), 'p', 400), GTW_S_IPC_EXISTS);
    EXPECT_EQ(again.attach(7), GTW_S_NOT_SUPPORTED);

    GTWString name;
    GTWWinIPCHelper::memName(channel.c_str(), 'p', name);
    std::string posix;
    ko_encode_name(name.getData(), &posix);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + posix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(server.write(396, 4, "abcd"), 0u);
    EXPECT_EQ(server.write(397, 4, "abcd"), GTW_S_IF_BAD_PARAM);
    GTWWinSharedMem client;
    ASSERT_EQ(client.attach(channel.c_str(), 'p'), 0u);
    EXPECT_EQ(client.getSize(), 400);
    char got[4];
    ASSERT_EQ(client.read(396, 4, got), 0u);
    EXPECT_EQ(std::string(got, 4), "abcd");
    // A head whose first word is not 0 is not ours.
    static_cast<uint32_t*>(client.getRef())[-3] = 5;
    GTWWinSharedMem other;
    EXPECT_EQ(other.attach(channel.c_str(), 'p'), GTW_S_IPC_INCOMPATIBLE);
    EXPECT_EQ(server.destroy(), 0u);
    EXPECT_EQ(other.attach(channel.c_str(), 'p'), GTW_S_IPC_NO_SEGMENT);
    // The client's view lives on after the name is gone.
    EXPECT_EQ(client.read(396, 4, got), 0u);
}

TEST_F(ChannelTest, SemaphoreSetsLiveInTheRegistry) {
    GTWWinSemSetManager server;
    ASSERT_EQ(server.initialize(channel.c_str(), 2, false), 0u);
    int init[65] = {}, max[65];
    for (int& m : max)
        m = 1;
    int id = -1;
    EXPECT_EQ(server.createSemSet(channel.c_str(), 'x', 65, init, max, &id, false), GTW_S_IPC_LIMIT);
    ASSERT_EQ(server.createSemSet(channel.c_str(), 'x', 4, init, max, &id, false), 0u);
    EXPECT_EQ(id, 0);
    int dup = -1;
    EXPECT_EQ(server.createSemSet(channel.c_str(), 'x', 4, init, max, &dup, false), GTW_S_IPC_BAD_ID);

    GTWWinSemSetManager client;
    ASSERT_EQ(client.open(channel.c_str(), 2), 0u);
    int cid = -1;
    ASSERT_EQ(client.attachSemSet(channel.c_str(), 'x', &cid, false), 0u);
    EXPECT_EQ(cid, 0);
    EXPECT_EQ(client.post(cid, 1, 1), 0u);
    EXPECT_EQ(client.post(cid, 1, 1), 0u);  // past the maximum of 1: success, nothing added
    EXPECT_EQ(server.value(id, 1), 1);
    EXPECT_EQ(server.wait(id, 1, 1), 0u);
    EXPECT_EQ(server.value(id, 1), 0);
    // tryWait takes a unit that is there and never blocks.
    EXPECT_EQ(client.post(cid, 3, 1), 0u);
    EXPECT_EQ(server.tryWait(id, 3), 0u);
    EXPECT_EQ(server.tryWait(id, 3), GTW_S_IPC_WOULD_BLOCK);
    EXPECT_EQ(server.value(id, 3), 0);
    EXPECT_EQ(server.tryWait(id, 4), GTW_S_IPC_BAD_ID);

    // A waiter blocked in the client wakes with 0x35F0220A when the server removes the set.
    uint32_t woke = 0;
    std::thread waiter([&] { woke = client.wait(cid, 2, 1); });
    usleep(100000);
    ASSERT_EQ(server.removeSemSet(id), 0u);
    waiter.join();
    EXPECT_EQ(woke, GTW_S_IPC_REMOVED);
    EXPECT_EQ(client.post(cid, 2, 1), GTW_S_IPC_REMOVED);
    EXPECT_EQ(client.attachSemSet(channel.c_str(), 'x', &cid, false), GTW_S_IPC_REMOVED);

    // Created again with reuse: a new generation; with another count it is refused.
    ASSERT_EQ(server.createSemSet(channel.c_str(), 'x', 4, init, max, &id, true), 0u);
    EXPECT_EQ(client.post(0, 2, 1), GTW_S_IPC_REMOVED);  // the client's set is stale
    EXPECT_EQ(client.tryWait(0, 2), GTW_S_IPC_REMOVED);
    ASSERT_EQ(client.attachSemSet(channel.c_str(), 'x', &cid, false), 0u);
    EXPECT_EQ(client.post(cid, 2, 1), 0u);
    EXPECT_EQ(server.value(id, 2), 1);
    EXPECT_EQ(server.createSemSet(channel.c_str(), 'x', 6, init, max, &id, true),
              GTW_S_IPC_RECONFIGURED);
}

TEST_F(ChannelTest, ARegistryOfAnEarlierServerIsReused) {
    {
        GTWWinSemSetManager first;
        ASSERT_EQ(first.initialize(channel.c_str(), 2, false), 0u);
    }
    GTWWinSemSetManager second;
    EXPECT_EQ(second.initialize(channel.c_str(), 2, false), GTW_S_IPC_EXISTS);
    EXPECT_EQ(second.initialize(channel.c_str(), 2, true), 0u);
}

// A server killed with its sets in use leaves their semaphores' names; the next server's
// start removes them, and a client that still holds them keeps working on its own view.
TEST_F(ChannelTest, TakingOverARegistryRemovesTheSemaphoresOfSetsLeftInUse) {
    int init[2] = {0, 0}, max[2] = {1, 1}, id = -1, cid = -1;
    GTWString names[2];
    auto exists = [](const GTWString& name) {
        ko_object* sem = nullptr;
        if (ko_sem_open(name.getData(), &sem) != 0)
            return false;
        ko_close(sem);
        return true;
    };
    GTWWinSemSetManager client;
    {
        GTWWinSemSetManager killed;
        ASSERT_EQ(killed.initialize(channel.c_str(), 2, false), 0u);
        ASSERT_EQ(killed.createSemSet(channel.c_str(), 'x', 2, init, max, &id, false), 0u);
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(GTWWinIPCHelper::semName(channel.c_str(), 'x', 1, k, names[k]), 0u);
        ASSERT_TRUE(exists(names[0]) && exists(names[1]));
        ASSERT_EQ(client.open(channel.c_str(), 2), 0u);
        ASSERT_EQ(client.attachSemSet(channel.c_str(), 'x', &cid, false), 0u);
    }  // ends without removeSemSet, as a killed server does
    EXPECT_TRUE(exists(names[0]) && exists(names[1]));
    GTWWinSemSetManager next;
    ASSERT_EQ(next.initialize(channel.c_str(), 2, true), 0u);
    EXPECT_FALSE(exists(names[0]));
    EXPECT_FALSE(exists(names[1]));
    ASSERT_EQ(next.createSemSet(channel.c_str(), 'x', 2, init, max, &id, false), 0u);
    EXPECT_EQ(client.post(cid, 0, 1), GTW_S_IPC_REMOVED);  // stale: it opens the set again
    ASSERT_EQ(client.attachSemSet(channel.c_str(), 'x', &cid, false), 0u);
    EXPECT_EQ(client.post(cid, 0, 1), 0u);
    EXPECT_EQ(next.value(id, 0), 1);
}

TEST_F(ChannelTest, CancelInterruptsASetWait) {
    GTWWinSemSetManager server;
    ASSERT_EQ(server.initialize(channel.c_str(), 2, false), 0u);
    int init[1] = {0}, max[1] = {1}, id = -1;
    ASSERT_EQ(server.createSemSet(channel.c_str(), 'q', 1, init, max, &id, false), 0u);
    struct Arg {
        GTWWinSemSetManager* m;
        int id;
        uint32_t st;
    } arg{&server, id, 0};
    pthread_t t;
    ASSERT_EQ(_pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      a->st = a->m->wait(a->id, 0, 1);
                      return nullptr;
                  },
                  &arg),
              0);
    usleep(100000);
    _pthread_cancel(t);
    _pthread_join(t, nullptr);
    EXPECT_EQ(arg.st, GTW_S_IPC_INTERRUPTED);
}

// A waiter away from its processor (here: asleep) shows in the semaphore's shared block, so
// that the other process sees it, and every way a wait ends takes its mark away again: a
// mark left behind would keep the peers from ever watching for that waiter's answers.
TEST_F(ChannelTest, AWaiterAsleepShowsToTheOtherSideUntilItsWaitEnds) {
    GTWWinSemSetManager server, client;
    int id = -1, cid = -1;
    ASSERT_NO_FATAL_FAILURE(makeTwoSemaphores(server, &id, client, &cid));
    EXPECT_EQ(client.waitersAway(cid, 0), 0);

    enum End { kPosted, kTimedOut, kCancelled };
    struct Case {
        End end;
        uint32_t want;
    } cases[] = {
        {kPosted, GTW_S_OK},
        {kTimedOut, GTW_S_IPC_TIMEOUT},
        {kCancelled, GTW_S_IPC_INTERRUPTED},
    };
    for (const Case& c : cases) {
        struct Arg {
            GTWWinSemSetManager* m;
            int id;
            int timeout;
            uint32_t st;
        } arg{&server, id, c.end == kTimedOut ? 400 : -1, 1};
        pthread_t t;
        ASSERT_EQ(_pthread_create(
                      &t, nullptr,
                      [](void* p) -> void* {
                          auto* a = static_cast<Arg*>(p);
                          a->st = a->m->wait(a->id, 0, 1, a->timeout, 1);
                          return nullptr;
                      },
                      &arg),
                  0);
        // Past its watch and yields, the waiter sleeps.
        int away = 0;
        for (int i = 0; i < 200 && (away = client.waitersAway(cid, 0)) == 0; ++i)
            usleep(1000);
        EXPECT_EQ(away, 1) << c.end;
        if (c.end == kPosted)
            EXPECT_EQ(client.post(cid, 0, 1), 0u);
        else if (c.end == kCancelled)
            _pthread_cancel(t);
        _pthread_join(t, nullptr);
        EXPECT_EQ(arg.st, c.want) << c.end;
        EXPECT_EQ(client.waitersAway(cid, 0), 0) << c.end;
        EXPECT_EQ(server.waitersAway(id, 0), 0) << c.end;
    }
    EXPECT_EQ(client.value(cid, 0), 0);
}

// A ping-pong between two threads: answers that come while the waiter watches or yields are
// taken without sleeping; when nobody posts, waits end at their time-out, watching soon
// stops, and the waiting thread spends next to no CPU. A watch longer than the time-out
// never stretches the wait past it.
TEST_F(ChannelTest, WaitsWatchBrieflyThenSleep) {
    GTWWinSemSetManager server, client;
    int id = -1, cid = -1;
    ASSERT_NO_FATAL_FAILURE(makeTwoSemaphores(server, &id, client, &cid));

    constexpr int kRounds = 20000;
    std::atomic<int> bad{0};
    std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (server.wait(id, 0, 1, 5000) != 0 || server.post(id, 1, 1) != 0)
                ++bad;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        if (client.post(cid, 0, 1) != 0 || client.wait(cid, 1, 1, 5000) != 0)
            ++bad;
    }
    echo.join();
    EXPECT_EQ(bad.load(), 0);
    GTWSemSpinStats ping = client.spinStats();
    if (watches()) {
        // Answers were taken while watching (how many depends on the machine's load).
        EXPECT_GT(ping.taken, 0u) << ping.slept;
    } else {
        EXPECT_EQ(ping.taken + ping.slept, 0u);
    }

    struct Case {
        int64_t limitNs;
        int timeoutMs;
        int waits;
    } cases[] = {
        {GTWWinSemSetManager::spinLimit(), 50, 40},  // the default: watching turns off
        {2000000000, 120, 3},                        // a watch of 0.5 s within 120 ms
    };
    for (const Case& c : cases) {
        SpinLimit limit(c.limitNs);
        GTWWinSemSetManager waiter;
        int wid = -1;
        ASSERT_EQ(waiter.open(channel.c_str(), 2), 0u);
        ASSERT_EQ(waiter.attachSemSet(channel.c_str(), 'x', &wid, false), 0u);
        for (int i = 0; i < c.waits; ++i) {
            double cpu0 = thread_cpu_ms();
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(waiter.wait(wid, 1, 1, c.timeoutMs), GTW_S_IPC_TIMEOUT);
            double ms = std::chrono::duration<double, std::milli>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
            double cpu = thread_cpu_ms() - cpu0;
            EXPECT_GE(ms, c.timeoutMs - 1) << c.limitNs;
            EXPECT_LT(ms, c.timeoutMs + 250) << c.limitNs;
            // The default watches microseconds; the long one at most its time-out.
            if (c.limitNs <= 1000000)
                EXPECT_LT(cpu, 20.0) << "wait " << i;
            else
                EXPECT_LT(cpu, c.timeoutMs + 50.0) << "wait " << i;
        }
        GTWSemSpinStats st = waiter.spinStats();
        EXPECT_EQ(st.taken, 0u);
        EXPECT_EQ(st.slept, watches() ? static_cast<uint64_t>(c.waits) : 0u);
    }
}

// The cores a process watches on are decided at its first wait: a first waiter pinned to one
// core must not turn watching off for the whole process. A child process of its own (the
// decision is made once), whose first wait is on a pinned thread.
TEST_F(ChannelTest, AFirstWaiterPinnedToOneCoreLeavesTheProcessWatching) {
    if (!watches())
        GTEST_SKIP() << "one core: waits neither watch nor yield";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [this] {
        GTWWinSemSetManager server;
        int init[1] = {0}, max[1] = {1}, id = -1;
        bool made = server.initialize(channel.c_str(), 1, false) == 0 &&
                    server.createSemSet(channel.c_str(), 'x', 1, init, max, &id, false) == 0;
        std::thread pinned([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            made = made && pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                   server.wait(id, 0, 1, 1) == GTW_S_IPC_TIMEOUT;
        });
        pinned.join();
        made = made && server.wait(id, 0, 1, 1) == GTW_S_IPC_TIMEOUT;
        // Both waits watched (and then slept): none went to sleep at once.
        const uint64_t watched = server.spinStats().slept;
        gtw_test_remove_channel(channel);
        _exit(!made ? 2 : watched == 2 ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
