// SSL junction connections against openssl s_server with a test CA: DN checks, trust, client
// certificates by label, resumption, I/O time-outs, OCSP revocation, stash-opened key
// databases, and the renegotiation watcher on a fake clock.
#include "reverseproxy/datastreams/ssl_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

// Messages of the "wns" catalogue go to standard error while no handle is registered.
size_t countOf(const std::string& text, const std::string& needle) {
    // Counts overlapping hits too, because the search resumes one character after the last one:
    // "aa" in "aaa" gives 2. The tests use it to pin how often a message was logged, not just that
    // it was.
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Shares one set of test keys and certificates between the tests and gives each test fresh
// settings. A test adjusts settings_, calls init(), starts an s_server and connects with open().
// The library is global state, so TearDown shuts it down after each test.
class SslConnectionTest : public ::testing::Test {
  protected:
    // Built once for the suite, so its directory is shared: files that a test writes there, such
    // as webseald.conf, keydb.sth or index.txt, stay for later tests and are simply rewritten.
    static void SetUpTestSuite() { pki_ = new ssltest::Pki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with incomplete
        // key material.
        ASSERT_TRUE(pki_->ok);
        settings_ = SSLSettings();
        settings_.trv_key_file_ = pki_->path("keydb.p12");
        settings_.trv_key_pwd_ = ssltest::Pki::kPassword;
        // In seconds. Tests that wait for a time-out lower it to 1 before init().
        settings_.ioTimeout_ = 10;
    }
    void TearDown() override { SSLConnection::shutdownSSL(); }

    // Writes a configuration file holding just an empty [ssl] section, then initialises the
    // library from settings_. Changes to settings_ must come before this call. It may be called
    // again within a test to switch to other settings, as the key database and OCSP tests do.
    uint32_t init() {
        std::string conf = pki_->path("webseald.conf");
        FILE* f = std::fopen(conf.c_str(), "w");
        std::fputs("[ssl]\n", f);
        std::fclose(f);
        return SSLConnection::initSSL(settings_, 0, conf.c_str());
    }

    // The names are relative to the PKI directory that is handed to the server. With -www s_server
    // answers a GET with a status page, which shows whether the session was new or reused; without
    // it the server completes the handshake and sends no reply by itself.
    static std::vector<std::string> serverArgs(const std::string& cert, bool www = true) {
        std::vector<std::string> a = {"s_server", "-cert", cert + ".pem", "-key", cert + ".key"};
        if (www) {
            a.push_back("-www");
        }
        return a;
    }

    // Connects over TCP and TLS to the server under the junction name 'backend'. A null DN result
    // becomes an empty string, so callers can compare without a null check.
    uint32_t open(SSLConnectionState* state, const ssltest::Server& server, SSLConnection* c,
                  const char* dn, const char* label, std::string* dnOut = nullptr) {
        sockaddr_in a = server.address();
        char* out = nullptr;
        uint32_t st = c->openConnection(state, nullptr, reinterpret_cast<sockaddr*>(&a), sizeof a,
                                        "backend", dn, label, 1, &out);
        if (dnOut != nullptr) {
            *dnOut = out != nullptr ? out : "";
        }
        // The DN comes back as an array that the caller must free, on failure as well; out starts
        // as null, so deleting it is harmless when nothing was returned.
        delete[] out;
        return st;
    }

    // Asks with HTTP/1.0, so the server closes after its answer and readAll ends on a zero-byte
    // read. The status check tells that orderly end from a broken connection.
    static std::string get(SSLConnection* c) {
        EXPECT_EQ(0u, c->doWrite("GET / HTTP/1.0\r\n\r\n"));
        uint32_t st = 0;
        std::string body = readAll(c, &st);
        EXPECT_EQ(0u, st);
        return body;
    }

    static ssltest::Pki* pki_;
    SSLSettings settings_;
};

// Stays null until SetUpTestSuite runs and is null again after the suite is torn down.
ssltest::Pki* SslConnectionTest::pki_ = nullptr;

// The state's I/O time-out bounds the connect to a back end that never answers.
TEST_F(SslConnectionTest, ConnectToASilentBackEndTimesOut) {
    // Must be set before init(), since the connection state takes its time-out from the settings
    // given there.
    settings_.ioTimeout_ = 1;
    ASSERT_EQ(0u, init());
    UnansweredListener silent;
    ASSERT_TRUE(silent.ok);
    SSLConnectionState state;
    SSLConnection c;
    char* out = nullptr;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kswstatus::kConnectFailed,
              c.openConnection(&state, nullptr, silent.sa(), sizeof silent.addr, "backend", "", "",
                               1, &out));
    // A loose upper bound for a 1-second time-out: it leaves room for a slow machine yet is far
    // below the time the kernel would spend resending the SYN.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    delete[] out;
}

TEST_F(SslConnectionTest, ServerCertificateAndDN) {
    ASSERT_EQ(0u, init());
    const std::string dn = pki_->rfc2253("server.pem");
    // Pins the exact text form, with the most specific part first, because the DN cases below
    // compare whole strings.
    ASSERT_EQ("CN=server.example,OU=Web,O=Test Org,C=US", dn);
    struct Case {
        const char* cert;
        const char* label;
        std::string dn;
        uint32_t status;
    } cases[] = {
        {"server", "client", dn, 0},
        {"server", "", dn, 0},
        {"server", "client", "", 0},  // warning only
        {"other", "client", dn, kswssl::kDNMismatch},
        {"other", "", dn, kswssl::kDNMismatch},   // checked without a key label too
        {"rogue", "", "", kswssl::kInvalidCert},  // never trusted, DN or not
        {"rogue", "client", dn, kswssl::kInvalidCert},
    };
    // Each case gets its own server and state, so no session value from one case can let a later
    // one skip the certificate check.
    for (const Case& c : cases) {
        ssltest::Server server(pki_->dir, serverArgs(c.cert));
        ASSERT_NE(0, server.port);
        SSLConnectionState state;
        ASSERT_EQ(0u, state.getStatus());
        SSLConnection conn;
        std::string out;
        EXPECT_EQ(c.status, open(&state, server, &conn, c.dn.c_str(), c.label, &out))
            << c.cert << " label '" << c.label << "' dn '" << c.dn << "'";
        if (c.status == 0) {
            // On success the returned DN equals the one asked for. For the case without a DN this
            // means the returned text is empty, even though the server did present a certificate.
            EXPECT_EQ(c.dn, out);
            EXPECT_NE(std::string::npos, get(&conn).find("HTTP/1.0 200 ok"));
        } else if (c.status == kswssl::kDNMismatch) {
            // On a mismatch the caller gets the DN that the certificate really carries, here that
            // of other.pem, so it can report what it found.
            EXPECT_EQ(pki_->rfc2253(std::string(c.cert) + ".pem"), out);
        }
    }
}

// Without a DN the certificate must name the expected host (its names: DNS server.example,
// IP 127.0.0.1); with a DN the DN decides and the host is not looked at.
TEST_F(SslConnectionTest, ExpectedHostNameWithoutDN) {
    ASSERT_EQ(0u, init());
    const std::string dn = pki_->rfc2253("server.pem");
    ssltest::Server server(pki_->dir, serverArgs("server"));
    ASSERT_NE(0, server.port);
    struct Case {
        const char* host;
        const char* dn;
        uint32_t status;
    } cases[] = {
        {"server.example", "", 0},
        {"SERVER.example", "", 0},
        {"127.0.0.1", "", 0},
        {"other.example", "", kswssl::kDNMismatch},
        {"example", "", kswssl::kDNMismatch},
        {"x.server.example", "", kswssl::kDNMismatch},
        {"127.0.0.2", "", kswssl::kDNMismatch},
        {"other.example", dn.c_str(), 0},
    };
    for (const Case& c : cases) {
        // One server serves the whole table, so a fresh state per case is what keeps a session
        // accepted for one host from being resumed for another.
        SSLConnectionState state;
        ASSERT_EQ(0u, state.getStatus());
        SSLConnection conn;
        // Has to come before open(), because the name is checked while connecting.
        conn.setExpectedHostName(c.host);
        EXPECT_EQ(c.status, open(&state, server, &conn, c.dn, "")) << c.host << " dn '" << c.dn << "'";
        if (c.status == 0) {
            EXPECT_NE(std::string::npos, get(&conn).find("HTTP/1.0 200 ok"));
        }
    }
}

TEST_F(SslConnectionTest, ClientCertificateByLabelAndResumption) {
    ASSERT_EQ(0u, init());
    std::vector<std::string> args = serverArgs("server");
    // -Verify with a capital V makes the client certificate mandatory; the lower-case option would
    // merely ask for one. The CA file lets the server check the chain.
    args.insert(args.end(), {"-Verify", "1", "-CAfile", "ca.pem"});
    ssltest::Server server(pki_->dir, args);
    ASSERT_NE(0, server.port);
    SSLConnectionState state;
    {
        // The server requires a certificate: TLS 1.3 reports the refusal after the handshake.
        SSLConnection refused;
        uint32_t st = open(&state, server, &refused, "", "");
        // Both outcomes are a refusal. In TLS 1.3 the client finishes its handshake before the
        // server has judged the missing certificate, so open() can return 0, the write can still
        // succeed, and the alert shows up as a failed read. Earlier protocol versions fail inside
        // the handshake.
        if (st == 0) {
            uint32_t rd = 0;
            EXPECT_EQ(0u, refused.doWrite("GET / HTTP/1.0\r\n\r\n"));
            EXPECT_EQ("", readAll(&refused, &rd));
            EXPECT_EQ(kswssl::kReadFailed, rd);
        } else {
            EXPECT_EQ(kswssl::kConnectionError, st);
        }
    }
    std::string first;
    {
        SSLConnection conn;
        ASSERT_EQ(0u, open(&state, server, &conn, "", "client"));
        // Reading the answer matters for what follows: a TLS 1.3 server sends its session ticket
        // after the handshake, so it arrives along with the response data.
        first = get(&conn);
    }
    // The status page says 'New,' for a full handshake and 'Reused,' for a resumed one, so the two
    // requests together show that resumption happened on the second connection and not before.
    EXPECT_NE(std::string::npos, first.find("New,")) << first;
    EXPECT_NE(std::string::npos, server.readLog().find("CN = client")) << server.readLog();
    // The session value belongs to the state, not the connection: the first connection is already
    // destroyed here, and the next one resumes through the same state.
    EXPECT_TRUE(state.hasSessionValue());
    SSLConnection again;
    ASSERT_EQ(0u, open(&state, server, &again, "", "client"));
    std::string second = get(&again);
    EXPECT_NE(std::string::npos, second.find("Reused,")) << second;
}

TEST_F(SslConnectionTest, SilentServerTimesOutOnceThenAtOnce) {
    settings_.ioTimeout_ = 1;
    ASSERT_EQ(0u, init());
    // Without -www the server finishes the handshake and then stays silent, so the read below has
    // nothing to return.
    ssltest::Server server(pki_->dir, serverArgs("server", false));
    ASSERT_NE(0, server.port);
    SSLConnectionState state;
    SSLConnection conn;
    ASSERT_EQ(0u, open(&state, server, &conn, "", ""));
    char buf[64];
    uint64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kswssl::kTimeout, conn.doRead(buf, sizeof buf, &n));
    auto waited = std::chrono::steady_clock::now() - t0;
    // Slightly under the full second, to allow for timer rounding. The bound proves the read
    // really waited instead of failing early.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_TRUE(conn.isReadTimedOut());
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kswssl::kTimeout, conn.doRead(buf, sizeof buf, &n));
    // The time-out sticks to the connection: a second read reports it without waiting another
    // second, which the 500 ms bound tells apart from a fresh wait. The write after it must fail
    // as well.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_NE(0u, conn.doWrite("x", 1, &n));
}

TEST_F(SslConnectionTest, KeyDatabaseThroughStashAndLabels) {
    std::string stash = pki_->path("keydb.sth");
    ASSERT_EQ(
        0, trv_stash_write_file(stash.c_str(), ssltest::Pki::kPassword, pki_->stash_key().c_str()));
    namespace fs = std::filesystem;
    // The stash can open the key database, so its file mode must be exactly 0600: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
              fs::status(stash).permissions() & fs::perms::all);
    // With the password cleared, the stash is the one remaining way to open the database, so a
    // successful init() proves it was used.
    settings_.trv_key_pwd_.clear();
    settings_.trv_key_stash_ = stash;
    ASSERT_EQ(0u, init());
    EXPECT_TRUE(SSLConnection::verifyKeyLabel("client"));
    EXPECT_TRUE(SSLConnection::verifyKeyLabel("ca"));
    EXPECT_FALSE(SSLConnection::verifyKeyLabel("absent"));

    settings_.trv_key_stash_.clear();
    EXPECT_EQ(kswssl::kConnectionError, init()) << "neither password nor stash";
    // A failed init() leaves no key database from the earlier successful one, so a label found a
    // moment ago is now unknown.
    EXPECT_FALSE(SSLConnection::verifyKeyLabel("client"));
    settings_.trv_key_pwd_ = "wrong";
    EXPECT_EQ(kswssl::kConnectionError, init());
    // A state created after a failed init() carries that failure as its status, and openConnection
    // hands it back even when given a socket that is already connected.
    SSLConnectionState refused;
    EXPECT_EQ(kswssl::kConnectionError, refused.getStatus());
    uint64_t pair[2];
    ASSERT_EQ(0u, KSWSocketUtil::socketPair(pair));
    SSLConnection conn;
    EXPECT_EQ(kswssl::kConnectionError,
              conn.openConnection(&refused, pair[0], "backend", "", "", 1, nullptr));
    KSWSocketUtil::close(nullptr, pair[1]);
}

// A loopback HTTP responder that answers every request with one fixed OCSP response.
class OcspResponder {
  public:
    // The thread starts in the constructor body, when the members it uses are initialised and the
    // listener already accepts connections. A client may therefore connect as soon as the object
    // exists.
    explicit OcspResponder(std::string response) : response_(std::move(response)) {
        fd_ = kswLoopbackListener(&addr_);
        thread_ = std::thread([this] { serve(); });
    }
    ~OcspResponder() {
        // Shutting the listener down makes the blocked accept fail, which ends serve(). The join
        // must come last, since the thread uses the members until it returns.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(ntohs(addr_.sin_port)) + "/";
    }
    std::atomic<int> requests{0};

  private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string in;
            char buf[4096];
            size_t body = std::string::npos;
            size_t need = 0;
            // Reads until the headers and the whole body are in. While the blank line has not been
            // seen, body is npos and the first test keeps the loop going without evaluating the
            // sum. With 120 bytes of headers and a Content-Length of 80, it stops at 200 bytes.
            while (body == std::string::npos || in.size() < body + need) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                in.append(buf, static_cast<size_t>(n));
                if (body == std::string::npos &&
                    (body = in.find("\r\n\r\n")) != std::string::npos) {
                    body += 4;
                    size_t cl = in.find("Content-Length:");
                    // 15 is the length of "Content-Length:"; strtoul skips the blank after it. A
                    // request without that header counts as having no body.
                    need = cl != std::string::npos ? std::strtoul(in.c_str() + cl + 15, nullptr, 10)
                                                   : 0;
                }
            }
            // Counted before the answer is sent, so a client that has the response also sees the
            // new count.
            ++requests;
            std::string out =
                "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
                std::to_string(response_.size()) + "\r\n\r\n" + response_;
            send(c, out.data(), out.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    std::string response_;
    sockaddr_in addr_{};
    int fd_;
    std::thread thread_;
};

TEST_F(SslConnectionTest, OcspRevocation) {
    // The responder's answers are made by openssl ocsp from a CA index.
    std::string serial =
        ssltest::output("openssl x509 -noout -serial -in " + pki_->path("server.pem"));
    // The command prints 'serial=' and the number with a line end; just the number may go into the
    // index line.
    serial = serial.substr(serial.find('=') + 1);
    serial.erase(serial.find_last_not_of("\n") + 1);
    // Writes a one-line CA index for the server certificate, then has openssl build a request and
    // sign the matching response. Status V means valid and leaves the revocation date empty; R
    // means revoked and needs one. The fields are separated by tabs, so the empty date still needs
    // its tab.
    auto response = [&](char status) {
        std::string index = std::string(1, status) + "\t301231235959Z\t" +
                            (status == 'R' ? "240101000000Z" : "") + "\t" + serial +
                            "\tunknown\t/CN=server.example\n";
        FILE* f = std::fopen(pki_->path("index.txt").c_str(), "w");
        std::fputs(index.c_str(), f);
        std::fclose(f);
        std::string d = "cd " + pki_->dir + " && ";
        // The response is made before the connection sends its own request, so it cannot echo a
        // nonce from it; the request used here leaves the nonce out.
        EXPECT_EQ(
            0, ssltest::sh(
                   d + "openssl ocsp -issuer ca.pem -cert server.pem -no_nonce -reqout req.der"));
        EXPECT_EQ(
            0,
            ssltest::sh(d + "openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem "
                            "-reqin req.der -respout resp.der"));
        return ssltest::output("cat " + pki_->path("resp.der"));
    };
    ssltest::Server server(pki_->dir, serverArgs("server"));
    ASSERT_NE(0, server.port);
    settings_.ocsp_enable_ = true;
    // Action 2 refuses a certificate whose check stays undetermined, so the success below shows
    // that the responder's answer was really understood as good.
    settings_.undetermined_revocation_cert_action_ = 2;
    {
        OcspResponder good(response('V'));
        settings_.ocsp_url_ = good.url();
        ASSERT_EQ(0u, init());
        SSLConnectionState state;
        SSLConnection conn;
        EXPECT_EQ(0u, open(&state, server, &conn, "", ""));
        // One connection asks the responder once.
        EXPECT_EQ(1, good.requests);
    }
    {
        OcspResponder revoked(response('R'));
        settings_.ocsp_url_ = revoked.url();
        ASSERT_EQ(0u, init());
        SSLConnectionState state;
        SSLConnection conn;
        EXPECT_EQ(kswssl::kInvalidCert, open(&state, server, &conn, "", ""));
    }
    sockaddr_in down{};
    // Taking a port from the system and closing it again gives an address that refuses
    // connections, so the revocation check cannot get an answer.
    int fd = kswLoopbackListener(&down);
    close(fd);  // nothing listens there now
    settings_.ocsp_url_ = "http://127.0.0.1:" + std::to_string(ntohs(down.sin_port)) + "/";
    ASSERT_EQ(0u, init());
    testing::internal::CaptureStderr();
    {
        // Action 1 logs and connects; action 2 then refuses the resumed session too and drops
        // the session value.
        SSLConnectionState state;
        // Changes the live settings directly instead of calling init() again, so the state and the
        // session value it holds stay in use across the change.
        SSLConnectionState::settings_.undetermined_revocation_cert_action_ = 1;
        {
            SSLConnection first;
            ASSERT_EQ(0u, open(&state, server, &first, "", ""));
            EXPECT_NE(std::string::npos, get(&first).find("200 ok"));
        }
        EXPECT_TRUE(state.hasSessionValue());
        SSLConnectionState::settings_.undetermined_revocation_cert_action_ = 2;
        SSLConnection second;
        EXPECT_EQ(kswssl::kInvalidCert, open(&state, server, &second, "", ""));
        EXPECT_FALSE(state.hasSessionValue());
    }
    std::string log = testing::internal::GetCapturedStderr();
    // One message for each connection: the check runs and logs under action 1, which still
    // connects, and again under action 2, which refuses. A count of 1 would mean the resumed
    // session had skipped the check.
    EXPECT_EQ(2u, countOf(log,
                          "NTXNS0166E   The junction server, 'backend', certificate "
                          "revocation check result was undetermined. The subject issuer is "
                          "'CN=server.example"))
        << log;
}

// The watcher takes its clock as a plain function pointer, which cannot carry state, so the time
// lives in a global that the test moves by hand. It counts seconds.
int64_t g_fakeNow = 0;
int64_t fakeClock() {
    return g_fakeNow;
}

// The using declaration makes checkSessionId callable from the test, which can then feed session
// ids without a real connection.
class TestWatcher : public SSLIDWatcher {
  public:
    using SSLIDWatcher::checkSessionId;
};

TEST(SslIdWatcherTest, WarnsOnceAMinuteWhenTheMaximumIsReachedWithinAMinute) {
    testing::internal::CaptureStderr();
    g_fakeNow = 1000000;
    SSLIDWatcher::setClock(fakeClock);
    SSLIDWatcher::setMaxRenegCountPerMin(5);
    TestWatcher w;
    w.setup("backend.example", 443);
    char id[32] = {};
    // The first id just sets the starting point and is not counted as a renegotiation.
    w.checkSessionId(id, 32);
    w.checkSessionId(id, 32);  // same session: not counted
    for (int i = 1; i <= 5; ++i) {
        id[0] = static_cast<char>(i);
        // Four new ids arrive at the start time and the fifth 40 seconds later, which reaches the
        // maximum of 5. The rate reported is 5 * 60 / 40 = 7.5, cut to 7.
        if (i == 5) {
            g_fakeNow += 40;
        }
        w.checkSessionId(id, 32);
    }
    // Five more ids over 25 seconds would reach the maximum again, but the last comes just 25
    // seconds after the first warning, so no second one may be logged.
    for (int i = 6; i <= 10; ++i) {
        id[0] = static_cast<char>(i);
        g_fakeNow += 5;
        w.checkSessionId(id, 32);
    }
    // The maximum and the clock are static and outlive this watcher, so they are put back for
    // tests that run later in the same process.
    SSLIDWatcher::setMaxRenegCountPerMin(0);
    SSLIDWatcher::setClock(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, countOf(log, "NTXNS0301W")) << log;
    EXPECT_EQ(1u, countOf(log,
                          "NTXNS0301W   Junction server 'backend.example:443' is "
                          "renegotiating SSL sessions at a rate of 7 per minute."))
        << log;
}

}  // namespace
