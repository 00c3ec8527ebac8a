// Mutual junctions against loopback peers: a small keep-alive HTTP server in the test for each
// side (the HTTPS side reached through a test kind whose SSL connect is plain TCP, to see the
// Host value and the pooling of each side), and openssl s_server for the real SSL side.
#include "reverseproxy/daemon/junctions/remote/framework/mutual_junction.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_test_pki.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

using vrwebtest::TempDir;

// A keep-alive HTTP server answering "ok" to every request; it records each request's head
// with the index of its connection.
class EchoServer {
  public:
    struct Seen {
        std::string head;
        int connection;
    };

    EchoServer() {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(m_listen, 16) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
            m_acceptor = std::thread([this] { acceptLoop(); });
        }
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    ~EchoServer() {
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            m_stopping = true;
            for (int fd : m_fds) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        if (m_acceptor.joinable()) {
            m_acceptor.join();
        }
        for (std::thread& t : m_workers) {
            t.join();
        }
        for (int fd : m_fds) {
            close(fd);
        }
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_seen;
    }
    int connections() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_accepted;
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
    void serve(int fd, int index) {
        std::string pending;
        char buf[8192];
        for (;;) {
            size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    return;
                }
                pending.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(m_mutex);
                m_seen.push_back({pending.substr(0, end + 4), index});
            }
            pending.erase(0, end + 4);
            bool head = m_seen.back().head.compare(0, 5, "HEAD ") == 0;
            std::string reply = head ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    int m_listen = -1;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<int> m_fds;
    std::vector<Seen> m_seen;
    int m_accepted = 0;
};

std::string hostOf(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\nhost:");
    if (at == std::string::npos) {
        return "";
    }
    at += 7;
    size_t end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

// The mutual server with its SSL connect made plain TCP: the HTTPS side can then be an
// EchoServer that shows what arrives there.
class PlainHttpsServer : public MutualJunctionServer {
  public:
    using MutualJunctionServer::MutualJunctionServer;
    uint32_t connectSSL(const sockaddr* address, uint32_t length, DuplexByteStream** stream,
                        std::string*) override {
        ++sslConnects;
        return connectTCP(address, length, stream);
    }
    int sslConnects = 0;
};

class MutualJunctionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        http_header_tables_init();
        jct_logged_reset();
        vx_cfg.junction_max_jct_read = 65536;
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_persistent_failover_on_read = 1;
        vx_cfg.junction_io_buffer_size = 4096;
        vx_cfg.junction_hostname_aliasing = 0;
        vx_cfg.server_ipv6_support = 0;
        vx_cfg.ssl_enable_duplicate_ssl_dn_not_found_msgs = 1;
        conf();
    }
    void TearDown() override { vx_cfg = saved; }

    void conf(const std::string& more = "") {
        vx_set_config_file_path(
            m_cfg.write("vexgardd.conf",
                        "[junction]\n[junction:/both]\nmax-cached-persistent-connections = 4\n"
                        "persistent-con-timeout = 30\nhttp-timeout = 10\nhttps-timeout = 10\n" +
                            more)
                .c_str());
        ASSERT_EQ(0u, m_config.load("/both"));
    }

    static JunctionServerRecord record(const char* host, int port, int httpsPort) {
        JunctionServerRecord r{};
        r.type = JCT_TYPE_MUTUAL;
        r.host = const_cast<char*>(host);
        r.port = static_cast<uint32_t>(port);
        r.mutualHttpsPort = static_cast<uint32_t>(httpsPort);
        r.operationalMode = JCT_SERVER_ONLINE;
        // Each server its own identity.
        static uint32_t next = 1;
        r.uuid.time_low = next++;
        return r;
    }

    template <class Server = MutualJunctionServer>
    std::unique_ptr<Server> make(JunctionServerRecord r, uint32_t* status = nullptr) {
        auto s = std::make_unique<Server>(r);
        uint32_t st = s->configure("/both", r, &m_config);
        if (status != nullptr) {
            *status = st;
        }
        return st == 0 ? std::move(s) : nullptr;
    }

    // One forwarded exchange (JunctionServer::sendRequest, as the forwarding loop calls it) on
    // the side of the protocol; the body read whole as the response writer does.
    static uint32_t get(JunctionServer* s, HTTPRequest::http_protocol_e protocol,
                        std::string* body = nullptr) {
        HTTPRequest request;
        request.setMethod("GET");
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set("/x");
        request.setMessageBody(new EmptyStream(), 1);
        request.setProtocol(protocol);
        HTTPResponse response;
        uint32_t st = s->JunctionServer::sendRequest(&request, &response);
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

    vx_config_settings saved;
    TempDir m_cfg;
    JunctionConfig m_config;
};

// The request's protocol chooses the port, the Host value and the pool; the pools are kept
// apart, so an HTTPS connection never serves an HTTP request (or the other way round).
TEST_F(MutualJunctionTest, EachProtocolHasItsOwnPortHostAndPool) {
    EchoServer http;
    EchoServer https;
    ASSERT_NE(0, http.port);
    ASSERT_NE(0, https.port);
    auto s = make<PlainHttpsServer>(record("127.0.0.1", http.port, https.port));
    ASSERT_NE(nullptr, s);
    for (int i = 0; i < 3; ++i) {
        std::string body;
        ASSERT_EQ(0u, get(s.get(), HTTPRequest::http, &body));
        EXPECT_EQ("ok", body);
        ASSERT_EQ(0u, get(s.get(), HTTPRequest::https, &body));
        EXPECT_EQ("ok", body);
    }
    std::vector<EchoServer::Seen> plain = http.seen();
    std::vector<EchoServer::Seen> secure = https.seen();
    ASSERT_EQ(3u, plain.size());
    ASSERT_EQ(3u, secure.size());
    for (const auto& seen : plain) {
        EXPECT_EQ("127.0.0.1:" + std::to_string(http.port), hostOf(seen.head));
    }
    for (const auto& seen : secure) {
        EXPECT_EQ("127.0.0.1:" + std::to_string(https.port), hostOf(seen.head));
    }
    // One kept connection per side, each used for its own side only.
    EXPECT_EQ(1, http.connections());
    EXPECT_EQ(1, https.connections());
    EXPECT_EQ(1, s->sslConnects);
    EXPECT_EQ(1, s->getPool()->idleCount());
    EXPECT_EQ(1, s->getHttpsPool()->idleCount());
}

// The health check (the slot) pings both sides; the forwarding loop's call only one. A ping
// whose HTTPS side does not answer fails.
TEST_F(MutualJunctionTest, HealthCheckPingsBothSidesForwardingOnlyOne) {
    EchoServer http;
    EchoServer https;
    auto s = make<PlainHttpsServer>(record("127.0.0.1", http.port, https.port));
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0u, get(s.get(), HTTPRequest::http));
    EXPECT_EQ(0u, https.seen().size());

    // A running server is pinged too with a ping time set.
    vx_cfg.junction_ping_time = 60;
    s->ping();
    ASSERT_EQ(2u, http.seen().size());
    ASSERT_EQ(1u, https.seen().size());
    EXPECT_EQ(0u, http.seen()[1].head.find("HEAD / "));
    EXPECT_EQ(0u, https.seen()[0].head.find("HEAD / "));
    EXPECT_EQ(JCT_HEALTH_RUNNING, s->getState().health);

    // Nothing listening on the HTTPS side: the ping's second exchange fails, and so does the
    // slot.
    auto half = make<PlainHttpsServer>(record("127.0.0.1", http.port, 1));
    ASSERT_NE(nullptr, half);
    HTTPRequest request;
    request.setMethod("HEAD");
    request.setHTTPVersion("HTTP/1.1");
    request.getUrl().set("/");
    request.setMessageBody(new EmptyStream(), 1);
    HTTPResponse response;
    EXPECT_EQ(TPS_S_NOT_RESPONDING, half->sendRequest(&request, &response));
    EXPECT_EQ(JCT_HEALTH_NOT_RESPONDING, half->getState().health);
}

// Configuration: equal ports are refused (HTTPS traffic would go out in clear), so is a
// missing HTTPS port; the Host values leave out the default ports; the record keeps both.
TEST_F(MutualJunctionTest, PortsHostValuesAndRecord) {
    struct Case {
        const char* what;
        int port;
        int httpsPort;
        const char* httpsVirtualHost;
        uint32_t status;
        const char* httpHost;
        const char* httpsHost;
    } cases[] = {
        {"distinct ports", 8080, 8443, nullptr, 0, "127.0.0.1:8080", "127.0.0.1:8443"},
        {"default ports", 80, 443, nullptr, 0, "127.0.0.1", "127.0.0.1"},
        {"HTTPS host configured", 8080, 8443, "secure.example", 0, "127.0.0.1:8080",
         "secure.example"},
        {"equal ports", 8080, 8080, nullptr, TPS_S_INVALID_PARAMETERS, "", ""},
        {"no HTTPS port", 8080, 0, nullptr, TPS_S_INVALID_PARAMETERS, "", ""},
        {"HTTPS port out of range", 8080, 70000, nullptr, TPS_S_INVALID_PARAMETERS, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JunctionServerRecord r = record("127.0.0.1", c.port, c.httpsPort);
        r.mutualHttpsVirtualHostName = const_cast<char*>(c.httpsVirtualHost);
        uint32_t st = 0;
        auto s = make(r, &st);
        EXPECT_EQ(c.status, st);
        if (s == nullptr) {
            continue;
        }
        HTTPRequest plain;
        HTTPRequest secure;
        secure.setProtocol(HTTPRequest::https);
        EXPECT_STREQ(c.httpHost, s->getVirtualHostName(&plain));
        EXPECT_STREQ(c.httpHost, s->getVirtualHostName(nullptr));
        EXPECT_STREQ(c.httpsHost, s->getVirtualHostName(&secure));
        // The mutual kind names no cookie host.
        EXPECT_STREQ("", s->getCookieHostName());
        JunctionServerRecord out{};
        ASSERT_EQ(0u, s->fillRecord(&out));
        EXPECT_EQ(static_cast<uint32_t>(c.httpsPort), out.mutualHttpsPort);
        EXPECT_STREQ(c.httpsHost, out.mutualHttpsVirtualHostName);
        EXPECT_EQ(static_cast<uint32_t>(c.port), out.port);
        free(out.mutualHttpsVirtualHostName);
        free(out.host);
        free(out.virtualHostName);
        free(out.queryContentsURL);
    }
}

// The URL forms registered for both schemes.
TEST_F(MutualJunctionTest, HostNamesOfBothSides) {
    auto s = make(record("127.0.0.1", 8080, 8443));
    ASSERT_NE(nullptr, s);
    std::vector<std::string> names;
    s->copyHostNames(&names);
    for (const char* expected : {"http://127.0.0.1:8080", "https://127.0.0.1:8443"}) {
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), expected)) << expected;
    }
    auto defaults = make(record("127.0.0.1", 80, 443));
    ASSERT_NE(nullptr, defaults);
    names.clear();
    defaults->copyHostNames(&names);
    for (const char* expected : {"http://127.0.0.1", "http://127.0.0.1:80", "https://127.0.0.1",
                                 "https://127.0.0.1:443"}) {
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), expected)) << expected;
    }
    for (const std::string& name : names) {
        EXPECT_EQ(std::string::npos, name.find("http://127.0.0.1:443")) << name;
    }
}

// A second server at one junction: the same address is refused when either port pair is the
// same; other ports on both sides, or another address, are accepted.
TEST_F(MutualJunctionTest, SecondServerAtOneJunction) {
    auto first = make(record("127.0.0.1", 8080, 8443));
    ASSERT_NE(nullptr, first);
    struct Case {
        const char* host;
        int port;
        int httpsPort;
        uint32_t status;
    } cases[] = {
        {"127.0.0.1", 8080, 8443, TPS_S_SAME_SERVER_TWICE},
        {"127.0.0.1", 8081, 8443, TPS_S_SAME_SERVER_TWICE},
        {"127.0.0.1", 8080, 9443, TPS_S_SAME_SERVER_TWICE},
        {"127.0.0.1", 8081, 9443, 0},
        {"127.0.0.2", 8080, 8443, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port) + " " +
                     std::to_string(c.httpsPort));
        auto second = make(record(c.host, c.port, c.httpsPort));
        ASSERT_NE(nullptr, second);
        EXPECT_EQ(c.status, first->checkCompatible(*second));
    }
}

// The factory makes mutual junctions, and a junction definition of type 6 configures.
TEST_F(MutualJunctionTest, FactoryAndDefinition) {
    CompoundJunctionFactory compound;
    jct_add_remote_factories(&compound);
    EXPECT_TRUE(compound.handlesType(JCT_TYPE_MUTUAL));
    EXPECT_FALSE(MutualJunctionFactory().handlesType(JCT_TYPE_SSL));
    EXPECT_EQ(nullptr, MutualJunctionFactory().create("/both", JCT_TYPE_TCP));
    jct_set_factory(&compound);
    JunctionDefinition d;
    test_definition(&d, "/both", JCT_TYPE_MUTUAL, 2);
    free(d.remote.servers[0].host);
    d.remote.servers[0].host = xstrdup("127.0.0.1");
    d.remote.servers[0].mutualHttpsPort = 8443;
    Junction* made = nullptr;
    EXPECT_EQ(0u, d.createJunction(&made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(JCT_TYPE_MUTUAL, made->getJunctionType());
    EXPECT_EQ(static_cast<uint32_t>(JCT_PROTO_BOTH), made->getProtocols());
    delete made;
    // Equal ports: the definition is refused.
    d.remote.servers[0].mutualHttpsPort = d.remote.servers[0].port;
    made = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(TPS_S_INVALID_PARAMETERS), d.createJunction(&made));
    EXPECT_EQ(nullptr, made);
    jct_set_factory(nullptr);
}

// --- the real SSL side against openssl s_server ---

class MutualSslTest : public MutualJunctionTest {
  protected:
    static void SetUpTestSuite() {
        pki_ = new ssltest::Pki;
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
        MutualJunctionTest::SetUp();
        ASSERT_TRUE(pki_->ok);
        SSLSettings settings;
        settings.trv_key_file_ = pki_->path("keydb.p12");
        settings.trv_key_pwd_ = ssltest::Pki::kPassword;
        settings.ioTimeout_ = 10;
        ASSERT_EQ(0u, initJunctionSSL(settings));
    }
    void TearDown() override {
        shutdownJunctionSSL();
        MutualJunctionTest::TearDown();
    }

    static ssltest::Pki* pki_;
};

ssltest::Pki* MutualSslTest::pki_ = nullptr;

// An HTTPS request goes over SSL with the certificate checks of SSL junctions: without a DN the
// certificate must name the host; the probe opens both sides.
TEST_F(MutualSslTest, HttpsSideSpeaksSslWithTheCertificateChecks) {
    EchoServer http;
    struct Case {
        const char* what;
        const char* cert;
        uint32_t status;
    } cases[] = {
        {"certificate names the address", "server", 0},
        {"another host's certificate", "elsewhere", kswssl::kDNMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ssltest::Server tls(pki_->dir, {"s_server", "-www", "-cert", std::string(c.cert) + ".pem",
                                        "-key", std::string(c.cert) + ".key"});
        ASSERT_NE(0, tls.port);
        auto s = make(record("127.0.0.1", http.port, tls.port));
        ASSERT_NE(nullptr, s);
        std::string body;
        EXPECT_EQ(c.status, get(s.get(), HTTPRequest::https, &body));
        if (c.status == 0) {
            EXPECT_NE(std::string::npos, body.find("s_server")) << body.substr(0, 200);
        }
        std::string detail;
        EXPECT_EQ(c.status, s->probe(&detail));
        // The HTTP side is plain TCP whatever the HTTPS side does.
        EXPECT_EQ(0u, get(s.get(), HTTPRequest::http, &body));
        EXPECT_EQ("ok", body);
    }
}

}  // namespace
