// The back-end servers of web-server junctions against real loopback peers: a small scripted
// HTTP server in the test (one thread per connection), an in-test proxy, and openssl s_server
// with certificates of a test CA. Pool reuse, the idle time-out, the stale-connection retry
// (once, body from its start, refused when the body cannot be rewound), answers after a
// failed write, body-less and 503 answers, HTTP/1.0 and "connection: close", query contents,
// the TCP proxy's absolute request URIs, the SSL DN and host-name checks, the client
// certificate by label and the CONNECT tunnel, and many threads sharing one pool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_test_pki.h"
#include "reverseproxy/daemon/http/protocol/http_header_set.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/remote/framework/connection_pool.h"
#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

using vrwebtest::TempDir;

// --- a scripted HTTP server ---

struct Received {
    std::string head;  // request line and headers
    std::string body;
    int connection;    // 0, 1, ... in accept order
};

// What the server does with one request.
struct Reply {
    std::string text;         // written as it is (nothing when empty)
    bool closeAfter = false;  // close the connection after the reply (whatever it says)
    bool readBody = true;     // read the Content-Length body before replying
    bool stall = false;       // after the reply, neither read nor write until the end
    int tunnelPort = 0;       // after the reply, relay the connection to this loopback port
};

std::string lowerCopy(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string headerOf(const std::string& head, const std::string& name) {
    std::string l = lowerCopy(head);
    size_t at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 3;
    size_t end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

class MiniServer {
  public:
    using Handler = std::function<Reply(const Received&)>;

    explicit MiniServer(Handler handler) : m_handler(std::move(handler)) {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 64) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    MiniServer(const MiniServer&) = delete;
    MiniServer& operator=(const MiniServer&) = delete;
    ~MiniServer() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stopping = true;
            for (int fd : m_fds) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        m_cv.notify_all();
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        for (std::thread& t : m_workers) {
            t.join();
        }
    }

    std::vector<Received> received() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_received;
    }
    int accepted() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_accepted;
    }
    // Waits until n requests have come in (the test's requests are finished by then, this is
    // only for a server thread still recording the last one).
    void waitFor(size_t n) {
        std::unique_lock<std::mutex> hold(m_mutex);
        m_cv.wait_for(hold, std::chrono::seconds(10), [&] { return m_received.size() >= n; });
    }

    int port = 0;

  private:
    void acceptLoop() {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::lock_guard<std::mutex> hold(m_mutex);
            if (m_stopping) {
                close(fd);
                return;
            }
            m_fds.push_back(fd);
            int index = m_accepted++;
            m_workers.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    // One connection: requests in turn until the peer closes or the script closes.
    void serve(int fd, int index) {
        std::string pending;
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                if (!readMore(fd, &pending)) {
                    finish(fd);
                    return;
                }
            }
            Received r;
            r.head = pending.substr(0, end + 4);
            r.connection = index;
            pending.erase(0, end + 4);
            Reply reply = m_handler(r);
            if (reply.readBody) {
                size_t length = static_cast<size_t>(atoll(headerOf(r.head, "content-length").c_str()));
                while (pending.size() < length) {
                    if (!readMore(fd, &pending)) {
                        break;
                    }
                }
                r.body = pending.substr(0, std::min(length, pending.size()));
                pending.erase(0, r.body.size());
            }
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_received.push_back(r);
            }
            m_cv.notify_all();
            if (!reply.text.empty()) {
                send(fd, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
            }
            if (reply.tunnelPort != 0) {
                relay(fd, reply.tunnelPort, pending);
                finish(fd);
                return;
            }
            if (reply.stall) {
                std::unique_lock<std::mutex> hold(m_mutex);
                m_cv.wait(hold, [&] { return m_stopping; });
            }
            if (reply.closeAfter || reply.stall) {
                finish(fd);
                return;
            }
        }
    }
    // Both ways between the client and the loopback port until one side closes.
    void relay(int fd, int port, const std::string& pending) {
        int up = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(up);
            return;
        }
        if (!pending.empty()) {
            send(up, pending.data(), pending.size(), MSG_NOSIGNAL);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[16384];
        for (;;) {
            if (poll(fds, 2, -1) <= 0) {
                break;
            }
            int from = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 0 : 1;
            ssize_t n = recv(fds[from].fd, buf, sizeof buf, 0);
            if (n <= 0 || send(fds[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                break;
            }
        }
        close(up);
    }
    static bool readMore(int fd, std::string* into) {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        into->append(buf, static_cast<size_t>(n));
        return true;
    }
    void finish(int fd) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
        close(fd);
    }

    Handler m_handler;
    int m_listen = -1;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopping = false;
    std::vector<int> m_fds;
    std::vector<Received> m_received;
    int m_accepted = 0;
};

Reply ok(const std::string& body = "ok", const std::string& extra = "") {
    Reply r;
    r.text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
             "\r\n" + body;
    return r;
}

// An input stream that cannot go back (a client body already streamed on).
class OneWayStream : public BufferInStream {
  public:
    explicit OneWayStream(const std::string& text)
        : BufferInStream(xstrdup(text.c_str()), text.size(), true) {}
    bool rewindInput(int64_t) override { return false; }
};

// --- fixture ---

class ThirdPartyServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        http_header_tables_init();
        jct_logged_reset();
        vx_cfg.junction_max_jct_read = 65536;
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_persistent_failover_on_read = 1;
        vx_cfg.junction_io_buffer_size = 4096;
        vx_cfg.junction_hostname_aliasing = 0;
        vx_cfg.server_ipv6_support = 0;
        vx_cfg.ssl_enable_duplicate_ssl_dn_not_found_msgs = 1;
        vx_cfg.query_contents_query_contents_uriencoded = 0;
        conf(4, 5, 10);
    }
    void TearDown() override { JunctionConnectionPool::setClock(nullptr); }

    // [junction:/app] with the pool size, idle time-out and I/O time-out.
    void conf(int maxIdle, int idleTimeout, int ioTimeout, const std::string& more = "") {
        vx_set_config_file_path(
            m_cfg.write("vexgardd.conf",
                        "[junction]\n[junction:/app]\nmax-cached-persistent-connections = " +
                            std::to_string(maxIdle) + "\npersistent-con-timeout = " +
                            std::to_string(idleTimeout) + "\nhttp-timeout = " +
                            std::to_string(ioTimeout) + "\nhttps-timeout = " +
                            std::to_string(ioTimeout) + "\n" + more)
                .c_str());
        ASSERT_EQ(0u, m_config.load("/app"));
    }

    static JunctionServerRecord record(uint32_t type, const char* host, int port) {
        JunctionServerRecord r{};
        r.type = type;
        r.host = const_cast<char*>(host);
        r.port = static_cast<uint32_t>(port);
        r.operationalMode = JCT_SERVER_ONLINE;
        return r;
    }

    template <class Server>
    std::unique_ptr<Server> make(JunctionServerRecord r, uint32_t* status = nullptr) {
        auto s = std::make_unique<Server>(r);
        uint32_t st = s->configure("/app", r, &m_config);
        if (status != nullptr) {
            *status = st;
        }
        return st == 0 ? std::move(s) : nullptr;
    }

    // One accounted exchange; the body is read and the answer marked as written whole, as
    // the daemon's response writer does; *body gets it.
    static uint32_t get(JunctionServer* s, const char* uri = "/x", std::string* body = nullptr,
                        uint32_t* code = nullptr, const char* method = "GET",
                        InByteStream* requestBody = nullptr, uint64_t bodyLength = 0) {
        HTTPRequest request;
        request.setMethod(method);
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set(uri);
        if (requestBody != nullptr) {
            request.getHeaders().put(HTTP_HDR_CONTENT_LENGTH, std::to_string(bodyLength).c_str());
            request.setMessageBody(requestBody, 1);
        } else {
            request.setMessageBody(new EmptyStream(), 1);
        }
        HTTPResponse response;
        uint32_t st = s->JunctionServer::sendRequest(&request, &response);
        if (code != nullptr) {
            *code = response.getStatusCode();
        }
        if (st == 0) {
            std::string text;
            char buf[4096];
            uint64_t n = 0;
            while (response.getMessageBody().doRead(buf, sizeof buf, &n) == 0 && n > 0) {
                text.append(buf, n);
            }
            uint8_t whole = 1;
            response.getMessageBody().IOCtlInput(IOCTL_WRITE_DONE, &whole);
            if (body != nullptr) {
                *body = text;
            }
        }
        return st;
    }

    TempDir m_cfg;
    JunctionConfig m_config;
};

// --- the pool ---

// A connection stream that only tells when it goes.
class CountedStream : public EmptyStream {
  public:
    explicit CountedStream(int* deleted) : m_deleted(deleted) {}
    ~CountedStream() override { ++*m_deleted; }

  private:
    int* m_deleted;
};

int64_t g_now = 1000;
int64_t fakeClock() { return g_now; }

TEST_F(ThirdPartyServerTest, PoolKeepsAtMostMaxIdleAndClosesExpiredOnTake) {
    JunctionConnectionPool::setClock(fakeClock);
    conf(2, 5, 10);
    auto* pool = new JunctionConnectionPool();
    pool->init("/app", m_config);
    int deleted = 0;
    auto entry = [&] { return new JunctionConnectionPool::Entry(new CountedStream(&deleted)); };
    g_now = 1000;
    JunctionConnectionPool::Entry* a = entry();
    pool->putBack(a);
    pool->putBack(entry());
    pool->putBack(entry());
    EXPECT_EQ(2, pool->idleCount());
    EXPECT_EQ(1, deleted);  // no room for the third

    // Idle for exactly the time-out is still live, and the oldest comes first.
    g_now = 1005;
    EXPECT_EQ(a, pool->take(nullptr));
    pool->putBack(a);  // now the newest, last used at 1005
    // Three seconds later the other one (idle since 1000) is expired: closed on the way.
    g_now = 1008;
    HTTPRequest request;
    EXPECT_EQ(a, pool->take(&request));
    EXPECT_EQ(2, deleted);
    EXPECT_EQ(0, pool->idleCount());
    EXPECT_EQ(nullptr, request.getHeaders().get("connection"));
    EXPECT_EQ(nullptr, pool->take(&request));
    delete a;

    // Without pooling every request says "connection: close" and nothing is kept.
    conf(0, 5, 10);
    pool->init("/app", m_config);
    EXPECT_EQ(nullptr, pool->take(&request));
    ASSERT_NE(nullptr, request.getHeaders().get("connection"));
    EXPECT_STREQ("close", request.getHeaders().get("connection"));
    pool->putBack(entry());
    EXPECT_EQ(0, pool->idleCount());
    EXPECT_EQ(4, deleted);

    // The last holder frees the pool.
    JunctionConnectionPool* holder = nullptr;
    pool->acquire(&holder);
    EXPECT_EQ(2, pool->users());
    JunctionConnectionPool::release(&holder);
    EXPECT_EQ(nullptr, holder);
    EXPECT_EQ(1, pool->users());
    holder = pool;
    JunctionConnectionPool::release(&holder);
}

// A connection stream that tells when it goes, to another thread.
class SweptStream : public EmptyStream {
  public:
    explicit SweptStream(std::atomic<int>* deleted) : m_deleted(deleted) {}
    ~SweptStream() override { ++*m_deleted; }

  private:
    std::atomic<int>* m_deleted;
};

// Idle connections past their time-out are closed with no take at all; the live ones stay.
TEST_F(ThirdPartyServerTest, IdleConnectionsAreClosedAtTheirTimeOutWithoutTraffic) {
    static std::atomic<int64_t> now{2000};
    JunctionConnectionPool::setClock([] { return now.load(); });
    conf(4, 5, 10);
    auto* pool = new JunctionConnectionPool();
    pool->init("/idle", m_config);
    std::atomic<int> closed{0};
    pool->putBack(new JunctionConnectionPool::Entry(new SweptStream(&closed)));
    now = 2004;
    pool->putBack(new JunctionConnectionPool::Entry(new SweptStream(&closed)));
    auto closes = [&](int want) {
        for (int i = 0; i < 60 && closed.load() != want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return closed.load();
    };
    now = 2006;  // the first has been idle six seconds, the second two
    EXPECT_EQ(1, closes(1));
    EXPECT_EQ(1, pool->idleCount());
    now = 2010;
    EXPECT_EQ(2, closes(2));
    EXPECT_EQ(0, pool->idleCount());
    JunctionConnectionPool* holder = pool;
    JunctionConnectionPool::release(&holder);
}

// --- TCP servers against the scripted server ---

TEST_F(ThirdPartyServerTest, KeepAliveConnectionsAreReusedAndClosedWhenTheyMustBe) {
    struct Case {
        const char* what;
        int maxIdle;
        std::string extra;       // headers of every answer
        const char* version;     // of every answer
        int connections;         // for three requests
        bool askedToClose;       // the requests carried "connection: close"
    } cases[] = {
        {"pooled", 4, "", "HTTP/1.1", 1, false},
        {"no pooling", 0, "", "HTTP/1.1", 3, true},
        {"back end says close", 4, "Connection: close\r\n", "HTTP/1.1", 3, false},
        {"close among other tokens", 4, "Connection: Keep-Alive, CLOSE\r\n", "HTTP/1.1", 3, false},
        {"keep-alive in any case", 4, "Connection: KEEP-alive\r\n", "HTTP/1.1", 1, false},
        {"ten bytes with close", 4, "Connection: x,   close\r\n", "HTTP/1.1", 3, false},
        {"ten bytes without close", 4, "Connection: keep-alivf\r\n", "HTTP/1.1", 1, false},
        {"HTTP/1.0 back end", 4, "", "HTTP/1.0", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        conf(c.maxIdle, 5, 10);
        MiniServer server([&](const Received&) {
            Reply r = ok("hello", c.extra);
            r.text.replace(0, 8, c.version);
            return r;
        });
        auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
        ASSERT_NE(nullptr, s);
        for (int i = 0; i < 3; ++i) {
            std::string body;
            ASSERT_EQ(0u, get(s.get(), "/x", &body));
            EXPECT_EQ("hello", body);
        }
        server.waitFor(3);
        EXPECT_EQ(c.connections, server.accepted());
        for (const Received& r : server.received()) {
            EXPECT_EQ(c.askedToClose, headerOf(r.head, "connection") == "close") << r.head;
            EXPECT_EQ("127.0.0.1:" + std::to_string(server.port), headerOf(r.head, "host"));
        }
    }
}

// A HEAD or a 304 has no body: the connection goes back at once. A 503 counts as a server
// that does not answer, and its connection is closed; so is one after a 101.
TEST_F(ThirdPartyServerTest, BodylessAnswersReturnTheConnectionA503DoesNot) {
    MiniServer server([](const Received& r) {
        if (r.head.rfind("GET /busy", 0) == 0) {
            Reply busy;
            busy.text = "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy";
            return busy;
        }
        if (r.head.rfind("GET /upgrade", 0) == 0) {
            Reply up;
            up.text = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\n\r\n";
            return up;
        }
        if (r.head.rfind("GET /same", 0) == 0) {
            Reply same;
            same.text = "HTTP/1.1 304 Not Modified\r\n\r\n";
            return same;
        }
        if (r.head.rfind("HEAD ", 0) != 0) {
            return ok();
        }
        // A HEAD answer: the length of the body it would have, no body.
        Reply head;
        head.text = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n";
        return head;
    });
    auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
    ASSERT_NE(nullptr, s);
    HTTPRequest request;
    request.setMethod("HEAD");
    request.setHTTPVersion("HTTP/1.1");
    request.getUrl().set("/head");
    request.setMessageBody(new EmptyStream(), 1);
    {
        HTTPResponse response;
        ASSERT_EQ(0u, s->JunctionServer::sendRequest(&request, &response));
        EXPECT_EQ(200u, response.getStatusCode());
        // Still holding the response: the connection is already back.
        EXPECT_EQ(1, s->getPool()->idleCount());
    }
    uint32_t code = 0;
    EXPECT_EQ(0u, get(s.get(), "/same", nullptr, &code));
    EXPECT_EQ(304u, code);
    EXPECT_EQ(1, s->getPool()->idleCount());
    EXPECT_EQ(TPS_S_NOT_RESPONDING, get(s.get(), "/busy", nullptr, &code));
    EXPECT_EQ(0, s->getPool()->idleCount());
    EXPECT_EQ(0u, get(s.get(), "/after", nullptr, &code));
    EXPECT_EQ(2, server.accepted());
    // After a 101 the connection is another protocol's: closed, not kept.
    EXPECT_EQ(0u, get(s.get(), "/upgrade", nullptr, &code));
    EXPECT_EQ(101u, code);
    EXPECT_EQ(0, s->getPool()->idleCount());
}

// The back end closed an idle kept connection: the request goes out once more on a new
// connection, with its body from the start, and nobody sees the first failure. A body that
// cannot go back refuses (0x38cf04c1); without persistent-failover-on-read the status line
// failure stands.
TEST_F(ThirdPartyServerTest, StaleKeptConnectionIsRetriedOnceWithTheBodyFromItsStart) {
    struct Case {
        const char* what;
        bool rewindable;
        int failoverOnRead;
        uint32_t status;
    } cases[] = {
        {"retried", true, 1, 0},
        {"body cannot be rewound", false, 1, TPS_S_WRITE_NO_DISPATCH},
        {"failover on read off", true, 0, VX_HTTP_BAD_STATUS_LINE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_cfg.junction_persistent_failover_on_read = c.failoverOnRead;
        // Every first answer on a connection says keep-alive and the server closes anyway.
        MiniServer server([](const Received&) {
            Reply r = ok("done");
            r.closeAfter = true;
            return r;
        });
        auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(0u, get(s.get()));
        ASSERT_EQ(1, s->getPool()->idleCount());
        server.waitFor(1);
        const std::string payload = "name=value&more=data";
        InByteStream* body = c.rewindable
                                 ? static_cast<InByteStream*>(new BufferInStream(
                                       xstrdup(payload.c_str()), payload.size(), true))
                                 : new OneWayStream(payload);
        std::string answer;
        EXPECT_EQ(c.status, get(s.get(), "/post", &answer, nullptr, "POST", body, payload.size()));
        if (c.status == 0) {
            EXPECT_EQ("done", answer);
            server.waitFor(2);
            std::vector<Received> got = server.received();
            ASSERT_EQ(2u, got.size());
            EXPECT_EQ(1, got[1].connection);
            EXPECT_EQ(payload, got[1].body);
            EXPECT_EQ(2, server.accepted());
        }
    }
    vx_cfg.junction_persistent_failover_on_read = 1;
}

// A kept connection whose server is only slow is not taken for a stale one: no second copy
// of the request goes out when the read times out.
TEST_F(ThirdPartyServerTest, SlowAnswerOnKeptConnectionIsNotSentTwice) {
    conf(4, 5, 1);
    MiniServer server([](const Received& r) {
        if (r.head.rfind("GET /slow", 0) == 0) {
            Reply never;
            never.stall = true;
            return never;
        }
        return ok();
    });
    auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0u, get(s.get()));
    EXPECT_EQ(VX_HTTP_BAD_STATUS_LINE, get(s.get(), "/slow"));
    server.waitFor(2);
    EXPECT_EQ(2u, server.received().size());
    EXPECT_EQ(1, server.accepted());
}

// A back end that answers before it has read the whole body: its answer stands (a 2xx after
// a failed write is no failure), and that connection is not kept. Without an answer, a body
// partly sent ends the request with 0x38cf04c1, so that no second server gets it.
TEST_F(ThirdPartyServerTest, AnswerAfterAFailedWriteStandsAndAPartBodyGoesNowhereElse) {
    conf(4, 5, 1);
    const std::string big(48u << 20, 'b');  // far beyond the socket buffers
    struct Case {
        const char* what;
        std::string answer;
        uint32_t status;
        uint32_t code;
    } cases[] = {
        {"answered 201", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 0, 201},
        {"no answer", "", TPS_S_WRITE_NO_DISPATCH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MiniServer server([&](const Received&) {
            Reply r;
            r.text = c.answer;
            r.readBody = false;
            r.stall = true;
            return r;
        });
        auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
        ASSERT_NE(nullptr, s);
        uint32_t code = 0;
        std::string answer;
        EXPECT_EQ(c.status, get(s.get(), "/upload", &answer, &code, "POST",
                                new BufferInStream(big.data(), big.size(), false), big.size()));
        EXPECT_EQ(c.code, code);
        if (c.status == 0) {
            EXPECT_EQ("ok", answer);
        }
        EXPECT_EQ(0, s->getPool()->idleCount());
    }
}

TEST_F(ThirdPartyServerTest, QueryContentsListing) {
    struct Case {
        const char* answer;
        uint32_t status;
        std::vector<std::string> list;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n100\r\na\r\n\r\nB/\r\nsub/deeper\n", 0, {"a", "b/", "sub/"}},
        {"HTTP/1.0 200 OK\r\n\r\n102\r\n", JCT_S_OBJECT_MISSING, {}},
        {"HTTP/1.0 200 OK\r\n\r\n103\r\n", TPS_S_NOT_A_DIRECTORY, {}},
        {"HTTP/1.0 200 OK\r\n\r\n", TPS_S_LIST_FAILED, {}},
        {"HTTP/1.0 404 Not Found\r\n\r\n", TPS_S_NO_QUERY_CONTENTS, {}},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", TPS_S_HTTP_403, {}},
        {"HTTP/1.0 500 Oops\r\n\r\n", TPS_S_LIST_FAILED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        MiniServer server([&](const Received&) {
            Reply r;
            r.text = c.answer;
            r.closeAfter = true;
            return r;
        });
        JunctionServerRecord r = record(JCT_TYPE_TCP, "127.0.0.1", server.port);
        r.flags = TPS_CASE_INSENSITIVE;
        auto s = make<TCPJunctionServer>(r);
        ASSERT_NE(nullptr, s);
        std::vector<std::string> list;
        EXPECT_EQ(c.status, s->listObjects("/docs/my dir", &list));
        EXPECT_EQ(c.list, list);
        server.waitFor(1);
        ASSERT_EQ(1u, server.received().size());
        const std::string head = server.received()[0].head;
        EXPECT_EQ(0u, head.find("GET /cgi-bin/query_contents?dirlist=/docs/my dir HTTP/1.0\r\n"))
            << head;
        EXPECT_EQ("no", headerOf(head, "x-query-contents-uriencoded"));
    }
}

TEST_F(ThirdPartyServerTest, SecondServerAtTheSameAddressOrWithOtherOptions) {
    auto a = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", 8080));
    ASSERT_NE(nullptr, a);
    JunctionServerRecord r = record(JCT_TYPE_TCP, "localhost", 8080);
    r.uuid.time_low = 7;
    EXPECT_EQ(TPS_S_SAME_SERVER_TWICE, a->checkCompatible(*make<TCPJunctionServer>(r)));
    r.port = 8081;
    EXPECT_EQ(0u, a->checkCompatible(*make<TCPJunctionServer>(r)));
    r.flags = TPS_CASE_INSENSITIVE;
    EXPECT_EQ(TPS_S_DIFFERENT_OPTIONS, a->checkCompatible(*make<TCPJunctionServer>(r)));
    // Host names and URL prefixes: the address, the Host value, its first label.
    JunctionServerRecord named = record(JCT_TYPE_TCP, "127.0.0.1", 8080);
    named.virtualHostName = const_cast<char*>("App.Example:8080");
    auto b = make<TCPJunctionServer>(named);
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("App.Example:8080", b->getVirtualHostName(nullptr));
    EXPECT_STREQ("App.Example", b->getCookieHostName());
    std::vector<std::string> names;
    b->copyHostNames(&names);
    for (const char* want : {"http://127.0.0.1:8080", "http://app.example:8080", "http://app:8080"}) {
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), want)) << want;
    }
}

// Many threads share one pool: every request is answered, and connections are reused.
TEST_F(ThirdPartyServerTest, ThreadsShareThePool) {
    conf(8, 5, 10);
    // Each answer is the request's path, so that no answer reaches another request.
    MiniServer server([](const Received& r) { return ok(r.head.substr(4, r.head.find(' ', 4) - 4)); });
    auto s = make<TCPJunctionServer>(record(JCT_TYPE_TCP, "127.0.0.1", server.port));
    ASSERT_NE(nullptr, s);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string uri = "/t" + std::to_string(t) + "-" + std::to_string(100 + i);
                std::string body;
                if (get(s.get(), uri.c_str(), &body) == 0 && body == uri) {
                    ++good;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(kThreads * kEach, good.load());
    EXPECT_LE(server.accepted(), kThreads);
    EXPECT_LE(s->getPool()->idleCount(), kThreads);
}

// The TCP proxy gets the request-URI in absolute form and the back end's Host value.
TEST_F(ThirdPartyServerTest, TcpProxyRequestLineIsAbsolute) {
    MiniServer proxy([](const Received&) { return ok("via proxy"); });
    JunctionServerRecord r = record(JCT_TYPE_TCPPROXY, "app", 8080);
    r.proxyHost = const_cast<char*>("127.0.0.1");
    r.proxyPort = static_cast<uint32_t>(proxy.port);
    auto s = make<TCPProxyJunctionServer>(r);
    ASSERT_NE(nullptr, s);
    std::string body;
    ASSERT_EQ(0u, get(s.get(), "/x", &body));
    ASSERT_EQ(0u, get(s.get(), "/y?q=1", &body));
    EXPECT_EQ("via proxy", body);
    proxy.waitFor(2);
    std::vector<Received> got = proxy.received();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(0u, got[0].head.find("GET http://app:8080/x HTTP/1.1\r\n")) << got[0].head;
    EXPECT_EQ(0u, got[1].head.find("GET http://app:8080/y?q=1 HTTP/1.1\r\n")) << got[1].head;
    EXPECT_EQ("app:8080", headerOf(got[0].head, "host"));
    EXPECT_EQ(1, proxy.accepted());
    // A proxy kind without its proxy is refused.
    uint32_t st = 0;
    EXPECT_EQ(nullptr, make<TCPProxyJunctionServer>(record(JCT_TYPE_TCPPROXY, "app", 8080), &st));
    EXPECT_EQ(TPS_S_INVALID_PARAMETERS, st);
}

TEST_F(ThirdPartyServerTest, FactoriesMakeTheirKindOnly) {
    CompoundJunctionFactory compound;
    jct_add_remote_factories(&compound);
    const uint32_t kinds[] = {JCT_TYPE_TCP, JCT_TYPE_SSL, JCT_TYPE_TCPPROXY, JCT_TYPE_SSLPROXY};
    for (uint32_t type : kinds) {
        std::unique_ptr<Junction> j(compound.create("/app", type));
        ASSERT_NE(nullptr, j) << type;
        EXPECT_EQ(type, j->getJunctionType());
    }
    EXPECT_FALSE(compound.handlesType(JCT_TYPE_LOCAL));
    EXPECT_FALSE(TCPJunctionFactory().handlesType(JCT_TYPE_SSL));
    EXPECT_EQ(nullptr, SSLJunctionFactory().create("/app", JCT_TYPE_TCP));
}

// --- SSL servers against openssl s_server ---

class SslServerTest : public ThirdPartyServerTest {
  protected:
    static void SetUpTestSuite() {
        pki_ = new ssltest::Pki;
        // A certificate of the same CA for another host only.
        if (pki_->ok) {
            std::string d = "cd " + pki_->dir + " && ";
            FILE* f = std::fopen(pki_->path("elsewhere.cnf").c_str(), "w");
            std::fputs("basicConstraints=CA:FALSE\nsubjectAltName=DNS:elsewhere.example\n", f);
            std::fclose(f);
            pki_->ok = ssltest::sh(d + "openssl req -newkey rsa:2048 -nodes -keyout elsewhere.key "
                                       "-subj '/O=Test Org/CN=elsewhere.example' -out elsewhere.csr") == 0 &&
                       ssltest::sh(d + "openssl x509 -req -in elsewhere.csr -CA ca.pem -CAkey ca.key "
                                       "-CAcreateserial -days 2 -extfile elsewhere.cnf -out elsewhere.pem") == 0;
        }
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        ThirdPartyServerTest::SetUp();
        ASSERT_TRUE(pki_->ok);
        SSLSettings settings;
        settings.trv_key_file_ = pki_->path("keydb.p12");
        settings.trv_key_pwd_ = ssltest::Pki::kPassword;
        settings.ioTimeout_ = 10;
        ASSERT_EQ(0u, initJunctionSSL(settings));
    }
    void TearDown() override {
        shutdownJunctionSSL();
        ThirdPartyServerTest::TearDown();
    }
    static std::vector<std::string> serve(const std::string& cert) {
        return {"s_server", "-www", "-cert", cert + ".pem", "-key", cert + ".key"};
    }

    static ssltest::Pki* pki_;
};

ssltest::Pki* SslServerTest::pki_ = nullptr;

// The chain is always verified; a configured DN must be the subject (RFC 2253); without one
// the certificate must name the server's host.
TEST_F(SslServerTest, CertificateChecks) {
    const std::string dn = pki_->rfc2253("server.pem");
    const std::string otherDN = pki_->rfc2253("other.pem");
    struct Case {
        const char* what;
        const char* cert;
        const char* host;
        std::string dn;
        uint32_t status;
    } cases[] = {
        {"DN matches", "server", "127.0.0.1", dn, 0},
        {"DN matches, host not looked at", "server", "localhost", dn, 0},
        {"wrong DN", "server", "127.0.0.1", otherDN, kswssl::kDNMismatch},
        {"no DN, certificate names the address", "server", "127.0.0.1", "", 0},
        {"no DN, another host's certificate", "elsewhere", "127.0.0.1", "", kswssl::kDNMismatch},
        {"no DN, certificate not for this name", "server", "localhost", "", kswssl::kDNMismatch},
        {"untrusted", "rogue", "127.0.0.1", "", TPS_S_NOT_RESPONDING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ssltest::Server tls(pki_->dir, serve(c.cert));
        ASSERT_NE(0, tls.port);
        JunctionServerRecord r = record(JCT_TYPE_SSL, c.host, tls.port);
        r.serverDN = c.dn.empty() ? nullptr : const_cast<char*>(c.dn.c_str());
        auto s = make<SSLJunctionServer>(r);
        ASSERT_NE(nullptr, s);
        std::string body;
        uint32_t code = 0;
        EXPECT_EQ(c.status, get(s.get(), "/", &body, &code));
        if (c.status == 0) {
            EXPECT_EQ(200u, code);
            EXPECT_NE(std::string::npos, body.find("s_server")) << body.substr(0, 200);
        }
    }
}

// MUTAUTHCERT presents the client certificate of the key label to a server that demands one.
TEST_F(SslServerTest, ClientCertificateByKeyLabel) {
    std::vector<std::string> args = serve("server");
    args.insert(args.end(), {"-Verify", "1", "-CAfile", "ca.pem"});
    ssltest::Server tls(pki_->dir, args);
    ASSERT_NE(0, tls.port);
    JunctionServerRecord r = record(JCT_TYPE_SSL, "127.0.0.1", tls.port);
    {
        auto plain = make<SSLJunctionServer>(r);
        ASSERT_NE(nullptr, plain);
        EXPECT_NE(0u, get(plain.get(), "/"));
    }
    r.junctionFlags = JCT_MUTAUTHCERT;
    r.keyLabel = const_cast<char*>("client");
    auto s = make<SSLJunctionServer>(r);
    ASSERT_NE(nullptr, s);
    uint32_t code = 0;
    EXPECT_EQ(0u, get(s.get(), "/", nullptr, &code));
    EXPECT_EQ(200u, code);
    // A label the key database does not hold refuses the server at configure.
    r.keyLabel = const_cast<char*>("nobody");
    uint32_t st = 0;
    EXPECT_EQ(nullptr, make<SSLJunctionServer>(r, &st));
    EXPECT_EQ(TPS_S_KEY_LABEL_NOT_FOUND, st);
}

// Through a proxy: CONNECT host:port with the Host header, then SSL over the tunnel with the
// back end's name; a 407 refuses with 0x38ad54b3 and no handshake.
TEST_F(SslServerTest, SslProxyTunnel) {
    ssltest::Server tls(pki_->dir, serve("server"));
    ASSERT_NE(0, tls.port);
    std::atomic<bool> refuse{false};
    MiniServer proxy([&](const Received&) {
        Reply r;
        if (refuse) {
            r.text = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
            r.closeAfter = true;
        } else {
            r.text = "HTTP/1.1 200 Connection established\r\n\r\n";
            r.tunnelPort = tls.port;
        }
        return r;
    });
    JunctionServerRecord r = record(JCT_TYPE_SSLPROXY, "server.example", tls.port);
    r.proxyHost = const_cast<char*>("127.0.0.1");
    r.proxyPort = static_cast<uint32_t>(proxy.port);
    auto s = make<SSLProxyJunctionServer>(r);
    ASSERT_NE(nullptr, s);
    uint32_t code = 0;
    EXPECT_EQ(0u, get(s.get(), "/", nullptr, &code));
    EXPECT_EQ(200u, code);
    proxy.waitFor(1);
    std::vector<Received> got = proxy.received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, got[0].head.find("CONNECT server.example:" + std::to_string(tls.port) +
                                   " HTTP/1.1\r\n"))
        << got[0].head;
    EXPECT_EQ("server.example", headerOf(got[0].head, "host"));

    refuse = true;
    EXPECT_EQ(TPS_S_TUNNEL_REFUSED, get(s.get(), "/"));
    std::string detail;
    EXPECT_EQ(TPS_S_TUNNEL_REFUSED, s->probe(&detail));
}

}  // namespace
