/*
 * Exercises the timed socket calls and the socket error table against a real TCP connection on
 * 127.0.0.1. The fixture opens a listener, connects through ksw_socket_connect and accepts the
 * other end, so a fixture test starts with client_ under test and plays the peer with plain send,
 * recv and close. Results show in the return value, the timed_out flag and the last socket error.
 * A test that closes peer_ itself sets it to -1, because TearDown closes whatever is still 0 or
 * above.
 */
#include "webruntime/webcore/timed_io.h"
#include "webruntime/webcore/webcore_test_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "webruntime/webcore/sock_error.h"

namespace {

// A connected pair over loopback TCP: client_ is ours, peer_ the silent or scripted peer.
class Loopback : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = vrwtest::loopback_socket(&port_, 4);
        ASSERT_GE(listener_, 0);
        // One thread can connect before it accepts, because the kernel completes the handshake
        // from the listen queue.
        ASSERT_EQ(ksw_socket_connect("127.0.0.1", port_, &client_), 0u);
        peer_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        for (int fd : {client_, peer_, listener_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int listener_ = -1;
    int client_ = -1;
    int peer_ = -1;
    int port_ = 0;
};

using Clock = std::chrono::steady_clock;

}  // namespace

TEST_F(Loopback, SilentPeerTimesOut) {
    char buf[16];
    int timed_out = 0;
    ksw_timeval one{1, 0};
    auto start = Clock::now();
    // A time-out returns 0 just as end of stream does, so timed_out is what tells them apart.
    EXPECT_EQ(ksw_timed_read(client_, buf, sizeof buf, 0, &one, &timed_out), 0);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(timed_out, 1);
    EXPECT_EQ(ksw_sock_get_error(), KSW_SOCK_ECONNRESET);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(Loopback, ZeroTimeOutFailsWithoutTouchingTheSocket) {
    ASSERT_EQ(send(peer_, "x", 1, 0), 1);
    char buf[4];
    int timed_out = 7;
    ksw_timeval zero{0, 0};
    EXPECT_EQ(ksw_timed_read(client_, buf, 4, 0, &zero, &timed_out), -1);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(ksw_sock_get_error(), KSW_SOCK_ECONNRESET);
    EXPECT_EQ(ksw_timed_write(client_, "y", 1, 0, &zero, nullptr), -1);
    // The byte is still there.
    EXPECT_EQ(ksw_timed_read(client_, buf, 4, 0, nullptr, nullptr), 1);
    // A length of 0 returns at once: the only byte is already consumed, so a wait without limit
    // would hang here.
    EXPECT_EQ(ksw_timed_read(client_, buf, 0, 0, nullptr, nullptr), 0);
}

TEST_F(Loopback, ReadReturnsAfterOneReceiveAndZeroAtEnd) {
    ASSERT_EQ(send(peer_, "abc", 3, 0), 3);
    char buf[64];
    int timed_out = 7;
    ksw_timeval five{5, 0};
    EXPECT_EQ(ksw_timed_read(client_, buf, sizeof buf, 0, &five, &timed_out), 3);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(ksw_timed_read(client_, buf, sizeof buf, 0, &five, &timed_out), 0);
    EXPECT_EQ(timed_out, 0);
}

TEST_F(Loopback, LargeWriteToASlowReaderCompletes) {
    // Small kernel buffers and a reader that pauses 2 ms before each receive let the 102400 bytes
    // outrun the reader, so the write has to wait for room part-way.
    int small = 4096;
    setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<char> data(100 * 1024);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    std::vector<char> got;
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
    });
    ksw_timeval ten{10, 0};
    int timed_out = 0;
    EXPECT_EQ(ksw_timed_write(client_, data.data(), data.size(), 0, &ten, &timed_out),
              static_cast<int>(data.size()));
    EXPECT_EQ(timed_out, 0);
    // Ends the stream, which makes recv return 0 and lets the reader leave its loop; joining
    // before this would wait forever. After the join, got can be read without a lock.
    shutdown(client_, SHUT_WR);
    reader.join();
    EXPECT_EQ(got, data);
}

// A peer that has gone makes the write fail; the process is not ended by a pipe signal.
TEST_F(Loopback, WriteToAClosedPeerFails) {
    close(peer_);
    peer_ = -1;
    std::vector<char> data(64 * 1024, 'z');
    ksw_timeval five{5, 0};
    int rc = 0;
    // The first writes can succeed, since the kernel buffers them before the peer's reset arrives;
    // up to 50 rounds of 65536 bytes give the failure time to show.
    for (int i = 0; i < 50 && rc >= 0; ++i) {
        rc = ksw_timed_write(client_, data.data(), data.size(), 0, &five, nullptr);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(ksw_sock_get_error(), KSW_SOCK_ECONNRESET);
}

TEST_F(Loopback, DescriptorsAbove1024Work) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    // Descriptor 2000 needs a soft limit above 2000. The limit can be raised here only as far as
    // the hard limit; if that is below 2100 the test is skipped.
    if (rl.rlim_cur < 2100) {
        rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2100) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    // The duplicate shares client_'s connection, so closing it later leaves client_ open for
    // TearDown.
    int high = dup2(client_, 2000);
    ASSERT_EQ(high, 2000);
    ASSERT_EQ(send(peer_, "hi", 2, 0), 2);
    char buf[8];
    ksw_timeval five{5, 0};
    EXPECT_EQ(ksw_timed_read(high, buf, sizeof buf, 0, &five, nullptr), 2);
    close(high);
}

TEST(SocketConnect, ClosedPortAndUnknownName) {
    int port = 0;
    int s = vrwtest::loopback_socket(&port, 0);
    ASSERT_GE(s, 0);
    close(s);  // nothing listens on the port now
    int sock = 5;
    EXPECT_EQ(ksw_socket_connect("127.0.0.1", port, &sock), KSW_CONNECT_FAILED);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(ksw_sock_get_error(), KSW_SOCK_ECONNREFUSED);
    EXPECT_EQ(ksw_socket_connect("", 80, &sock), KSW_RESOLVE_FAILED);
    EXPECT_EQ(sock, -1);
}

TEST_F(Loopback, ConnectSetsNoDelay) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
}

TEST(SockError, OneTableBothWays) {
    EXPECT_EQ(ksw_sock_error_from_errno(ECONNRESET), 10054);
    EXPECT_EQ(ksw_sock_error_from_errno(EINTR), 10004);
    EXPECT_EQ(ksw_sock_error_from_errno(EAGAIN), 10035);
    EXPECT_EQ(ksw_sock_error_from_errno(ECONNREFUSED), 10061);
    // EPIPE and ECONNRESET share 10054, so the way back can give only one of them: ECONNRESET.
    EXPECT_EQ(ksw_sock_error_from_errno(EPIPE), 10054);
    EXPECT_EQ(ksw_errno_from_sock_error(10054), ECONNRESET);
    EXPECT_EQ(ksw_errno_from_sock_error(10061), ECONNREFUSED);
    // An errno without a socket error of its own passes through unchanged.
    EXPECT_EQ(ksw_sock_error_from_errno(ENOENT), ENOENT);
}
