// Exchanges with a real ICAP server: Debian's c-icap with its echo service, started here as an
// unprivileged process on a free loopback port with its own configuration and logs. The echo
// service sends every message back as it came (plus a Via header), so a message that leaves
// the client unchanged shows that the request's framing and the parse of the answer agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "tests/fixtures/process_util.h"

namespace {

// Probed with X_OK before a server is started, and also the program that gets spawned, so a
// machine without it skips the tests instead of failing them.
constexpr char kCIcap[] = "/usr/bin/c-icap";

// Owns one server process and its scratch directory. The constructor cannot report failure, so
// each way it can go wrong leaves pid_ at -1 and callers must check ready() before using the port
// or the URL.
class CIcap {
  public:
    CIcap() {
        char tmpl[] = "/tmp/icap-peer-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return;
        }
        dir_ = tmpl;
        // The server runs as nobody when the test runs as root: the directory is its own too.
        chmod(dir_.c_str(), 0777);
        port_ = kstest::free_port();
        // One process with 16 threads is enough for the eight simultaneous clients of the
        // concurrency test. The temporary ofstream is destroyed at the end of this statement,
        // which flushes and closes the file before the server is spawned to read it.
        std::ofstream(dir_ + "/c-icap.conf")
            << "PidFile " << dir_ << "/c-icap.pid\nCommandsSocket " << dir_ << "/c-icap.ctl\n"
            << "Timeout 30\nStartServers 1\nMaxServers 1\nMinSpareThreads 4\n"
            << "MaxSpareThreads 8\nThreadsPerChild 16\nPort 127.0.0.1:" << port_ << "\n"
            << "TmpDir " << dir_ << "\nMaxMemObject 131072\nDebugLevel 1\n"
            << "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
            << "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
            << "TemplateDir /usr/share/c_icap/templates/\n"
            << "ServerLog " << dir_ << "/server.log\nAccessLog " << dir_ << "/access.log\n"
            << "Service echo srv_echo.so\n";
        std::vector<std::string> args;
        // setpriv replaces itself with the command it is given, so the pid from spawn is the
        // server's own in both cases. For the same reason the server gets -N, which keeps it in
        // the foreground rather than detaching under another pid.
        if (geteuid() == 0) {
            args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        }
        args.insert(args.end(), {kCIcap, "-N", "-f", dir_ + "/c-icap.conf"});
        pid_ = kstest::spawn(args, dir_ + "/out.log");
        // Waiting for the port keeps the first test from racing the server's start.
        if (pid_ > 0 && !kstest::wait_listening(&pid_, port_)) {
            pid_ = -1;
        }
    }
    ~CIcap() {
        stop();
        kstest::remove_dir(dir_);
    }
    void stop() {
        if (pid_ > 0) {
            kstest::stop_process(&pid_);
        }
    }
    bool ready() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string url(const char* service = "echo") const {
        return "icap://127.0.0.1:" + std::to_string(port_) + "/" + service;
    }
    // Whether the access log has a line with the text; c-icap writes the line of an exchange
    // after its answer, so this waits for it a while.
    bool logged(const char* text) const {
        // 100 tries, 50 ms apart, give the line about five seconds to appear. A line that is
        // already there returns without a sleep.
        for (int i = 0; i < 100; ++i) {
            if (kstest::slurp(dir_ + "/access.log").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string serverLog() const { return kstest::slurp(dir_ + "/server.log"); }

  private:
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

CIcap* g_icap = nullptr;

// One server serves the whole suite, while the two clients are built and initialised afresh for
// each test. A null g_icap means that c-icap is not installed, and SetUp then skips.
class ICAPPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (access(kCIcap, X_OK) == 0) {
            g_icap = new CIcap();
        }
    }
    static void TearDownTestSuite() {
        delete g_icap;
        g_icap = nullptr;
    }
    void SetUp() override {
        if (g_icap == nullptr) {
            GTEST_SKIP() << "c-icap is not installed (scripts/install-deps)";
        }
        ASSERT_TRUE(g_icap->ready()) << g_icap->serverLog();
        // init resolves the address but opens no connection, so success here says nothing about
        // whether the server answers.
        ASSERT_EQ(0u, reqmod_.init("in", g_icap->url().c_str(), ICAPServer::kReqmod, 10));
        ASSERT_EQ(0u, respmod_.init("out", g_icap->url().c_str(), ICAPServer::kRespmod, 10));
    }

    ICAPServer reqmod_;
    ICAPServer respmod_;
};

BufferedDuplexStream* input(const std::string& text, uint64_t step = ~0ULL) {
    return new BufferedDuplexStream(new ScriptStream(text, step), true);
}

// Reads until a read gives a non-zero status or no bytes. Both ends return the text gathered so
// far, so a caller that must tell a clean end from a broken one has to pass status, which holds
// the result of the last read.
std::string read_all(InByteStream& in, uint32_t* status = nullptr) {
    std::string out;
    char buffer[4096];
    for (;;) {
        uint64_t n = 0;
        uint32_t st = in.doRead(buffer, sizeof buffer, &n);
        if (status != nullptr) {
            *status = st;
        }
        if (st != 0 || n == 0) {
            return out;
        }
        out.append(buffer, n);
    }
}

// Undoes the chunk framing that a request body still carries after REQMOD: the framed text is
// played back through a new stream with chunked input switched on. Response bodies come out of the
// parser without framing and do not need this.
std::string dechunk(const std::string& framed) {
    BufferedDuplexStream in(new ScriptStream(framed), true);
    uint8_t on = 1;
    in.IOCtlInput(IOCTL_CHUNKED, &on);
    return read_all(in);
}

std::string pattern(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The i / 251 term shifts the 26-letter cycle by one every 251 bytes: offset 0 gives 'a',
        // offset 1 'h', and offset 251 'q' (1758 % 26 = 16) where the plain cycle would give 'p'.
        // The text repeats only after 251 * 26 = 6526 bytes, so losing or doubling a 4096-byte
        // block changes the result.
        s += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

TEST_F(ICAPPeerTest, ReqmodOfGetComesBackUnchanged) {
    HTTPRequest request;
    HTTPResponse response;
    HTTPParser parser(65536);
    ASSERT_EQ(0u, parser.parseRequest(
                      input("GET /app/page?q=1 HTTP/1.1\r\nHost: www\r\nConnection: keep-alive\r\n"
                            "Accept: text/html\r\nCookie: s=1\r\n\r\n"),
                      &request, 1));
    // Starts as true so that the check below proves the call clears it.
    bool responded = true;
    // The null context stands for a caller without a request context; the exchange then leaves out
    // its ARM calls.
    ASSERT_EQ(0u, reqmod_.reqmod(nullptr, &request, &response, &responded));
    EXPECT_FALSE(responded);
    EXPECT_STREQ("GET", request.getMethod().c_str());
    EXPECT_STREQ("/app/page?q=1", request.getUrl().getRawRequestURI().c_str());
    EXPECT_STREQ("text/html", request.getHeaders().get("accept"));
    EXPECT_STREQ("www", request.getHeaders().get("host"));
    EXPECT_STREQ("keep-alive", request.getHeaders().get("connection"));
    EXPECT_NE(nullptr, request.getHeaders().get("via"));
    EXPECT_EQ("", dechunk(read_all(request.getMessageBody())));
    EXPECT_TRUE(g_icap->logged("REQMOD echo 200"));
}

TEST_F(ICAPPeerTest, BodiesReachTheServerWhole) {
    // 100000 is 186a0 in hexadecimal, the size line of the middle chunk in the first case. The two
    // must change together.
    const std::string big = pattern(100000);
    struct Case {
        const char* name;
        bool reqmod;
        std::string message;  // a request (REQMOD) or a response to a GET (RESPMOD)
        uint64_t step;        // bytes per read of the message's source
        std::string body;
    } cases[] = {
        {"a chunked POST body", true,
         "POST /app/form HTTP/1.1\r\nHost: www\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nfirst\r\n186a0\r\n" + big + "\r\n4\r\nlast\r\n0\r\n\r\n",
         1000, "first" + big + "last"},
        {"a POST with a length", true,
         "POST /app/form HTTP/1.1\r\nHost: www\r\nContent-Length: 100000\r\n\r\n" + big, 4096,
         big},
        {"a response ended by the close", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n" + big, 1500,
         big},
        {"a response of 1000 bytes", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + big.substr(0, 1000), ~0ULL,
         big.substr(0, 1000)},
        {"an empty response", false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ~0ULL, ""},
    };
    // The cases share the clients but build new messages each time, because an exchange replaces
    // the message and its body stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request;
        HTTPResponse response;
        HTTPParser parser(65536);
        bool responded = false;
        if (c.reqmod) {
            ASSERT_EQ(0u, parser.parseRequest(input(c.message, c.step), &request, 1));
            ASSERT_EQ(0u, reqmod_.reqmod(nullptr, &request, &response, &responded));
            EXPECT_FALSE(responded);
            EXPECT_TRUE(request.isChunked());
            // The old length must be gone even when the message came with one, since the body is
            // now framed by the answer's chunks.
            EXPECT_EQ(nullptr, request.getHeaders().get("content-length"));
            EXPECT_EQ(c.body, dechunk(read_all(request.getMessageBody())));
        } else {
            ASSERT_EQ(0u, parser.parseRequest(input("GET /p HTTP/1.1\r\nHost: www\r\n\r\n"),
                                              &request, 1));
            ASSERT_EQ(0u, parser.parseResponse(input(c.message, c.step), &response, 1));
            ASSERT_EQ(0u, respmod_.respmod(nullptr, &request, &response, &responded));
            EXPECT_EQ(200u, response.getStatusCode());
            EXPECT_EQ(nullptr, response.getHeaders().get("content-length"));
            // Starts at a non-zero value, so the final check shows that the body ended with a good
            // status and was not merely cut at the right place.
            uint32_t st = 1;
            EXPECT_EQ(c.body, read_all(response.getMessageBody(), &st));
            EXPECT_EQ(0u, st);
        }
    }
    // Seen after the loop, these lines show that both kinds of exchange reached the echo service
    // and did not pass by it.
    EXPECT_TRUE(g_icap->logged("REQMOD echo 200"));
    EXPECT_TRUE(g_icap->logged("RESPMOD echo 200"));
}

TEST_F(ICAPPeerTest, UnknownServiceFailsTheExchange) {
    ICAPServer missing;
    // The service name is not checked by init, so the URL is accepted and the failure can only
    // come from the exchange itself.
    ASSERT_EQ(0u, missing.init("x", g_icap->url("no-such-service").c_str(),
                               ICAPServer::kRespmod, 10));
    HTTPRequest request;
    HTTPResponse response;
    HTTPParser parser(65536);
    ASSERT_EQ(0u, parser.parseRequest(input("GET /p HTTP/1.1\r\nHost: www\r\n\r\n"), &request, 1));
    ASSERT_EQ(0u, parser.parseResponse(input("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
                                       &response, 1));
    bool responded = false;
    EXPECT_NE(0u, missing.respmod(nullptr, &request, &response, &responded));
}

// Eight threads share one ICAPServer, which exercises the shared reading of its address and the
// separate connection of each exchange.
TEST_F(ICAPPeerTest, ManyExchangesAtOnceOnOneServer) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &good] {
            for (int i = 0; i < 5; ++i) {
                // Lengths run from 3000 to 3704 and no two exchanges share one (t * 100 + i with i
                // below 5), so an answer delivered to the wrong thread fails the comparison.
                const std::string body = pattern(3000 + static_cast<size_t>(t * 100 + i));
                HTTPRequest request;
                HTTPResponse response;
                HTTPParser parser(65536);
                bool responded = false;
                if (parser.parseRequest(input("GET /p HTTP/1.1\r\nHost: www\r\n\r\n"), &request,
                                        1) != 0 ||
                    parser.parseResponse(input("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                                                   body,
                                               512),
                                         &response, 1) != 0 ||
                    respmod_.respmod(nullptr, &request, &response, &responded) != 0) {
                    // A failed exchange is just not counted, which leaves that thread's total
                    // below 5 and fails the comparison after the joins.
                    continue;
                }
                if (read_all(response.getMessageBody()) == body) {
                    ++good[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::vector<int>(8, 5), good);
}

// Last: stops the server.
TEST_F(ICAPPeerTest, StoppedServerFailsWithConnectFailure) {
    g_icap->stop();
    HTTPRequest request;
    HTTPResponse response;
    HTTPParser parser(65536);
    ASSERT_EQ(0u, parser.parseRequest(input("GET /p HTTP/1.1\r\nHost: www\r\n\r\n"), &request, 1));
    // Clears the count of logged messages, so that the 1 expected below belongs to this exchange
    // alone.
    jct_logged_reset();
    bool responded = true;
    // The address was resolved in SetUp and stays valid, so the failure comes from opening the
    // connection and not from the name lookup. The returned status and the logged message are two
    // different codes.
    EXPECT_EQ(ICAP_S_CONNECT_FAILED, reqmod_.reqmod(nullptr, &request, &response, &responded));
    EXPECT_FALSE(responded);
    EXPECT_EQ(1, jct_logged_count(ICAP_S_CONNECT_MSG));
    // The request is left as it was.
    EXPECT_STREQ("/p", request.getUrl().getRawRequestURI().c_str());
}

}  // namespace
