// The HTTP transport against a loopback server that answers with canned bytes: framing,
// interim answers, kept-alive reuse, limits and an abort from another thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace {

// Serves each accepted connection: reads one request head and body, then writes the canned
// answers in turn (one per request), closing after the last.
class CannedServer {
  public:
    // The socket is open and port_ is filled in before the thread starts, so run() finds both set
    // and url() is valid as soon as the constructor returns.
    explicit CannedServer(std::vector<std::string> answers, bool closeAfterEach = false)
        : answers_(std::move(answers)), closeAfterEach_(closeAfterEach) {
        fd_ = vrwtest::loopback_socket(&port_, 8);
        thread_ = std::thread([this] { run(); });
    }
    // Shutting the listening socket down ends an accept() that run() is blocked in, so the join
    // can finish. A read on an accepted connection ends when the client closes its side, which is
    // why the tests declare the server before the VRWSOAPConnection: the client is destroyed
    // first.
    ~CannedServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    VRWSOAPUrl url() const {
        VRWSOAPUrl u;
        vrwsoap_parse_url("http://127.0.0.1:" + std::to_string(port_) + "/svc", &u);
        return u;
    }
    int connections() const { return connections_; }
    std::string lastRequest() const { return last_; }

  private:
    void run() {
        size_t next = 0;
        // next runs on across connections: the outer loop takes a connection, the inner one serves
        // requests on it, and a second connection goes on with the next unused answer.
        while (next < answers_.size()) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            // Counted before anything is read, so a client that holds an answer finds its own
            // connection in the count.
            connections_++;
            while (next < answers_.size()) {
                std::string req;
                char buf[4096];
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) {
                        break;
                    }
                    req.append(buf, static_cast<size_t>(n));
                }
                // Nothing read means the client closed without another request; the outer loop
                // then accepts again without using up an answer.
                if (req.empty()) {
                    break;
                }
                size_t cl = req.find("Content-Length: ");
                // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
                // For the body "<x/>" want is 4, counted from the byte after the blank line.
                size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                while (req.size() - (req.find("\r\n\r\n") + 4) < want) {
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) {
                        break;
                    }
                    req.append(buf, static_cast<size_t>(n));
                }
                // Stored before the answer goes out, so the request kept at the end is the one
                // that the last answer replied to.
                last_ = req;
                const std::string& a = answers_[next++];
                if (write(c, a.data(), a.size()) < 0) {
                    break;
                }
                // The canned answer says nothing about closing, so the client keeps its socket and
                // learns of the close on its next exchange.
                if (closeAfterEach_) {
                    break;
                }
            }
            close(c);
        }
    }
    std::vector<std::string> answers_;
    bool closeAfterEach_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::string last_;
    std::thread thread_;
};

struct Result {
    bool ok;
    VRWSOAPHttpResponse response;
    std::string error;
    bool received;
};

// Result is zeroed first, so received and the response have known values even when nothing
// arrives. The fixed body is four bytes long.
Result post(VRWSOAPConnection& c, const VRWSOAPUrl& url, int timeout = 5) {
    Result r{};
    r.ok = c.post(url, {{"SOAPAction", "\"op\""}}, "<x/>", timeout, &r.response, &r.error,
                  &r.received);
    return r;
}

// The good cases cover each way a body can end: "3" and "2;x=y" chunks join to "abcde" with the
// trailer dropped, and the HTTP/1.0 answer ends with the connection. Among the refused ones,
// "abcX" has no CRLF after its three bytes, 99999999999 has few enough digits to parse but exceeds
// kMaxBodyBytes, and the 40000-byte header exceeds 32768.
TEST(VrwsoapHttp, FramesAnswersOfEveryKind) {
    struct Case {
        std::string answer;
        bool ok;
        int status;
        std::string body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, "hello"},
        {"HTTP/1.1 500 Err\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
         "T: 1\r\n\r\n",
         true, 500, "abcde"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200,
         "ok"},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", true, 200, "until close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, 0,
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false, 0,
         ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false, 0,
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, 0, ""},
        {"SMTP ready\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a') + "\r\n\r\n", false, 0, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, 0, ""},
    };
    for (const Case& c : cases) {
        // A new server and connection for each case keep a broken answer from affecting the next
        // one. The server closes after its single answer, which ends the "until close" body and
        // cuts "short" off at 5 of 10 bytes.
        CannedServer server({c.answer});
        VRWSOAPConnection conn;
        Result r = post(conn, server.url());
        EXPECT_EQ(c.ok, r.ok) << c.answer.substr(0, 60) << " " << r.error;
        if (c.ok) {
            EXPECT_EQ(c.status, r.response.status);
            EXPECT_EQ(c.body, r.response.body);
        } else {
            // Answer bytes came back before the refusal, so post() must report them and must not
            // send the request again.
            EXPECT_TRUE(r.received);
        }
    }
}

TEST(VrwsoapHttp, KeepsTheConnectionAndSendsTheRequestWhole) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
                         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"});
    VRWSOAPConnection conn;
    EXPECT_EQ("a", post(conn, server.url()).response.body);
    EXPECT_EQ("b", post(conn, server.url()).response.body);
    // One connection for two answers shows that the first answer was consumed exactly and its
    // socket reused.
    EXPECT_EQ(1, server.connections());
    std::string req = server.lastRequest();
    EXPECT_EQ(0u, req.find("POST /svc HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, req.find("SOAPAction: \"op\"\r\n"));
    EXPECT_NE(std::string::npos, req.find("Content-Length: 4\r\n"));
    EXPECT_EQ("<x/>", req.substr(req.size() - 4));
}

TEST(VrwsoapHttp, ClosedKeptAliveConnectionIsReplacedOnce) {
    CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
                         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"},
                        /*closeAfterEach=*/true);
    VRWSOAPConnection conn;
    EXPECT_EQ("a", post(conn, server.url()).response.body);
    // The server has closed the first socket by its own choice, so this post fails without an
    // answer byte and is repeated on a second connection, where the server goes on with "b".
    Result r = post(conn, server.url());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ("b", r.response.body);
    EXPECT_EQ(2, server.connections());
}

TEST(VrwsoapHttp, NoServerAndAbortAreTransportFailures) {
    VRWSOAPConnection conn;
    VRWSOAPUrl nowhere;
    vrwsoap_parse_url("http://127.0.0.1:1/x", &nowhere);
    Result r = post(conn, nowhere);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.received);

    // A server that never answers: an abort from another thread ends the wait.
    int port = 0;
    // The socket listens but nobody accepts: the kernel completes the connection from the backlog,
    // so the client gets as far as waiting for an answer.
    int fd = vrwtest::loopback_socket(&port, 4);
    ASSERT_GE(fd, 0);
    VRWSOAPUrl silent;
    vrwsoap_parse_url("http://127.0.0.1:" + std::to_string(port) + "/", &silent);
    std::thread aborter([&] {
        // The pause lets post() reach its read. An abort that came earlier would end the exchange
        // too, since the flag stays set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        conn.abort();
    });
    // Time-out 0 sets no limit, so the abort is what has to end this wait.
    r = post(conn, silent, 0);
    aborter.join();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.received);
    close(fd);
}

}  // namespace
