// The member ping: the authority and URL it reads, the answers it takes, its connect time-out
// and the Basic credentials it keeps off plain HTTP.
#include "webruntime/soap/vrwsoap_ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/webcore/timed_io.h"

namespace {

// Runs the authority table first, then a few whole URLs. "0x1bb" is 443 because the port is
// converted with base 0, and 99999999999999999999 exceeds 64 bits, so it fails through errno and
// not through the range check.
TEST(VRWSOAPPingTest, HostAndPortOfTheAuthority) {
    struct Case {
        const char* authority;
        bool ssl;
        uint32_t status;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"pdp.example", false, 0, "pdp.example", 80},
        {"pdp.example", true, 0, "pdp.example", 443},
        {"pdp.example:0x1bb", false, 0, "pdp.example", 443},
        {"[::1]:9443", false, 0, "::1", 9443},
        {"[::1]", true, 0, "::1", 443},
        {"[::1", false, 0x38cf043f, "", 0},
        {"pdp.example:", false, 0x38cf043f, "", 0},
        {"pdp.example:99999999999999999999", false, 0x38cf043f, "", 0},
        {"pdp.example:70000", false, 0x38cf043f, "", 0},
        {"pdp.example:4294967377", false, 0x38cf043f, "", 0},  // 81 once cut to 32 bits
        {"[::1]9443", false, 0x38cf043f, "", 0},
        {":8080", false, 0x38cf043f, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        std::string host;
        uint32_t port = 0;
        EXPECT_EQ(c.status, vrwsoap_ping_authority(c.authority, c.ssl, &host, &port));
        // Host and port are compared on success alone, as a refused authority may leave part of
        // its result behind.
        if (c.status == 0) {
            EXPECT_EQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
    std::string host, path;
    uint32_t port = 0;
    // Each text stops at a different point: one slash where two are needed, nothing after the two,
    // no path after the host, and no slash at all.
    for (const char* bad : {"http:/x/", "http://", "http://host", "nothing"}) {
        EXPECT_EQ(0x38cf043fu, vrwsoap_ping_url(false, bad, &host, &port, &path)) << bad;
    }
    // The path keeps its query, since it is everything from the slash after the authority on.
    EXPECT_EQ(0u, vrwsoap_ping_url(false, "http://h:81/a/b?c", &host, &port, &path));
    EXPECT_EQ("/a/b?c", path);
}

// A listener on the loopback address of the family that answers one connection with the
// canned bytes, keeping what it read in *received when given; the port it took.
int canned_listener(int family, const std::string& answer, std::thread* thread,
                    std::string* received = nullptr) {
    // Both branches bind to port 0, which lets the system choose a free port; getsockname then
    // reads the number back.
    int fd = socket(family, SOCK_STREAM, 0);
    int port = 0;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        // A machine without an IPv6 loopback fails here. -1 is returned before a thread is
        // started, so the caller can skip the case without a join.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Listening starts before the port is handed out, so a client may connect before the thread
    // reaches accept; the connection waits in the queue.
    listen(fd, 4);
    *thread = std::thread([fd, answer, received] {
        // The thread waits here for one connection, so a test that joins it without having
        // connected would hang. The descriptor is the thread's to close.
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
            char buf[2048];
            // The request is read before the answer is sent, because closing a socket with unread
            // data can reset the connection and lose the answer.
            ssize_t n = read(c, buf, sizeof buf);
            if (received != nullptr && n > 0) {
                received->assign(buf, static_cast<size_t>(n));
            }
            ssize_t w = write(c, answer.data(), answer.size());
            (void)w;
            close(c);
        }
        close(fd);
    });
    return port;
}

// Each case gets its own listener and thread. The empty answer closes the connection without
// sending a byte, which is the "read nothing" status and not the one for a bad answer.
TEST(VRWSOAPPingTest, TheAnswerMustBeAnHttp11Ok) {
    struct Case {
        int family;
        const char* answer;
        uint32_t status;
    } cases[] = {
        {AF_INET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {AF_INET, "HTTP/1.0 200 OK\r\n\r\n", 0x38cf043a},
        {AF_INET, "HTTP/1.1 401 Unauthorized\r\n\r\n", 0x38cf043a},
        {AF_INET, "", 0x38ad541f},
        {AF_INET6, "HTTP/1.1 200 OK\r\n\r\n", 0},
    };
    VRWSOAPHandleConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::thread t;
        int port = canned_listener(c.family, c.answer, &t);
        if (port < 0) {
            GTEST_LOG_(INFO) << "no IPv6 loopback: skipped";
            // No thread was started for this case, so leaving without a join is correct.
            continue;
        }
        std::string url = (c.family == AF_INET6 ? "http://[::1]:" : "http://127.0.0.1:") +
                          std::to_string(port) + "/sts/ping";
        EXPECT_EQ(c.status, vrwsoap_ping(config, url.c_str(), nullptr, "test"));
        // A std::thread that is still joinable when destroyed ends the program, so the join comes
        // before the next case.
        t.join();
    }
}

// An IPv6 member is reached at its literal and named in brackets in the Host header.
TEST(VRWSOAPPingTest, AnIpv6LiteralGoesInBracketsIntoTheHostHeader) {
    // The thread writes into received, so it has to be joined before the string is read.
    std::thread t;
    std::string received;
    int port = canned_listener(AF_INET6, "HTTP/1.1 200 OK\r\n\r\n", &t, &received);
    if (port < 0) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    VRWSOAPHandleConfig config;
    std::string url = "http://[::1]:" + std::to_string(port) + "/sts/ping";
    EXPECT_EQ(0u, vrwsoap_ping(config, url.c_str(), nullptr, "test"));
    t.join();
    // The line breaks on both sides make this match the whole header line: the brackets are there
    // and no port follows them.
    EXPECT_NE(std::string::npos, received.find("\r\nHost: [::1]\r\n")) << received;
}

// A configuration with a Basic user pinging a plain http:// member sends no credentials.
TEST(VRWSOAPPingTest, BasicCredentialsNeverGoInClear) {
    std::thread t;
    std::string received;
    int port = canned_listener(AF_INET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &t,
                               &received);
    // The user and password are set while TLS is off, the combination in which vrwsoap_ping drops
    // the credentials and still sends the request.
    VRWSOAPHandleConfig config(false, "eas", "s3cr?t>", 5, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sts/ping";
    EXPECT_EQ(0u, vrwsoap_ping(config, url.c_str(), nullptr, "test"));
    t.join();
    // Shows that a request was captured at all; without it the check for the missing header would
    // pass on an empty string.
    EXPECT_NE(std::string::npos, received.find("GET /sts/ping HTTP/1.1\r\n")) << received;
    EXPECT_EQ(std::string::npos, received.find("Authorization")) << received;
}

// A listener whose accept queue is full never completes another connection: the connect
// gives up after the time-out instead of waiting for the system's own limit.
TEST(VRWSOAPPingTest, AConnectThatIsNeverAcceptedEndsWithTheTimeOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The smallest backlog, so that a few connections fill the queue; the test never calls accept.
    ASSERT_EQ(0, listen(fd, 0));
    std::vector<int> fillers;
    // Sixteen connects are more than the queue takes. They are non-blocking, as those that find it
    // full would otherwise hold up the test.
    for (int i = 0; i < 16; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    // Gives the handshakes that still fit time to finish, so the queue is full before the clock
    // starts.
    usleep(200000);
    int sock = -1;
    auto begin = std::chrono::steady_clock::now();
    uint32_t rc = vrwsoap_ping_connect("127.0.0.1", ntohs(a.sin_port), &sock, 1);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - begin)
                       .count();
    EXPECT_EQ(KSW_CONNECT_FAILED, rc);
    // The limit passed is 1 second. The bound of 20 leaves room for a slow machine and is still
    // far below the system's usual limit for a connect.
    EXPECT_LT(seconds, 20);
    if (sock >= 0) {
        close(sock);
    }
    // The fillers stay open until the measurement is over.
    for (int c : fillers) {
        close(c);
    }
    close(fd);
}

}  // namespace
