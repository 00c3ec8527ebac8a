/*
 * Exercises the signaller over real loopback sockets, with listener and client in one process.
 * Listeners ask for port 0 and the tests wait for the port the system chose, which avoids clashes.
 * Failures are recognised by the system routine named in the captured log message.
 */
#include "webplugin/core/system/signaller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"

namespace {

// Waits at most 500 times 10 ms, about 5 seconds; 0 means the listener never got its port, so
// callers assert on the result.
uint16_t waitForPort(GTWSignaller& s) {
    for (int i = 0; i < 500 && s.boundPort() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s.boundPort();
}

TEST(Signaller, NotifyReturnsTheCallbackResult) {
    std::atomic<int> calls{0};
    GTWSignaller listener("127.0.0.1", 0);
    // A lambda without captures converts to the plain function pointer needed, so the counter
    // travels through the argument.
    ASSERT_TRUE(listener.startListener(&calls, [](void* arg) -> int32_t {
        ++*static_cast<std::atomic<int>*>(arg);
        return static_cast<int32_t>(GTW_S_NOT_AVAILABLE);
    }));
    uint16_t port = waitForPort(listener);
    ASSERT_NE(port, 0);
    GTWSignaller client(GTWStringRef("127.0.0.1"), port);
    EXPECT_EQ(client.notify(), GTW_S_NOT_AVAILABLE);
    EXPECT_EQ(client.notify(), GTW_S_NOT_AVAILABLE);
    EXPECT_EQ(calls.load(), 2);
    listener.shutdown();
    EXPECT_EQ(listener.boundPort(), 0);
    // Capturing starts after the listener is gone, so the message found comes from the refused
    // connection.
    GTWMsgCapture capture;
    EXPECT_EQ(client.notify(), GTW_S_SYS_FAILED);
    auto* m = capture.find(GTW_S_SYS_ROUTINE);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("The connect system routine failed"), std::string::npos);
}

TEST(Signaller, PortInUseLogsBind) {
    GTWSignaller first("127.0.0.1", 0);
    ASSERT_TRUE(first.startListener(nullptr, [](void*) -> int32_t { return 1; }));
    uint16_t port = waitForPort(first);
    ASSERT_NE(port, 0);
    GTWMsgCapture capture;
    {
        // SO_REUSEADDR does not let a second listener take a port that is listening.
        GTWSignaller second("127.0.0.1", port);
        // Starting succeeds even though the port is taken: bind fails later, on the thread, hence
        // the wait for its message.
        ASSERT_TRUE(second.startListener(nullptr, [](void*) -> int32_t { return 2; }));
        for (int i = 0; i < 200 && capture.count(GTW_S_SYS_ROUTINE) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    auto* m = capture.find(GTW_S_SYS_ROUTINE);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("The bind system routine failed"), std::string::npos);
    // The answer 1 rather than 2 shows that the first listener still holds the port.
    EXPECT_EQ(GTWSignaller("127.0.0.1", port).notify(), 1u);
}

TEST(Signaller, OnlyPeersOfThisMachineMaySignal) {
    EXPECT_TRUE(GTWSignaller::isLocalPeer(0x7F000001, 0x7F000001));
    // A loopback peer passes whatever the local address is; outside that range the two must be
    // equal.
    EXPECT_TRUE(GTWSignaller::isLocalPeer(0x7F000005, 0x0A000001));
    EXPECT_TRUE(GTWSignaller::isLocalPeer(0x0A000001, 0x0A000001));
    EXPECT_FALSE(GTWSignaller::isLocalPeer(0x0A000002, 0x0A000001));
    EXPECT_FALSE(GTWSignaller::isLocalPeer(0xC0A80001, 0x7F000001));
}

// A listener that never answers does not hold notify for ever.
TEST(Signaller, NotifyTimesOutOnASilentPeer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections from the backlog without an accept, so connect succeeds and
    // it is the read that times out.
    listen(fd, 5);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    GTWSignaller client("127.0.0.1", ntohs(a.sin_port));
    client.setTimeout(1);
    GTWMsgCapture capture;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.notify(), GTW_S_SYS_FAILED);
    // The limit lies well above the 1 second set and below the default of 30, so an ignored
    // setTimeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    auto* m = capture.find(GTW_S_SYS_ROUTINE);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("The read system routine failed"), std::string::npos);
    close(fd);
}

}  // namespace
