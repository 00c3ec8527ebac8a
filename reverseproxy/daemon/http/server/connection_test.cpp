#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/server_test_util.h"
#include "reverseproxy/daemon/http/server/shutsock.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_tcp.h"
#include "reverseproxy/daemon/http/server/vx_test_server.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

// What the test handler saw.
std::atomic<int> g_requests{0};
std::atomic<int> g_first_requests{0};  // requests that opened a connection
std::atomic<int> g_answered{0};
std::atomic<int> g_max_count{0};

// A minimal request road for the tests: reads one head (up to a blank line) through the
// connector, answers "ok" with the request's number on its connection, and keeps the
// connection unless the head says "Connection: close". A head that never comes ends the entry
// without an answer; "drain" in the head asks for a drained close, "busy" for an answer after
// two seconds of work, "linger" for 50 ms of work after the answer, "pause" for 50 ms before
// each next read of an unfinished head.
void test_handler(h_s_t* context) {
    VxConnector* c = context->connector;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        uint32_t got = 0;
        if (c->read(context, buffer, sizeof buffer, &got) != 0 || got == 0) {
            context->flags |= HST_CLOSE_AFTER_ENTRY;
            return;
        }
        head.append(buffer, got);
        if (head.find("pause") != std::string::npos &&
            head.find("\r\n\r\n") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ++g_requests;
    if (context->request_count == 1) {
        ++g_first_requests;
    }
    int seen = g_max_count.load();
    while (context->request_count > seen &&
           !g_max_count.compare_exchange_weak(seen, context->request_count)) {
    }
    if (head.find("busy") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    bool close = head.find("Connection: close") != std::string::npos ||
                 (context->flags & HST_KEEP_ALIVE) == 0;
    if (head.find("drain") != std::string::npos) {
        c->setNeedsDraining();
        close = true;
    }
    std::string body = std::to_string(context->request_count);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
    uint32_t written = 0;
    c->write(context, response.data(), static_cast<uint32_t>(response.size()), &written);
    ++g_answered;
    if (head.find("linger") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (close) {
        context->flags |= HST_CLOSE_AFTER_ENTRY;
    }
}

// Reads one response of the test handler; empty at end of stream or after timeout_ms.
std::string read_response(int s, int timeout_ms = 5000) {
    std::string data;
    char buffer[4096];
    for (;;) {
        size_t head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t at = data.find("Content-Length: ");
            size_t length = std::stoul(data.substr(at + 16));
            if (data.size() >= head_end + 4 + length) {
                return data.substr(head_end + 4, length);
            }
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return "";
        }
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return "";
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

// True when the peer closed (end of stream or reset) within timeout_ms, sending nothing more.
bool closed_within(int s, int timeout_ms, int* error = nullptr) {
    return vx_test_read_until_close(s, timeout_ms, error).empty();
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx_derived.server_persistent_con_timeout = 2;
        g_requests = g_first_requests = g_answered = g_max_count = 0;
        vx_connection_handler = test_handler;
    }
    void TearDown() override { server_.stop(); }
    uint16_t start(int threads = 4) { return server_.start("test", threads); }
    // Starts the list while this thread may run on one processor only, so that the list
    // counts one processor; the affinity is given back after the start. 0 when it fails.
    uint16_t start_on_one_processor(int threads) {
        cpu_set_t saved;
        if (sched_getaffinity(0, sizeof saved, &saved) != 0) {
            return 0;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) != 0) {
            return 0;
        }
        uint16_t port = start(threads);
        sched_setaffinity(0, sizeof saved, &saved);
        return port;
    }
    VxWorker* worker() const { return server_.worker(); }
    VxTcpInterface* interface() const { return server_.interface(); }
    VxTestServer server_;
};

TEST_F(ConnectionTest, KeptConnectionServesRequestsUntilTheLimit) {
    vx_cfg.server_connection_request_limit = 5;
    uint16_t port = start();
    int s = vx_test_connect(port);
    ASSERT_GE(s, 0);
    // Idle between some requests, so they come back through the pool thread; others follow
    // at once and may be queued straight from the worker.
    for (int i = 1; i <= 5; ++i) {
        if (i % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        vx_test_send(s, kGet);
        EXPECT_EQ(read_response(s), std::to_string(i));
    }
    // The fifth request reached the limit: the connection closes after its answer.
    EXPECT_TRUE(closed_within(s, 3000));
    close(s);
    EXPECT_EQ(g_first_requests.load(), 1);
    EXPECT_EQ(g_requests.load(), 5);
}

TEST_F(ConnectionTest, SilentAndSlowClientsAreClosedWithoutAnswer) {
    vx_cfg.server_client_connect_timeout = 1;
    uint16_t port = start();
    // Nothing sent: the first-read time-out ends the connection, cleanly and unanswered.
    int silent = vx_test_connect(port);
    // One byte, then nothing: the first read takes it, the next one waits the intra-request
    // time-out and the connection is reset (an I/O error with intra-connection-timeout > 0).
    int slow = vx_test_connect(port);
    vx_test_send(slow, "G");
    int error = -1;
    EXPECT_TRUE(closed_within(silent, 4000, &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(closed_within(slow, 4000, &error));
    EXPECT_EQ(error, ECONNRESET);
    close(silent);
    close(slow);
    EXPECT_EQ(g_answered.load(), 0);
}

TEST_F(ConnectionTest, BusyAndWaitingWorkersDoNotHoldUpOtherConnections) {
    // One processor for the list: a worker is woken for a queued connection only while none
    // runs, or when the running one leaves the queue untaken.
    vx_cfg.server_client_connect_timeout = 30;
    uint16_t port = start_on_one_processor(4);
    ASSERT_NE(port, 0);
    // A client that sends nothing: its worker waits on it.
    int silent = vx_test_connect(port);
    // A request that keeps its worker running for two seconds.
    int busy = vx_test_connect(port);
    vx_test_send(busy, "GET / HTTP/1.1\r\nX-Work: busy\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Two requests of another connection are answered while the busy one is still at work.
    int other = vx_test_connect(port);
    for (int i = 1; i <= 2; ++i) {
        vx_test_send(other, kGet);
        EXPECT_EQ(read_response(other, 1500), std::to_string(i));
    }
    EXPECT_EQ(read_response(busy, 0), "");
    EXPECT_EQ(read_response(busy, 5000), "1");
    close(other);
    close(busy);
    close(silent);
}

TEST_F(ConnectionTest, NewConnectionsWaitForTheirFirstRequestInThePool) {
    // One worker: a client that connects and sends nothing yet must not hold it. A burst of
    // new connections, more than the worker can take at once, is served in full meanwhile,
    // and the silent one is served when its request comes.
    vx_cfg.server_client_connect_timeout = 30;
    uint16_t port = start(1);
    int silent = vx_test_connect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> burst;
    for (int i = 0; i < 20; ++i) {
        burst.push_back(vx_test_connect(port));
    }
    for (int s : burst) {
        vx_test_send(s, kGet);
    }
    for (int s : burst) {
        EXPECT_EQ(read_response(s, 1500), "1");
        close(s);
    }
    vx_test_send(silent, kGet);
    EXPECT_EQ(read_response(silent, 1500), "1");
    close(silent);
    EXPECT_EQ(g_first_requests.load(), 21);
}

// Short connections one after the other, each closed by the client once answered, while the
// worker of the one before is still at work (50 ms after its answer): the next is served with
// both workers active, the time-outs cut to a fifth of a 2-second client-connect-timeout.
// Each must get its answer.
TEST_F(ConnectionTest, ConnectionsInARowAreAnsweredWhileTheLoadCutsTheTimeouts) {
    vx_cfg.server_disable_timeout_reduction = 0;
    vx_cfg.server_intra_connection_timeout = 0;
    uint16_t port = start(2);
    int unanswered = 0;
    for (int i = 0; i < 40 && unanswered < 3; ++i) {
        int s = vx_test_connect(port);
        ASSERT_GE(s, 0);
        vx_test_send(s, "GET / HTTP/1.1\r\nX-Work: linger\r\n\r\n");
        if (read_response(s, 3000) != "1") {
            ++unanswered;
        }
        close(s);
    }
    EXPECT_EQ(unanswered, 0);
}

TEST_F(ConnectionTest, AcceptsResumeOnceDescriptorsAreFreeAgain) {
    // Out of descriptors, the accept fails: the listener's thread retries until it succeeds,
    // and then the workers accept again.
    uint16_t port = start(2);
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int lowest = fcntl(first, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in a = vx_test_loopback(port);
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    vx_test_send(first, kGet);
    std::string early = read_response(first, 300);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(early, "");
    EXPECT_EQ(read_response(first, 4000), "1");
    for (int i = 0; i < 2; ++i) {
        int s = vx_test_connect(port);
        vx_test_send(s, kGet);
        EXPECT_EQ(read_response(s, 1500), "1");
        close(s);
    }
    close(first);
}

TEST_F(ConnectionTest, IdleKeptConnectionExpiresInThePool) {
    vx_derived.server_persistent_con_timeout = 1;
    uint16_t port = start();
    int s = vx_test_connect(port);
    vx_test_send(s, kGet);
    EXPECT_EQ(read_response(s), "1");
    // Watched by the pool, then closed once its time-out has passed.
    for (int i = 0; i < 100 && worker()->getPersistentCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(worker()->getPersistentCount(), 1);
    EXPECT_TRUE(closed_within(s, 5000));
    close(s);
    EXPECT_EQ(g_requests.load(), 1);
}

TEST_F(ConnectionTest, BusyKeptConnectionsAreServedInOrderWhileAnIdleOneExpires) {
    // More busy kept connections than workers, and one that goes idle: every request is served
    // once and in its connection's order, and the idle one is still closed at its time-out
    // while the others keep the workers busy.
    vx_derived.server_persistent_con_timeout = 1;
    uint16_t port = start(3);
    int idle = vx_test_connect(port);
    vx_test_send(idle, kGet);
    ASSERT_EQ(read_response(idle), "1");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c) {
        clients.emplace_back([&] {
            int s = vx_test_connect(port);
            for (int i = 1; !done; ++i) {
                if (i > 50) {  // a new connection well before the request limit
                    close(s);
                    s = vx_test_connect(port);
                    i = 1;
                }
                vx_test_send(s, kGet);
                if (read_response(s) != std::to_string(i)) {
                    ++wrong;
                    break;
                }
                ++answered;
            }
            close(s);
        });
    }
    int error = -1;
    bool closed = closed_within(idle, 4000, &error);
    done = true;
    for (auto& t : clients) {
        t.join();
    }
    close(idle);
    EXPECT_TRUE(closed);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 100);
    EXPECT_EQ(g_requests.load(), answered.load() + 1);
}

TEST_F(ConnectionTest, RequestsHeardWhileTheirConnectionIsStillServedAreAnsweredOnce) {
    uint16_t port = start(4);
    // Each next request arrives while the worker is still at its connection's previous one:
    // every one is answered once, in order, and at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            int s = vx_test_connect(port);
            for (int i = 1; i <= 20; ++i) {
                vx_test_send(s, "GET / HTTP/1.1\r\nX-Work: linger\r\n\r\n");
                if (read_response(s, 2000) != std::to_string(i)) {
                    ++wrong;
                    break;
                }
            }
            close(s);
        });
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_requests.load(), 60);
    // A head in two pieces: the second is heard while the worker is at the first, and read
    // by it. Answered, the connection goes back to the pool (no worker waits on it) and its
    // next request is served.
    int s = vx_test_connect(port);
    vx_test_send(s, kGet);
    ASSERT_EQ(read_response(s), "1");
    for (int i = 0; i < 100 && worker()->getPersistentCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vx_test_send(s, "GET / HTTP/1.1\r\nX-Work: pause\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vx_test_send(s, "\r\n");
    EXPECT_EQ(read_response(s), "2");
    int kept = 0;
    for (int i = 0; i < 100 && (kept = worker()->getPersistentCount()) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kept, 1);
    vx_test_send(s, kGet);
    EXPECT_EQ(read_response(s), "3");
    close(s);
    EXPECT_EQ(g_requests.load(), 63);
}

TEST_F(ConnectionTest, AWorkerAtALongRequestHoldsNoOtherReadyConnection) {
    // One processor: one worker runs or waits on the set. Requests of two kept connections
    // come while it is still at a third one, so that it hears both at once; it serves the
    // first, a long one, and another worker is woken for the second meanwhile.
    uint16_t port = start_on_one_processor(4);
    ASSERT_NE(port, 0);
    int third = vx_test_connect(port);
    int busy = vx_test_connect(port);
    int other = vx_test_connect(port);
    for (int s : {third, busy, other}) {
        vx_test_send(s, kGet);
        ASSERT_EQ(read_response(s), "1");
    }
    for (int i = 0; i < 100 && worker()->getPersistentCount() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vx_test_send(third, "GET / HTTP/1.1\r\nX-Work: linger\r\n\r\n");
    ASSERT_EQ(read_response(third), "2");
    vx_test_send(busy, "GET / HTTP/1.1\r\nX-Work: busy\r\n\r\n");
    vx_test_send(other, kGet);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_response(other, 1500), "2");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(read_response(busy, 5000), "2");
    close(third);
    close(busy);
    close(other);
}

TEST_F(ConnectionTest, FullPoolClosesAfterTheResponse) {
    vx_cfg.server_max_idle_persistent_connections = 0;
    uint16_t port = start();
    int s = vx_test_connect(port);
    vx_test_send(s, kGet);
    EXPECT_EQ(read_response(s), "1");
    EXPECT_TRUE(closed_within(s, 2000));
    close(s);
}

TEST_F(ConnectionTest, DrainedCloseDeliversTheWholeResponse) {
    uint16_t port = start();
    shutsock_drain_stats before;
    shutsock_get_drain_stats(&before);
    int s = vx_test_connect(port);
    // The client goes on sending after its request; the answer must arrive intact and the
    // connection end with end of stream, not a reset.
    vx_test_send(s, "POST /drain HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    std::string tail(64 * 1024, 'x');
    vx_test_send(s, tail);
    EXPECT_EQ(read_response(s), "1");
    vx_test_send(s, tail);
    int error = -1;
    EXPECT_TRUE(closed_within(s, 8000, &error));
    EXPECT_EQ(error, 0);
    close(s);
    shutsock_drain_stats after;
    for (int i = 0; i < 50; ++i) {
        shutsock_get_drain_stats(&after);
        if (after.drained_sockets > before.drained_sockets) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(after.drained_sockets, before.drained_sockets);
    EXPECT_GT(after.bytes_total, before.bytes_total);
}

TEST_F(ConnectionTest, StopEndsTheAcceptLoopAtOnce) {
    uint16_t port = start();
    auto begin = std::chrono::steady_clock::now();
    interface()->stop();
    interface()->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_LT(vx_test_connect(port), 0);
}

TEST(WaitTimeTest, LoadReducesTimeouts) {
    vx_config_settings saved = vx_cfg;
    vx_derived_settings saved_derived = vx_derived;
    vx_cfg.server_client_connect_timeout = 100;
    vx_derived.server_persistent_con_timeout = 40;
    vx_cfg.server_connection_request_limit = 100;
    vx_cfg.server_intra_connection_timeout = 0;
    vx_cfg.server_disable_timeout_reduction = 0;
    struct Case {
        int n, active;
        int first, intra;
        bool keep;
    };
    const Case cases[] = {
        {1, 1, 100, 100, true},  // 10 threads, this one active: no reduction
        {1, 2, 85, 85, true},    {1, 4, 50, 50, true}, {1, 7, 20, 20, true},
        {1, 9, 20, 20, false},   // busiest: no keep-alive
        {2, 1, 40, 100, true},   // later requests wait the persistent time-out
        {99, 1, 40, 100, true},  {100, 1, 40, 100, false},  // the limit closes
    };
    for (const Case& c : cases) {
        vx_wait_times t = vx_wait_time_values(c.n, 10, c.active);
        EXPECT_EQ(t.first_read, c.first) << c.n << "/" << c.active;
        EXPECT_EQ(t.intra, c.intra) << c.n << "/" << c.active;
        EXPECT_EQ(t.keep, c.keep) << c.n << "/" << c.active;
    }
    // Time-outs reduced to 0 become 1 second: a zero time-out fails a transfer at once.
    struct Small {
        int connect, n, active;
        int first, intra;
    };
    const Small small[] = {
        {2, 1, 9, 1, 1},  // 2 s at a fifth
        {1, 1, 2, 1, 1},  // 1 s at 85 %
        {2, 2, 9, 8, 1},  // a later request: the persistent time-out at a fifth
    };
    for (const Small& c : small) {
        vx_cfg.server_client_connect_timeout = c.connect;
        vx_wait_times t = vx_wait_time_values(c.n, 10, c.active);
        EXPECT_EQ(t.first_read, c.first) << c.connect << "/" << c.n << "/" << c.active;
        EXPECT_EQ(t.intra, c.intra) << c.connect << "/" << c.n << "/" << c.active;
    }
    // A set intra-connection-timeout wins.
    vx_cfg.server_client_connect_timeout = 2;
    vx_cfg.server_intra_connection_timeout = 7;
    vx_wait_times t = vx_wait_time_values(1, 10, 9);
    EXPECT_EQ(t.first_read, 1);
    EXPECT_EQ(t.intra, 7);
    vx_cfg = saved;
    vx_derived = saved_derived;
}

TEST(ServerPiecesTest, SocketInfoErrorsAndPauses) {
    // IPv4-mapped peers are stored as IPv4 only when asked.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(8080);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    VxSockInfo peer(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, true);
    EXPECT_EQ(peer.getAddrFamily(), AF_INET);
    EXPECT_STREQ(peer.getAddrString(), "10.1.2.3");
    EXPECT_EQ(peer.getPort(), 8080);
    EXPECT_EQ(peer.getAddrLen(), 16u);
    VxSockInfo kept(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, false);
    EXPECT_STREQ(kept.getAddrString(), "::ffff:10.1.2.3");
    EXPECT_EQ(kept.getAddr(), 0u);
    VxSockInfo empty(nullptr, 0, true);
    EXPECT_STREQ(empty.getAddrString(), "");
    EXPECT_EQ(empty.getPort(), 0);

    struct Case {
        int error;
        bool permanent, delay;
    };
    const Case cases[] = {{ECONNRESET, false, false}, {ECONNABORTED, false, false},
                          {10054, false, false},      {ENOBUFS, false, true},
                          {EMFILE, false, true},      {EBADF, true, false},
                          {ENOTSOCK, true, false}};
    for (const Case& c : cases) {
        bool delay = true;
        EXPECT_EQ(check_socket_error_is_permanent(c.error, &delay), c.permanent) << c.error;
        EXPECT_EQ(delay, c.delay) << c.error;
    }
    EXPECT_EQ(vx_listener_retry_pause(1), 1u);
    EXPECT_EQ(vx_listener_retry_pause(3), 4u);
    EXPECT_EQ(vx_listener_retry_pause(40), 60u);

    EXPECT_EQ(shutsock_fold_average(0, 100), 100u);
    EXPECT_EQ(shutsock_fold_average(100, 200), 125u);

    // A virtual host releases its junction reference, and only when it has one.
    { VxHost host; }
    vrwebtest::TempDir db;
    JunctionTable table(db.path.c_str(), true);
    ASSERT_EQ(table.loadFromDatabase(nullptr), 0u);
    ASSERT_EQ(table.addJunction(test_junction("vh", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "vh.example")
                                    .release()),
              0u);
    Junction* junction = nullptr;
    ASSERT_EQ(table.getJunction("vh", &junction), 0u);
    {
        VxHost host;
        host.setVhJct(junction);
        host.setPort(1, 80);
        host.setPort(0, 443);
        EXPECT_EQ(host.getHttpPort(), 80);
        EXPECT_EQ(host.getHttpsPort(), 443);
        EXPECT_EQ(junction->activeUsers(), 1);
    }
    EXPECT_EQ(junction->activeUsers(), 0);
}

}  // namespace
