#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_tcp.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/httplog_format.h"
#include "reverseproxy/daemon/ras/request_user.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::slurp;

// One request on a connection from 10.0.0.9 to an interface with web port 8080.
class RequestLogTest : public ::testing::Test {
  protected:
    RequestLogTest()
        : peer_(make_peer()),
          interface_("default", reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_, 0, 0,
                     8080, h_type_http, nullptr),
          connector_(interface_.getListener(), -1, reinterpret_cast<const sockaddr*>(&peer_),
                     sizeof peer_) {
        memset(&context_, 0, sizeof context_);
        context_.connector = &connector_;
        timeval now{};
        gettimeofday(&now, nullptr);
        context_.request_start = timeinfo{now.tv_sec, static_cast<int32_t>(now.tv_usec), 0};
        saved_ = vx_cfg;
    }
    ~RequestLogTest() override { vx_cfg = saved_; }
    static sockaddr_in make_peer() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40000);
        inet_pton(AF_INET, "10.0.0.9", &a.sin_addr);
        return a;
    }
    void request(const char* method, const char* uri) {
        request_.setMethod(method);
        request_.setHTTPVersion("HTTP/1.1");
        ASSERT_EQ(request_.getUrl().set(uri), 0u);
        request_.getHeaders().put("Host", "www.example.com");
        response_.setStatusCode(200);
    }
    std::string line(const char* format) {
        std::string out;
        httplog_format_line(format, &context_, &request_, &response_, &out);
        return out;
    }
    sockaddr_in peer_;
    VxTcpInterface interface_;
    VxTcpConnector connector_;
    h_s_t context_;
    HTTPRequest request_;
    HTTPResponse response_;
    vx_config_settings saved_;
};

TEST(RequestLogFormatTest, CheckFindsFaults) {
    struct Case {
        const char* format;
        unsigned fault;
    };
    const Case cases[] = {
        {"%h %l %u [%t] \"%r\" %s %b", 0},
        {"%{Referer}i %{%d/%m}t %{name}C", 0},
        {"\\%k", 0},          // escaped: text
        {"100%", 0},          // a final "%" writes nothing
        {"%%k", 0x389D520B},  // the directive begins again at the second "%"
        {"%k", 0x389D520B},
        {"%{}i", 0x389D520C},
        {"%{x}q", 0x389D520C},
        {"%{x", 0x389D520C},
        {"\\\\%{x", 0x389D520C},  // two backslashes: "%{" is a real directive
        {"\\\\\\%{x", 0},         // three: the "%" is escaped text
    };
    for (const Case& c : cases) {
        char directive[3];
        EXPECT_EQ(httplog_format_fault(c.format, directive), c.fault) << c.format;
    }
    char directive[3];
    httplog_format_fault("ok %Y", directive);
    EXPECT_STREQ(directive, "%Y");
    EXPECT_EXIT(httplog_check_format("%h %k"), ::testing::ExitedWithCode(1),
                "NTXCF0523E.*invalid directive: %k");
    EXPECT_EXIT(httplog_check_format("%{}i"), ::testing::ExitedWithCode(1), "NTXCF0524E");
}

TEST_F(RequestLogTest, Directives) {
    request("GET", "/docs/a%20b.html?x=1&y=%41");
    request_.getHeaders().put("Referer", "http://ref.example/");
    request_.getHeaders().put("User-Agent", "curl/7.88");
    addCookieToSet(request_.getCookies(), "sid=abc; other=", 15);
    response_.getHeaders().put("Content-Type", "text/html");
    vx_cfg.logging_gmt_time = 1;
    struct Case {
        const char* format;
        const char* expected;
    };
    const std::string long_name(40, 'R');
    const std::string long_param = "%{" + long_name + "}i";
    const Case cases[] = {
        {"%h %l %u %s %b %B", "10.0.0.9 - - 200 - 0"},
        {"%a %p %m %H %v", "10.0.0.9 8080 GET HTTP/1.1 www.example.com"},
        {"%r", "GET /docs/a b.html?x=1&y=A HTTP/1.1"},
        {"%R", "GET HTTP://www.example.com/docs/a b.html?x=1&y=A HTTP/1.1"},
        {"%U|%q|%Q|%z|%Z", "/docs/a b.html?x=1&y=A|?x=1&y=A|?x=1&y=%41|/docs/a b.html|/docs/a%20b.html"},
        {"%{Referer}i %{user-agent}i %{Missing}i", "http://ref.example/ curl/7.88 -"},
        {long_param.c_str(), "-"},
        {"%{sid}e %{other}e %{content-type}o %{sid}E", "abc - text/html -"},
        {"\\\\ \\%h \\n\\q", "\\ %h \n\\q"},
        {"%%h ab%", "h ab"},
        {"%j %d %T", "- 0 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line(c.format), std::string(c.expected) + "\r\n") << c.format;
    }
    context_.response_bytes = 512;
    EXPECT_EQ(line("%b %B"), "512 512\r\n");
    // Sizes of every length of digits, below and above a million.
    for (uint32_t bytes : {1u, 9u, 10u, 99u, 100u, 909u, 1000u, 10203u, 99999u, 100000u, 999999u,
                           1000000u, 4294967295u}) {
        context_.response_bytes = bytes;
        const std::string text = std::to_string(bytes);
        EXPECT_EQ(line("%b %B"), text + " " + text + "\r\n");
    }
    // Times: UTC ends in +0000; a zone 300 minutes west ends in -0500.
    std::string t = line("%t");
    EXPECT_EQ(t.substr(t.size() - 8), " +0000\r\n");
    vx_cfg.logging_gmt_time = 0;
    context_.request_start.tzone = 300;
    t = line("%{%H}t");
    EXPECT_EQ(t.substr(t.size() - 8), " -0500\r\n");
    // Elapsed microseconds: in range, then "out of range" from 100 seconds on.
    EXPECT_EQ(line("%F").size(), 9u + 2);
    context_.request_start.time -= 100;
    EXPECT_EQ(line("%F"), "out of range\r\n");
    EXPECT_EQ(line("%T").substr(0, 3), "101");
}

// The thread keeps the text of its last second: one second written in the standard form, in
// forms of the line's own (one of them the standard form's text) and in the standard form
// again, each line in its own form.
TEST_F(RequestLogTest, TimeFormsOfOneSecond) {
    vx_cfg.logging_gmt_time = 1;
    context_.request_start.time = 86400 * 365;  // 1971-01-01 00:00:00 UTC
    const std::pair<const char*, const char*> cases[] = {
        {"%t", "01/Jan/1971:00:00:00 +0000\r\n"},
        {"%{%Y}t", "1971 +0000\r\n"},
        {"%t", "01/Jan/1971:00:00:00 +0000\r\n"},
        {"%{%d/%b/%Y:%H:%M:%S}t", "01/Jan/1971:00:00:00 +0000\r\n"},
        {"%{%Y}t", "1971 +0000\r\n"},
        {"%{%m}t", "01 +0000\r\n"},
        {"%t", "01/Jan/1971:00:00:00 +0000\r\n"},
    };
    for (const auto& [format, expected] : cases) {
        EXPECT_EQ(line(format), expected) << format;
    }
}

// The user name a junction noted for the request is written only for that request: the same
// context, credential handle and start; any other request asks its credential (none here: "-").
TEST_F(RequestLogTest, UserNotedByTheJunctionOnlyForItsRequest) {
    request("GET", "/app/x");
    struct Case {
        const char* name;
        const char* user;          // noted (null: no user)
        azn_creds_h_t notedCreds;  // the credential when noted
        int32_t usecShift;         // the request start moved after the note
        bool otherContext;         // noted for another context
        const char* expected;
    };
    const Case cases[] = {
        {"same request", "alice", 7001, 0, false, "alice"},
        {"escaped like any value", "a\nb", 7001, 0, false, "a\\x0ab"},
        {"no user", nullptr, 7001, 0, false, "-"},
        {"credential replaced since", "alice", 7002, 0, false, "-"},
        {"a later request", "alice", 7001, 1, false, "-"},
        {"another connection", "alice", 7001, 0, true, "-"},
    };
    const timeinfo start = context_.request_start;
    for (const Case& c : cases) {
        h_s_t other;
        memset(&other, 0, sizeof other);
        h_s_t* noted = c.otherContext ? &other : &context_;
        noted->request_start = start;
        noted->client_ident.creds = c.notedCreds;
        request_user_put(noted, c.user);
        context_.client_ident.creds = 7001;
        context_.request_start = start;
        context_.request_start.usec += c.usecShift;
        EXPECT_EQ(line("%u"), std::string(c.expected) + "\r\n") << c.name;
    }
    context_.client_ident.creds = AZN_C_INVALID_HANDLE;
    context_.request_start = start;
    request_user_put(&context_, "alice");
    EXPECT_EQ(line("%u"), "-\r\n") << "no credential";
}

TEST_F(RequestLogTest, LoggedValuesCannotAddLines) {
    // A request path never decodes to a control character (the URL is refused), so the path
    // gets its CR LF from a prefix, as a junction's would be prepended.
    request("GET", "injected");
    request_.getUrl().prependPath("/a%0D%0A", "/a\r\n");
    request_.getHeaders().put("Referer", "x\ty");
    EXPECT_EQ(line("%r|%U|%z|%{Referer}i"),
              "GET /a\\x0d\\x0a/injected HTTP/1.1|/a\\x0d\\x0a/injected|/a\\x0d\\x0a/injected|"
              "x\\x09y\r\n");
}

TEST_F(RequestLogTest, RequestLineWordsAreLoggedAsTheirCStrings) {
    // A word holding a NUL is logged up to it; control bytes before it are escaped.
    request("GET", "/a");
    struct Case {
        std::string method;
        std::string version;
        const char* logged;
    };
    const Case cases[] = {
        {"GET", "HTTP/1.1", "GET /a HTTP/1.1"},
        {std::string("GE\0T", 4), "HTTP/1.1", "GE /a HTTP/1.1"},
        {"GET", std::string("HTTP/1.1\0junk", 13), "GET /a HTTP/1.1"},
        {"GET", std::string("HTTP\0/1.1-longer", 17), "GET /a HTTP"},
        {std::string("G\tE\0T", 5), "HTTP/1.1", "G\\x09E /a HTTP/1.1"},
        {"GET", std::string("HTTP/1.1\r\0abcdefgh", 18), "GET /a HTTP/1.1\\x0d"},
        {std::string("\0GET", 4), "HTTP/1.1", "-"},
    };
    for (const Case& c : cases) {
        request_.setMethod(c.method.data(), c.method.size());
        request_.setHTTPVersion(c.version.data(), c.version.size());
        EXPECT_EQ(line("%r"), std::string(c.logged) + "\r\n") << c.logged;
    }
}

TEST_F(RequestLogTest, ControlBytesAreEscapedWhereverTheyStand) {
    // Values are checked eight bytes at a time and their last eight read again: control
    // bytes in the first word, at a word's edge, in the overlapped end, and none at all.
    request("GET", "/");
    struct Case {
        std::string value;
        const char* logged;
    };
    const Case cases[] = {
        {"abcdefg", "abcdefg"},
        {"abcdefgh", "abcdefgh"},
        {"abcdefghi", "abcdefghi"},
        {"abcdefghijklmnopq", "abcdefghijklmnopq"},
        {std::string("\x01") + "bcdefgh", "\\x01bcdefgh"},
        {"abcdefg\x7f", "abcdefg\\x7f"},
        {"abcdefgh\x1f", "abcdefgh\\x1f"},
        {"abcdefghij\x02", "abcdefghij\\x02"},
        {std::string("abcdefghijklmno\x03") + "p", "abcdefghijklmno\\x03p"},
        {std::string("a\x04") + "b", "a\\x04b"},
        {"\x05\x06", "\\x05\\x06"},
        {"abcd", "abcd"},
        {"abcde", "abcde"},
        {std::string("ab\x07") + "d", "ab\\x07d"},
        {std::string("abcd\x08") + "f", "abcd\\x08f"},
        {std::string("abc\x0b") + "efg", "abc\\x0befg"},
        {"abcdef\x7f", "abcdef\\x7f"},
    };
    for (const Case& c : cases) {
        request_.getHeaders().remove("X-Test");
        request_.getHeaders().put("X-Test", c.value.c_str());
        std::string expected = std::string(c.logged) + "]\r\n";
        expected.insert(0, 1, '[');
        EXPECT_EQ(line("[%{X-Test}i]"), expected) << c.logged;
    }
    // A line longer than any before on the thread grows as it is written.
    const std::string big(5000, 'v');
    request_.getHeaders().remove("X-Test");
    request_.getHeaders().put("X-Test", big.c_str());
    EXPECT_EQ(line("%{X-Test}i %{X-Test}i"), big + " " + big + "\r\n");
}

TEST_F(RequestLogTest, NoUrlMeansDashOrNothing) {
    std::string out;
    httplog_format_line("%z|%Z|%r|%U|%h", &context_, nullptr, nullptr, &out);
    EXPECT_EQ(out, "||-|-|10.0.0.9\r\n");
    httplog_format_line("%h %s", nullptr, nullptr, nullptr, &out);
    EXPECT_EQ(out, "- 0\r\n");
}

TEST_F(RequestLogTest, LogsWriteTheirFiles) {
    char tmpl[] = "/tmp/httplogXXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string requests = dir + "/request.log";
    std::string referers = dir + "/referer.log";
    std::string agents = dir + "/agent.log";
    vx_cfg.logging_requests = 1;
    vx_cfg.logging_referers = 1;
    vx_cfg.logging_agents = 1;
    vx_cfg.logging_requests_file = const_cast<char*>(requests.c_str());
    vx_cfg.logging_referers_file = const_cast<char*>(referers.c_str());
    vx_cfg.logging_agents_file = const_cast<char*>(agents.c_str());
    vx_cfg.logging_flush_time = 1;
    vx_cfg.logging_max_size = 2000000;
    vx_cfg.logging_request_log_format = const_cast<char*>("%h \"%r\" %s");
    httplog_init();
    EXPECT_EQ(httplog_state & 0xE, 0xEu);
    request("GET", "/page");
    request_.getHeaders().put("Referer", "http://ref.example/");
    httplog_log_request(&context_, &request_, &response_, 1, 0, false);
    // A long referer line goes out with a line feed only.
    std::string long_referer = "http://ref.example/" + std::string(300, 'r');
    request_.getHeaders().put("Referer", long_referer.c_str());
    httplog_log_request(&context_, &request_, &response_, 1, 0, false);
    // A request without a user writes no line.
    httplog_log_request(&context_, &request_, &response_, 1, 0, true);
    log_cleanup();
    EXPECT_EQ(slurp(requests),
              "10.0.0.9 \"GET /page HTTP/1.1\" 200\r\n10.0.0.9 \"GET /page HTTP/1.1\" 200\r\n");
    EXPECT_EQ(slurp(referers),
              "http://ref.example/ -> /page\r\n" + long_referer + " -> /page\n");
    EXPECT_EQ(slurp(agents), "\r\n\r\n");
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
