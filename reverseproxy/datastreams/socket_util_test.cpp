/*
 * Drives KSWSocketUtil over real loopback sockets, together with the layers built on it:
 * TCPConnection, BufferedDuplexStream, TCPFactory and the descriptor helpers. Pair supplies two
 * joined sockets and LoopbackListener a server end, and both close what they hold when a test
 * leaves its scope. The time-out tests measure elapsed time as well as status, since an early
 * failure could otherwise pass for a wait. The minimum descriptor, the wait hook and the wait
 * counter outlast a test unless they are reset, so the tests that set them put them back.
 */
#include "reverseproxy/datastreams/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "webruntime/webcore/timed_io.h"

namespace {

// Closes whatever is still in s at the end. A test that closes an end itself must store
// KSW_NO_SOCKET there, or the destructor would close the same number again, which may by then
// belong to another descriptor.
struct Pair {
    uint64_t s[2] = {KSW_NO_SOCKET, KSW_NO_SOCKET};
    Pair() { EXPECT_EQ(KSWSocketUtil::socketPair(s), 0u); }
    ~Pair() {
        for (uint64_t x : s) {
            if (x != KSW_NO_SOCKET) {
                close(static_cast<int>(x));
            }
        }
    }
};

// A listener of the test's own on 127.0.0.1 with a port the system picks.
struct LoopbackListener {
    // Must stay declared before fd: members are initialised in this order, and the initialiser of
    // fd fills addr in. The other way round, addr{} would wipe the port that was just picked.
    sockaddr_in addr{};
    int fd = kswLoopbackListener(&addr);
    ~LoopbackListener() { close(fd); }
    // sin_port is in network byte order; KSWSocketUtil::listen takes the port in host order.
    uint16_t port() const { return ntohs(addr.sin_port); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

bool closeOnExec(uint64_t fd) {
    return (fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC) != 0;
}

// Uses the steady clock, so a change of the system time during a wait cannot bend the result.
double secondsOf(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(SocketUtil, PairCarriesBytesAndPeerCloseIsEndOfInput) {
    Pair p;
    EXPECT_TRUE(closeOnExec(p.s[0]));
    EXPECT_TRUE(closeOnExec(p.s[1]));
    uint64_t n = 0;
    EXPECT_EQ(KSWSocketUtil::writeSocketTimeout(nullptr, p.s[0], "x", 1, &n, 5), 0u);
    EXPECT_EQ(n, 1u);
    char c = 0;
    EXPECT_EQ(KSWSocketUtil::readSocketTimeout(nullptr, p.s[1], &c, 1, &n, 5), 0u);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(KSWSocketUtil::close(nullptr, p.s[0]), 0u);
    p.s[0] = KSW_NO_SOCKET;
    // Time-out 0 means no limit, so this read returns only because the peer has closed: status 0
    // with n set back to 0 is end of input, not an error.
    EXPECT_EQ(KSWSocketUtil::readSocketTimeout(nullptr, p.s[1], &c, 1, &n, 0), 0u);
    EXPECT_EQ(n, 0u);
}

// select cannot handle descriptors from 1024 (FD_SETSIZE) up, so the waits are tried on sockets
// numbered above that.
TEST(SocketUtil, SilentPeerTimesOutAlsoAboveManyDescriptors) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // 2100 is the 2000 fillers plus room for the pair and what the process already has open. The
    // soft limit can be raised without privilege only up to the hard one: with a hard limit of
    // 1024, min(1024, 4096) leaves 1024 and the test is skipped below.
    if (lim.rlim_cur < 2100) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 2100) {
        GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    }
    std::vector<int> filler;
    for (int i = 0; i < 2000; ++i) {
        filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    {
        Pair p;
        // The system hands out the lowest free number, so with the fillers open the pair lands
        // above them.
        ASSERT_GT(p.s[0], 1024u);
        char buf[16];
        uint64_t n = 0;
        uint32_t st = 0;
        double waited = secondsOf([&] {
            st = KSWSocketUtil::readSocketTimeout(nullptr, p.s[0], buf, sizeof buf, &n, 1);
        });
        EXPECT_EQ(st, kswstatus::kSocketTimeout);
        // Slightly under the full second, to leave room for timer rounding.
        EXPECT_GE(waited, 0.9);
        EXPECT_EQ(KSWSocketUtil::waitForSocket(0, p.s[0], 1), kswstatus::kSocketTimeout);
        // Nothing has been sent on this socket, so its send buffer has room and the write
        // direction is ready at once.
        EXPECT_EQ(KSWSocketUtil::waitForSocket(1, p.s[0], 1), 0u);

        // The connection's read waits under the socket's own receive time-out.
        TCPConnection conn(p.s[0]);
        // The Pair still owns the socket; without this the connection would close it too.
        conn.setNoClose();
        conn.setTimeout(1);
        waited = secondsOf([&] { st = conn.doRead(buf, sizeof buf, &n); });
        EXPECT_EQ(st, kswstatus::kSocketTimeout);
        EXPECT_GE(waited, 0.9);
        // Data that comes is read at once, through the buffered stream too.
        KSWSocketUtil::writeSocketTimeout(nullptr, p.s[1], "ping", 4, &n, 1);
        BufferedDuplexStream buffered(&conn, false);
        const char* lent = nullptr;
        EXPECT_EQ(buffered.doRead(&lent, &n), 0u);
        EXPECT_EQ(std::string(lent, n), "ping");
    }
    for (int fd : filler) {
        close(fd);
    }
}

TEST(SocketUtil, WriteToAPeerThatDoesNotReadTimesOut) {
    Pair p;
    std::string block(1 << 20, 'w');
    uint32_t st = 0;
    // Nobody reads the other end, so the sends go through only until the kernel's buffers are
    // full; the next one waits its second and times out. The bound of 64 rounds offers at most 64
    // MiB, so the loop ends even if no time-out comes.
    for (int i = 0; i < 64 && st == 0; ++i) {
        uint64_t n = 0;
        st = KSWSocketUtil::writeSocketTimeout(nullptr, p.s[0], block.data(), block.size(), &n, 1);
    }
    EXPECT_EQ(st, kswstatus::kSocketTimeout);
    // Closing an end that holds unread data makes TCP answer with a reset, which is what the
    // following sends run into.
    close(static_cast<int>(p.s[1]));
    p.s[1] = KSW_NO_SOCKET;
    uint64_t n = 0;
    st = KSWSocketUtil::writeSocketTimeout(nullptr, p.s[0], "x", 1, &n, 1);
    for (int i = 0; i < 4 && st == 0; ++i) {  // the reset may take a send to show
        st = KSWSocketUtil::writeSocketTimeout(nullptr, p.s[0], "x", 1, &n, 1);
    }
    EXPECT_EQ(st, kswstatus::kWriteSocket);  // no SIGPIPE ended the test
}

TEST(SocketUtil, BindRefusesLoopbackAndNames) {
    for (const char* local : {"127.0.0.1", "::1", "localhost", "not an address"}) {
        // Starts as 0, a valid descriptor number, so the check below shows that bind writes
        // KSW_NO_SOCKET on failure too.
        uint64_t sock = 0;
        EXPECT_EQ(KSWSocketUtil::bind(local, &sock), kswstatus::kNoLocalAddress) << local;
        EXPECT_EQ(sock, KSW_NO_SOCKET);
    }
}

TEST(SocketUtil, ListenOnAUsedPortLogsThePort) {
    LoopbackListener used;
    uint64_t sock = 0;
    testing::internal::CaptureStderr();
    // SO_REUSEADDR does not help here: Linux refuses a bind to any address while another socket is
    // listening on the same port.
    uint32_t st = KSWSocketUtil::listen(used.port(), &sock);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, kswstatus::kBindSocket);
    EXPECT_EQ(sock, KSW_NO_SOCKET);
    EXPECT_NE(log.find("Could not bind socket to port (" + std::to_string(used.port()) + ", "),
              std::string::npos)
        << log;
}

TEST(SocketUtil, ConnectAndExchangeThroughTCPConnection) {
    LoopbackListener server;
    TCPConnection conn;
    EXPECT_EQ(conn.doWrite("x", 1), kswstatus::kWriteSocket);  // not connected
    ASSERT_EQ(conn.openConnection(nullptr, server.sa(), sizeof server.addr), 0u);
    EXPECT_TRUE(closeOnExec(conn.getSocket()));
    conn.setTimeout(5);
    // One thread can play both sides because the kernel completes the connection from the listen
    // backlog, before accept is called.
    int peer = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(conn.doWrite("hello", 5), 0u);
    char buf[8];
    EXPECT_EQ(read(peer, buf, sizeof buf), 5);
    EXPECT_EQ(write(peer, "back", 4), 4);
    EXPECT_EQ(conn.doRead(buf, 4), 0u);
    EXPECT_EQ(std::string(buf, 4), "back");
    EXPECT_EQ(conn.closeOutput(), 0u);
    // A second closeOutput has nothing left to shut down and must still report success.
    EXPECT_EQ(conn.closeOutput(), 0u);
    EXPECT_EQ(read(peer, buf, sizeof buf), 0);  // the send side was shut down
    EXPECT_EQ(conn.closeStream(), 0u);
    EXPECT_EQ(conn.getFlags(), static_cast<uint32_t>(TCPConnection::kNotConnected));
    close(peer);

    // A closed port refuses.
    sockaddr_in gone = server.addr;
    {
        // The probe lends its port number and closes at the end of this block, which leaves a port
        // that was free a moment ago and has no listener.
        LoopbackListener probe;
        gone.sin_port = probe.addr.sin_port;
    }
    uint64_t sock = 0;
    EXPECT_EQ(
        KSWSocketUtil::connect(nullptr, reinterpret_cast<sockaddr*>(&gone), sizeof gone, &sock),
        kswstatus::kConnectFailed);
    EXPECT_EQ(sock, KSW_NO_SOCKET);
}

// A back end that never answers the connection's SYN: the connection's time-out bounds the
// connect, which fails with the connect status instead of waiting for the system's retries.
TEST(SocketUtil, ConnectGivesUpAfterTheConnectionTimeOut) {
    UnansweredListener silent;
    ASSERT_TRUE(silent.ok);
    const sockaddr_in& addr = silent.addr;
    const sockaddr* sa = silent.sa();
    TCPConnection conn;
    conn.setTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(conn.openConnection(nullptr, sa, sizeof addr), kswstatus::kConnectFailed);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the connect waited and was not simply refused; the upper one
    // stays far below the time the system's own SYN retries take.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(conn.getFlags(), static_cast<uint32_t>(TCPConnection::kNotConnected));

    uint64_t sock = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(KSWSocketUtil::connect(nullptr, sa, sizeof addr, &sock, 1), kswstatus::kConnectFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(sock, KSW_NO_SOCKET);

    // A listener that accepts is reached within the time-out, and the socket is left blocking.
    LoopbackListener server;
    ASSERT_EQ(KSWSocketUtil::connect(nullptr, server.sa(), sizeof server.addr, &sock, 1), 0u);
    // With O_NONBLOCK left on, a later plain read would fail with EAGAIN instead of waiting for
    // data.
    EXPECT_EQ(fcntl(static_cast<int>(sock), F_GETFL) & O_NONBLOCK, 0);
    close(static_cast<int>(sock));
}

// A back-end read through TCPConnection (a blocking socket with its receive time-out armed):
// bytes already there are taken without a wait; a read that has to wait is counted as a wait on
// a peer and tells the thread's hook before it blocks (here the hook makes the peer answer, so
// the read returns what the hook sent); a silent peer times out; the count is back to 0 after.
TEST(SocketUtil, BlockingReceiveIsCountedAsAPeerWait) {
    // The hook's argument. countInHook stays -1 when the hook does not run, which keeps that case
    // apart from a count of 0.
    struct Probe {
        int waits = 0;
        int hooks = 0;
        int countInHook = -1;
        int peer = -1;
        const char* answer = nullptr;
    };
    // The strings that are set must be five bytes long, since the writes and the read below use a
    // fixed length of 5.
    struct Case {
        const char* before;  // written by the peer before the read
        const char* inHook;  // written by the peer from the hook
        uint32_t status;
        const char* read;
        int hooks;
    };
    const Case cases[] = {
        {"ready", nullptr, kswstatus::kOk, "ready", 0},
        {nullptr, "late!", kswstatus::kOk, "late!", 1},
        {nullptr, nullptr, kswstatus::kSocketTimeout, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        LoopbackListener server;
        TCPConnection conn;
        ASSERT_EQ(conn.openConnection(nullptr, server.sa(), sizeof server.addr), 0u);
        conn.setTimeout(1);
        int peer = accept(server.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        if (c.before != nullptr) {
            ASSERT_EQ(write(peer, c.before, 5), 5);
            // Waits until the bytes have reached the connection's side; otherwise the read could
            // come too early, block and run the hook, which this case expects not to happen.
            pollfd p{static_cast<int>(conn.getSocket()), POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
        }
        Probe probe;
        probe.peer = peer;
        probe.answer = c.inHook;
        // Counter and hook point into probe, so both are taken off right after the read, before
        // probe goes out of scope.
        ksw_set_wait_counter(&probe.waits);
        ksw_set_wait_hook(
            [](void* arg) {
                auto* pr = static_cast<Probe*>(arg);
                ++pr->hooks;
                // Keeps the counter as it stands during the hook: 1 shows that the wait was
                // counted before the hook was called.
                pr->countInHook = pr->waits;
                if (pr->answer != nullptr) {
                    EXPECT_EQ(write(pr->peer, pr->answer, 5), 5);
                }
            },
            &probe);
        char buf[8] = {};
        uint64_t n = 0;
        uint32_t st = conn.doRead(buf, 5, &n);
        ksw_set_wait_hook(nullptr, nullptr);
        ksw_set_wait_counter(nullptr);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(std::string(buf, n), c.read);
        EXPECT_EQ(probe.hooks, c.hooks);
        if (c.hooks > 0) {
            EXPECT_EQ(probe.countInHook, 1);
        }
        EXPECT_EQ(probe.waits, 0);
        close(peer);
    }
}

TEST(SocketUtil, NoCloseConnectionKeepsItsSocket) {
    Pair p;
    {
        TCPConnection conn(p.s[0]);
        conn.setNoClose();
        EXPECT_EQ(conn.closeInput(), 0u);
        EXPECT_EQ(conn.closeInput(), 0u);
        EXPECT_EQ(conn.closeStream(), 0u);
    }
    {
        // The first block closes explicitly; this one leaves it to the destructor, which must
        // spare the socket as well.
        TCPConnection conn(p.s[0]);
        conn.setNoClose();
    }
    uint64_t n = 0;
    // A byte that still crosses the pair shows that the socket was neither closed nor shut down in
    // one direction.
    EXPECT_EQ(KSWSocketUtil::writeSocketTimeout(nullptr, p.s[0], "k", 1, &n, 1), 0u);
    char c = 0;
    EXPECT_EQ(KSWSocketUtil::readSocketTimeout(nullptr, p.s[1], &c, 1, &n, 1), 0u);
    EXPECT_EQ(c, 'k');
}

TEST(SocketUtil, FactoryWithoutSocketAndDescriptorRaise) {
    TCPFactory factory(0);
    // Stopping a factory that was not started must succeed.
    EXPECT_EQ(factory.stopFactory(), 0u);
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ksw_fd_set_min_sock(fd + 100);
    int raised = ksw_fd_raise(fd);
    ksw_fd_set_min_sock(0);
    // The raise takes a free number at or above the minimum, not necessarily the minimum itself,
    // hence GE.
    EXPECT_GE(raised, fd + 100);
    EXPECT_TRUE(closeOnExec(static_cast<uint64_t>(raised)));
    // The old number must be closed by the raise, or each raise would leak a descriptor; fcntl
    // answers -1 for a closed one.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Opened without O_CLOEXEC, so the flag found below can only come from the helper.
    int plain = open("/dev/null", O_RDONLY);
    ksw_fd_close_on_exec(plain);
    EXPECT_TRUE(closeOnExec(static_cast<uint64_t>(plain)));
    close(plain);
    close(raised);
}
