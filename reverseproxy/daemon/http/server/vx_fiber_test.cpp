#include "reverseproxy/daemon/http/server/vx_fiber.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "webruntime/webcore/timed_io.h"

namespace {

// A back-end read on a fiber: a blocking socket with its receive time-out armed, read as the
// back-end connection reads (the first read after a request waits at once).
struct Reader {
    uint64_t sock = 0;
    bool waitFirst = true;
    bool finished = false;
    uint32_t status = ~0u;
    std::string read;
};

void read_main(vx_fiber*, void* arg) {
    auto* r = static_cast<Reader*>(arg);
    char buf[16];
    uint64_t n = 0;
    r->status = KSWSocketUtil::receiveArmed(nullptr, r->sock, buf, sizeof buf, &n, 1, r->waitFirst);
    r->read.assign(buf, n);
    r->finished = true;
}

int park(void* arg, int fd, short events, int timeout_ms) {
    return static_cast<VxFiberLoop*>(arg)->park(fd, events, timeout_ms);
}

struct Pair {
    uint64_t socks[2] = {KSW_NO_SOCKET, KSW_NO_SOCKET};
    Pair() {
        EXPECT_EQ(KSWSocketUtil::socketPair(socks), 0u);
        EXPECT_TRUE(KSWSocketUtil::armReceiveTimeout(socks[0], 1));
    }
    ~Pair() {
        for (uint64_t s : socks) {
            if (s != KSW_NO_SOCKET) {
                close(static_cast<int>(s));
            }
        }
    }
    void peerWrite(const char* text) {
        ASSERT_EQ(write(static_cast<int>(socks[1]), text, strlen(text)),
                  static_cast<ssize_t>(strlen(text)));
    }
    void peerClose() {
        close(static_cast<int>(socks[1]));
        socks[1] = KSW_NO_SOCKET;
    }
};

}  // namespace

// Requests on fibers of one thread park at the back-end read and the thread goes on: each is
// resumed with its answer, with the end of the stream, or after the socket's time-out with
// exactly what a blocking read gives then; one whose answer is there and that does not wait
// first reads it without parking. The same with many fibers parked before them (the loop's
// epoll set then holds the descriptors).
TEST(VxFiberLoop, ParkedReadsResumeWithAnswerEndOrTimeOut) {
    enum Peer { kBefore, kWhileParked, kCloseWhileParked, kSilent };
    struct Case {
        const char* name;
        Peer peer;
        bool waitFirst;
        uint32_t status;
        const char* read;
    };
    const Case cases[] = {
        {"answer while parked", kWhileParked, true, kswstatus::kOk, "answer"},
        {"answer there, not waiting first", kBefore, false, kswstatus::kOk, "there"},
        {"answer there, waiting first", kBefore, true, kswstatus::kOk, "there"},
        {"peer closes while parked", kCloseWhileParked, true, kswstatus::kOk, ""},
        {"silent peer", kSilent, true, kswstatus::kSocketTimeout, ""},
        {"second answer while parked", kWhileParked, false, kswstatus::kOk, "answer"},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t fillers : {size_t{0}, size_t{300}}) {
        SCOPED_TRACE(fillers);
        VxFiberLoop loop(64 * 1024, nullptr, nullptr, nullptr);
        ksw_set_park_hook(park, &loop);
        std::vector<Pair> fillerPairs(fillers);
        std::vector<Reader> fillerReaders(fillers);
        for (size_t i = 0; i < fillers; ++i) {
            fillerReaders[i].sock = fillerPairs[i].socks[0];
            vx_fiber* f = loop.take();
            ASSERT_NE(f, nullptr);
            loop.run(f, read_main, &fillerReaders[i]);
        }
        std::vector<Pair> pairs(count);
        std::vector<Reader> readers(count);
        for (size_t i = 0; i < count; ++i) {
            readers[i].sock = pairs[i].socks[0];
            readers[i].waitFirst = cases[i].waitFirst;
            if (cases[i].peer == kBefore) {
                pairs[i].peerWrite("there");
                pollfd p{static_cast<int>(pairs[i].socks[0]), POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 5000), 1);
            }
            vx_fiber* f = loop.take();
            ASSERT_NE(f, nullptr);
            loop.run(f, read_main, &readers[i]);
            // The thread is back while the fiber waits for its peer (a read that waits first parks
            // even with the answer there, and is resumed at the loop's next wait).
            EXPECT_EQ(readers[i].finished, cases[i].peer == kBefore && !cases[i].waitFirst)
                << cases[i].name;
        }
        for (size_t i = 0; i < count; ++i) {
            if (cases[i].peer == kWhileParked) {
                pairs[i].peerWrite("answer");
            } else if (cases[i].peer == kCloseWhileParked) {
                pairs[i].peerClose();
            }
        }
        for (size_t i = 0; i < fillers; ++i) {
            fillerPairs[i].peerWrite("filler");
        }
        loop.drain();
        ksw_set_park_hook(nullptr, nullptr);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_TRUE(readers[i].finished);
            EXPECT_EQ(readers[i].status, cases[i].status);
            EXPECT_EQ(readers[i].read, cases[i].read);
        }
        for (const Reader& r : fillerReaders) {
            EXPECT_EQ(r.status, kswstatus::kOk);
            EXPECT_EQ(r.read, "filler");
        }
    }
}

// Many fibers parked at once, the nested set among their descriptors: each answer resumes the
// fiber that waits for it, whatever order the answers come in, and only once.
TEST(VxFiberLoop, ManyParkedReadsEachGetTheirOwnAnswer) {
    constexpr size_t kCount = 40;
    VxFiberLoop loop(64 * 1024, nullptr, nullptr, nullptr);
    int nested = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(nested, 0);
    loop.setNested(nested);
    ksw_set_park_hook(park, &loop);
    std::vector<Pair> pairs(kCount);
    std::vector<Reader> readers(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        readers[i].sock = pairs[i].socks[0];
        vx_fiber* f = loop.take();
        ASSERT_NE(f, nullptr);
        loop.run(f, read_main, &readers[i]);
    }
    for (size_t i = kCount; i-- > 0;) {
        if (i % 3 != 0) {
            pairs[i].peerWrite(("answer " + std::to_string(i)).c_str());
        }
    }
    while (loop.parkedCount() > static_cast<int>(kCount / 3 + 1)) {
        loop.wait(-1);
        loop.runReady();
    }
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(readers[i].finished, i % 3 != 0) << i;
        if (i % 3 == 0) {
            pairs[i].peerWrite(("late " + std::to_string(i)).c_str());
        }
    }
    loop.drain();
    ksw_set_park_hook(nullptr, nullptr);
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readers[i].status, kswstatus::kOk);
        EXPECT_EQ(readers[i].read, (i % 3 != 0 ? "answer " : "late ") + std::to_string(i));
    }
    close(nested);
}

// A fiber that ended leaves its stack for the next: a second round on the same loop works the
// same, and a read off any fiber (the hook set) still blocks as before. A sleep parks too.
TEST(VxFiberLoop, FibersAreReusedAndReadsOffAFiberBlock) {
    VxFiberLoop loop(64 * 1024, nullptr, nullptr, nullptr);
    ksw_set_park_hook(park, &loop);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Pair pair;
        Reader reader;
        reader.sock = pair.socks[0];
        vx_fiber* f = loop.take();
        ASSERT_NE(f, nullptr);
        loop.run(f, read_main, &reader);
        EXPECT_FALSE(reader.finished);
        pair.peerWrite("again");
        loop.drain();
        EXPECT_EQ(reader.status, kswstatus::kOk);
        EXPECT_EQ(reader.read, "again");
    }
    Pair pair;
    pair.peerWrite("plain");
    Reader reader;
    reader.sock = pair.socks[0];
    read_main(nullptr, &reader);
    EXPECT_EQ(reader.status, kswstatus::kOk);
    EXPECT_EQ(reader.read, "plain");
    // A sleep (no descriptor) parks too, and ends timed out; off a fiber there is none.
    int slept = -2;
    vx_fiber* f = loop.take();
    ASSERT_NE(f, nullptr);
    loop.run(f, [](vx_fiber*, void* arg) { *static_cast<int*>(arg) = ksw_park_fd(-1, 0, 1); },
             &slept);
    EXPECT_EQ(slept, -2);
    loop.drain();
    EXPECT_EQ(slept, 0);
    EXPECT_EQ(ksw_park_fd(-1, 0, 1), -1);
    ksw_set_park_hook(nullptr, nullptr);
}

// A drain with a bound: a fiber whose answer comes first gets it, a read that would wait half
// a minute and a sleep of a minute (twice over) are timed out at the bound.
TEST(VxFiberLoop, ABoundedDrainTimesOutTheWaitsLeftAtItsEnd) {
    VxFiberLoop loop(64 * 1024, nullptr, nullptr, nullptr);
    ksw_set_park_hook(park, &loop);
    Pair answered;
    Pair silent;
    ASSERT_TRUE(KSWSocketUtil::armReceiveTimeout(silent.socks[0], 30));
    Reader first;
    first.sock = answered.socks[0];
    Reader slow;
    slow.sock = silent.socks[0];
    int sleeps[2] = {-2, -2};
    for (Reader* r : {&first, &slow}) {
        vx_fiber* f = loop.take();
        ASSERT_NE(f, nullptr);
        loop.run(f, read_main, r);
    }
    vx_fiber* f = loop.take();
    ASSERT_NE(f, nullptr);
    loop.run(f,
             [](vx_fiber*, void* arg) {
                 auto* slept = static_cast<int*>(arg);
                 slept[0] = ksw_park_fd(-1, 0, 60000);
                 slept[1] = ksw_park_fd(-1, 0, 60000);
             },
             sleeps);
    answered.peerWrite("first");
    auto start = std::chrono::steady_clock::now();
    int64_t bound = std::chrono::duration_cast<std::chrono::milliseconds>(
                        (start + std::chrono::milliseconds(300)).time_since_epoch())
                        .count();
    loop.drain(bound);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(first.status, kswstatus::kOk);
    EXPECT_EQ(first.read, "first");
    EXPECT_TRUE(slow.finished);
    EXPECT_EQ(slow.status, kswstatus::kSocketTimeout);
    EXPECT_EQ(sleeps[0], 0);
    EXPECT_EQ(sleeps[1], 0);
    // The bound was the drain's only: the next park waits its own time again.
    int slept = -2;
    f = loop.take();
    ASSERT_NE(f, nullptr);
    loop.run(f, [](vx_fiber*, void* arg) { *static_cast<int*>(arg) = ksw_park_fd(-1, 0, 50); },
             &slept);
    start = std::chrono::steady_clock::now();
    loop.drain();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(slept, 0);
    ksw_set_park_hook(nullptr, nullptr);
}

// The nested set's events end the loop's wait without waking a parked fiber; the parked
// fibers' switch hook sees each run begin and end.
TEST(VxFiberLoop, NestedSetWakesTheLoopNotTheFiber) {
    struct Hooked {
        std::vector<vx_fiber*> seen;
    } hooked;
    VxFiberLoop loop(
        64 * 1024, [](void* arg, vx_fiber* f) { static_cast<Hooked*>(arg)->seen.push_back(f); },
        &hooked, nullptr);
    int nested = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(nested, 0);
    loop.setNested(nested);
    ksw_set_park_hook(park, &loop);
    Pair pair;
    Reader reader;
    reader.sock = pair.socks[0];
    vx_fiber* f = loop.take();
    ASSERT_NE(f, nullptr);
    loop.run(f, read_main, &reader);
    ASSERT_TRUE(loop.nested());
    uint64_t one = 1;
    ASSERT_EQ(write(nested, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(loop.wait(-1));
    EXPECT_FALSE(loop.hasReady());
    EXPECT_FALSE(reader.finished);
    pair.peerWrite("late");
    loop.drain();
    EXPECT_FALSE(loop.nested());
    EXPECT_EQ(reader.read, "late");
    EXPECT_EQ(hooked.seen, (std::vector<vx_fiber*>{f, nullptr, f, nullptr}));
    ksw_set_park_hook(nullptr, nullptr);
    close(nested);
}

// A client's read and write that ask to park do so on a fiber: a read waits parked for the
// data or its time-out, and a write into a full socket waits parked until the peer reads.
TEST(VxFiberLoop, ParkingClientTransfersWaitOnTheFiber) {
    VxFiberLoop loop(64 * 1024, nullptr, nullptr, nullptr);
    ksw_set_park_hook(park, &loop);
    struct Transfer {
        int sock = -1;
        bool write = false;
        std::string data;  // to write; what was read
        int result = -2;
        int timed_out = -1;
    };
    auto run = [](vx_fiber*, void* arg) {
        auto* t = static_cast<Transfer*>(arg);
        ksw_timeval timeout{0, 200 * 1000};
        if (t->write) {
            t->result = ksw_timed_write(t->sock, t->data.data(), static_cast<int>(t->data.size()),
                                        KSW_IO_PARK, &timeout, &t->timed_out);
        } else {
            char buf[16];
            t->result = ksw_timed_read(t->sock, buf, sizeof buf, KSW_IO_PARK, &timeout,
                                       &t->timed_out);
            t->data.assign(buf, t->result > 0 ? static_cast<size_t>(t->result) : 0);
        }
    };
    Pair answered;
    Pair silent;
    Pair full;
    // Fill the writer's socket so that the next write has to wait.
    int writer = static_cast<int>(full.socks[0]);
    std::string chunk(4096, 'x');
    while (send(writer, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
    }
    Transfer reads{static_cast<int>(answered.socks[0]), false, {}};
    Transfer times_out{static_cast<int>(silent.socks[0]), false, {}};
    Transfer writes{writer, true, std::string(100000, 'y')};
    for (Transfer* t : {&reads, &times_out, &writes}) {
        vx_fiber* f = loop.take();
        ASSERT_NE(f, nullptr);
        loop.run(f, run, t);
        EXPECT_EQ(t->result, -2);  // parked, the thread free
    }
    answered.peerWrite("body");
    size_t drained = 0;
    char buf[65536];
    while (writes.result == -2) {
        for (ssize_t n; (n = recv(static_cast<int>(full.socks[1]), buf, sizeof buf,
                                  MSG_DONTWAIT)) > 0;) {
            drained += static_cast<size_t>(n);
        }
        loop.wait(10);
        loop.runReady();
    }
    loop.drain();
    EXPECT_EQ(reads.result, 4);
    EXPECT_EQ(reads.data, "body");
    EXPECT_EQ(times_out.result, 0);
    EXPECT_EQ(times_out.timed_out, 1);
    EXPECT_EQ(writes.result, 100000);
    EXPECT_EQ(writes.timed_out, 0);
    EXPECT_GT(drained, 100000u);
    ksw_set_park_hook(nullptr, nullptr);
}
