// The writer's wire forms, the framing rules of a response as a table, the snoop dumps with
// masked credentials, and the transaction events of a parse and a write, in order.
#include "reverseproxy/daemon/http/protocol/http_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ksutil/settings.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

// Trace lines of this program go to a file of its own, set before the trace library starts.
std::string TracePath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr ? dir : "/tmp") + "/http_writer_test." +
                        std::to_string(getpid()) + ".trace";
        setenv("KS_TRACE_OUTPUT", p.c_str(), 1);
        setenv("KS_TRACE_NO_SIGHUP", "1", 1);
        unsetenv("KS_TRACE_LEVELS");
        unsetenv("KS_TRACE_SETTINGS");
        return p;
    }();
    return path;
}
const std::string g_trace_path = TracePath();

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string head_of(HTTPResponse& r) {
    BufferStream out;
    HTTPWriter w;
    EXPECT_EQ(0u, w.writeResponseHead(&r, &out));
    return std::string(out.getBuffer(), out.getLength());
}

std::string head_of(HTTPRequest& r) {
    BufferStream out;
    HTTPWriter w;
    EXPECT_EQ(0u, w.writeRequestHead(&r, &out));
    return std::string(out.getBuffer(), out.getLength());
}

HTTPRequest* parse_request(HTTPRequest* r, const std::string& text) {
    ScriptedInput in(text);
    HTTPParser p(32768);
    EXPECT_EQ(0u, p.parseRequest(&in.stream, r, 0)) << text;
    return r;
}

TEST(HTTPWriter, ResponseAndRequestHeads) {
    HTTPResponse r;
    r.setStatusCode(302);
    r.setStatusMsg("Found");
    r.getHeaders().put("location", "/x");
    r.getHeaders().put("content-length", "0");
    Cookie* c = Cookie::make();
    c->name = "SID";
    c->value = "abc";
    c->path = "/";
    r.getCookies().put(c, CookieSet::appendAlways, nullptr);
    EXPECT_EQ("HTTP/1.1 302 Found\r\ncontent-length: 0\r\nlocation: /x\r\n"
              "Set-Cookie: SID=abc; Path=/\r\n\r\n",
              head_of(r));
    vx_cfg.server_capitalize_content_length = 1;
    EXPECT_NE(std::string::npos, head_of(r).find("\r\nContent-Length: 0\r\n"));
    vx_cfg.server_capitalize_content_length = 0;

    HTTPResponse all;
    all.setStatusCode(200);
    all.getHeaders().put("www-authenticate", "Basic realm=\"a\", Negotiate");
    Cookie* full = Cookie::make();
    full->name = "n";
    full->value = "v";
    full->comment = "c";
    full->maxAge = "m";
    full->version = "1";
    full->domain = "d";
    full->path = "p";
    full->expires = "e";
    full->secure = 1;
    full->httpOnly = 1;
    all.getCookies().put(full, CookieSet::appendAlways, nullptr);
    // Header values that would split a line are left out, the rest stays.
    all.getHeaders().put("x-bad", std::string("a\r\nInjected: 1").c_str());
    Cookie* bad = Cookie::make();
    bad->name = "evil";
    bad->value = "1\r\nX: y";
    all.getCookies().put(bad, CookieSet::appendAlways, nullptr);
    EXPECT_EQ("HTTP/1.1 200 \r\nwww-authenticate: Basic realm=\"a\"\r\n"
              "www-authenticate: Negotiate\r\n"
              "Set-Cookie: n=v; Comment=c; Max-Age=m; Version=1; Domain=d; Path=p; Expires=e; "
              "Secure; HttpOnly\r\n\r\n",
              head_of(all));

    // The code is written as three digits, modulo 1000.
    for (auto [code, text] : {std::pair<uint32_t, const char*>{7, "007"}, {42, "042"},
                              {404, "404"}, {999, "999"}, {1503, "503"}}) {
        HTTPResponse coded;
        coded.setStatusCode(code);
        EXPECT_EQ(head_of(coded).substr(0, 13), std::string("HTTP/1.1 ") + text + " ") << code;
    }

    HTTPRequest q;
    parse_request(&q, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nCookie: $Version=1; a=b; $Path=/x\r\n\r\n");
    EXPECT_EQ("GET /a%20b?x=1 HTTP/1.1\r\nhost: h\r\nCookie: $Version=1; a=b; $Path=/x\r\n\r\n",
              head_of(q));
    vx_cfg.junction_leave_dollar_off_version = 1;
    EXPECT_NE(std::string::npos, head_of(q).find("Cookie: Version=1; a=b; $Path=/x\r\n"));
    vx_cfg.junction_leave_dollar_off_version = 0;
    HTTPRequest two;
    parse_request(&two, "GET / HTTP/1.1\r\nCookie: a=1; b=2; c=\r\n\r\n");
    EXPECT_NE(std::string::npos, head_of(two).find("Cookie: a=1; b=2; c=\r\n"));
}

// A stream that takes at most step bytes a call and fails once it holds room bytes.
class SteppedClient final : public OutByteStream {
  public:
    using OutByteStream::doWrite;
    SteppedClient(uint64_t step, uint64_t room) : step_(step), room_(room) {}
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        *count = 0;
        if (length != 0 && got.size() >= room_) {
            return 0x38cf0401;
        }
        uint64_t n = std::min({length, step_, room_ - got.size()});
        got.append(data, n);
        ++writes;
        *count = n;
        return 0;
    }
    std::string got;
    int writes = 0;

  private:
    uint64_t step_;
    uint64_t room_;
};

// Heads of every size reach the stream whole and in order, also when they outgrow the buffer
// the pieces are gathered in, through a stream taking a few bytes a call; a short head goes in
// one write; a stream failing part way fails the head.
// A CR, LF or NUL anywhere in a well-known header's value or in the status text leaves that
// line or text out, whatever the length (the check runs 16 bytes at a time, on two
// overlapping pieces of 8 or 4, or a byte at a time as it copies) and also for values longer
// than the head buffer; a clean value is written whole.
TEST(HTTPWriter, LineBreaksInWellKnownValuesAreLeftOutWherever) {
    for (size_t length :
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 16, 17, 23, 24, 31, 32, 33, 40, 4090, 5000}) {
        for (size_t at = 0; at <= length; ++at) {
            if (length > 40 && at != 0 && at + 1 != length && at != length) {
                continue;  // long values: the first byte, the last, none
            }
            for (char bad : {'\r', '\n', '\0'}) {
                std::string value(length, 'v');
                if (at < length) {
                    value[at] = bad;
                }
                const bool clean = at == length;
                HTTPResponse r;
                r.setStatusCode(200);
                r.setStatusMsg(value.data(), value.size());
                r.getHeaders().put(HTTP_HDR_ETAG, "e");
                r.getHeaders().put(HTTP_HDR_LOCATION, value.data(), value.size());
                r.getHeaders().put(HTTP_HDR_VARY, "x");
                std::string expected = "HTTP/1.1 200 ";
                if (clean) {
                    expected.append(value);
                }
                expected.append("\r\netag: e\r\n");
                if (clean) {
                    expected.append("location: ").append(value).append("\r\n");
                }
                expected.append("vary: x\r\n\r\n");
                ASSERT_EQ(expected, head_of(r)) << "length " << length << " at " << at;
            }
        }
    }
}

// A CR, LF or NUL anywhere in any text of a response cookie leaves that Set-Cookie line out
// and keeps the cookies around it, whatever the text's length, also for lines longer than the
// head buffer; a clean cookie, also one with a tab or another control byte, is written whole.
TEST(HTTPWriter, LineBreaksInResponseCookiesAreLeftOutWherever) {
    struct Field {
        ZUTF8String Cookie::*member;
        const char* before;  // the line up to the text
        const char* after;   // the rest of the line after it
    } fields[] = {
        {&Cookie::name, "Set-Cookie: ", "=v"},
        {&Cookie::value, "Set-Cookie: n=", ""},
        {&Cookie::comment, "Set-Cookie: n=v; Comment=", ""},
        {&Cookie::maxAge, "Set-Cookie: n=v; Max-Age=", ""},
        {&Cookie::version, "Set-Cookie: n=v; Version=", ""},
        {&Cookie::domain, "Set-Cookie: n=v; Domain=", ""},
        {&Cookie::path, "Set-Cookie: n=v; Path=", ""},
        {&Cookie::expires, "Set-Cookie: n=v; Expires=", ""},
    };
    for (const Field& f : fields) {
        for (size_t length : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 300, 5000}) {
            for (size_t at : {size_t{0}, length / 2, length - 1, length}) {
                for (char bad : {'\r', '\n', '\0', '\t', '\x0c', '\x01'}) {
                    const bool clean = at == length || (bad != '\r' && bad != '\n' && bad != '\0');
                    std::string text(length, 't');
                    if (at < length) {
                        text[at] = bad;
                    }
                    HTTPResponse r;
                    r.setStatusCode(200);
                    auto add = [&r](const char* name, const char* value) {
                        Cookie* c = Cookie::make();
                        c->name = name;
                        c->value = value;
                        r.getCookies().put(c, CookieSet::appendAlways, nullptr);
                        return c;
                    };
                    add("a", "1");
                    Cookie* c = add("n", "v");
                    (c->*f.member).assign(text.data(), text.size());
                    c->secure = 1;
                    add("z", "9")->httpOnly = 1;
                    std::string expected = "HTTP/1.1 200 \r\nSet-Cookie: a=1\r\n";
                    if (clean) {
                        expected.append(f.before).append(text).append(f.after).append(
                            "; Secure\r\n");
                    }
                    expected.append("Set-Cookie: z=9; HttpOnly\r\n\r\n");
                    ASSERT_EQ(expected, head_of(r))
                        << f.before << " length " << length << " at " << at << " byte "
                        << int{bad};
                }
            }
        }
    }
}

TEST(HTTPWriter, HeadsWholeWhateverTheirSize) {
    struct Case {
        size_t headers;      // headers of the message
        size_t valueLength;  // bytes of each value
        uint64_t step;       // bytes the stream takes a call
        uint64_t room;       // bytes after which it fails
        bool ok;
    } cases[] = {
        {3, 10, ~0ull, ~0ull, true}, {100, 100, ~0ull, ~0ull, true}, {2, 5000, ~0ull, ~0ull, true},
        {40, 300, 7, ~0ull, true},   {1, 9000, 1000, ~0ull, true},   {100, 100, ~0ull, 5000, false},
        {3, 10, ~0ull, 20, false},
    };
    for (const Case& c : cases) {
        HTTPResponse r;
        r.setStatusCode(200);
        r.setStatusMsg("OK");
        HTTPRequest q;
        q.setMethod("GET");
        q.getUrl().setRequestURI("/a/b?c=d");
        q.setHTTPVersion("HTTP/1.1");
        std::string headers;
        for (size_t i = 0; i < c.headers; ++i) {
            std::string name = "x-h" + std::to_string(i);
            std::string value(c.valueLength, static_cast<char>('a' + i % 26));
            r.getHeaders().put(name.c_str(), value.c_str());
            q.getHeaders().put(name.c_str(), value.c_str());
        }
        // Well-known headers too: their lines are laid from the slots, before the others.
        const std::string known(c.valueLength, 'k');
        for (uint32_t index : {HTTP_HDR_SERVER, HTTP_HDR_VARY}) {
            r.getHeaders().put(index, known.c_str());
            q.getHeaders().put(index, known.c_str());
        }
        // The expected heads, in the writer's order: through a stream that takes all at once.
        const std::string response = head_of(r);
        const std::string request = head_of(q);
        ASSERT_EQ("HTTP/1.1 200 OK\r\n", response.substr(0, 17));
        ASSERT_EQ("GET /a/b?c=d HTTP/1.1\r\n", request.substr(0, 23));
        std::string what = std::to_string(c.headers) + "x" + std::to_string(c.valueLength) +
                           " step " + std::to_string(c.step) + " room " + std::to_string(c.room);
        HTTPWriter w;
        SteppedClient responseOut(c.step, c.room);
        EXPECT_EQ(c.ok, w.writeResponseHead(&r, &responseOut) == 0) << what;
        SteppedClient requestOut(c.step, c.room);
        EXPECT_EQ(c.ok, w.writeRequestHead(&q, &requestOut) == 0) << what;
        if (c.ok) {
            EXPECT_EQ(response, responseOut.got) << what;
            EXPECT_EQ(request, requestOut.got) << what;
            EXPECT_NE(std::string::npos, response.find("x-h0: ")) << what;
            if (response.size() < 4096 && c.step == ~0ull) {
                EXPECT_EQ(1, responseOut.writes) << what;
                EXPECT_EQ(1, requestOut.writes) << what;
            }
        } else {
            EXPECT_EQ(response.substr(0, responseOut.got.size()), responseOut.got) << what;
        }
    }
}

TEST(HTTPWriter, ResponseConnectionAsTable) {
    struct Case {
        const char* request;  // request head
        uint32_t status;
        const char* length;   // content-length of the response, or null
        bool chunkedAllowed;
        uint8_t closeIn;
        uint8_t ie6;
        uint8_t closeOut;
        uint8_t chunkedOut;
        const char* connection;  // response's connection header, or null
        const char* te;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 200, nullptr, true, 0, 0, 0, 1, nullptr, "chunked"},
        {"GET / HTTP/1.1\r\n\r\n", 200, nullptr, false, 0, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 200, "5", true, 0, 0, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 200, "5", true, 1, 0, 1, 0, "close", nullptr},
        // The connection's last answer keeps its framing: chunked when the length is unknown.
        {"GET / HTTP/1.1\r\n\r\n", 200, nullptr, true, 1, 0, 1, 1, "close", "chunked"},
        {"GET / HTTP/1.1\r\n\r\n", 200, nullptr, false, 1, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 200, nullptr, true, 0, 0, 1, 1, "close",
         "chunked"},
        {"GET / HTTP/1.0\r\n\r\n", 200, nullptr, true, 1, 0, 1, 0, "close", nullptr},
        {"HEAD / HTTP/1.1\r\n\r\n", 200, nullptr, true, 1, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 304, nullptr, true, 1, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", 200, "5", true, 0, 0, 1, 0, "close",
         nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 304, nullptr, true, 0, 0, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", 204, nullptr, false, 0, 0, 0, 0, nullptr, nullptr},
        {"HEAD / HTTP/1.1\r\n\r\n", 200, nullptr, false, 0, 0, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, "5", true, 0, 0, 0, 0,
         "keep-alive", nullptr},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, nullptr, true, 0, 0, 1, 0,
         "close", nullptr},
        {"GET / HTTP/1.0\r\n\r\n", 200, "5", true, 0, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/0.9\r\n\r\n", 200, "5", true, 0, 0, 1, 0, "close", nullptr},
        {"GET / HTTP/1.2\r\n\r\n", 200, "5", true, 0, 0, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n\r\n",
         200, "3000000000", true, 0, 1, 1, 0, "close", nullptr},
        {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n\r\n",
         200, "2147483647", true, 0, 1, 0, 0, nullptr, nullptr},
        {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n\r\n",
         200, "3000000000", true, 0, 0, 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        HTTPRequest q;
        parse_request(&q, c.request);
        HTTPResponse r;
        r.setStatusCode(c.status);
        if (c.length != nullptr) {
            r.getHeaders().put("content-length", c.length);
        }
        vx_cfg.server_enable_ie6_2gb_downloads = c.ie6;
        uint8_t chunked = 9;
        uint8_t close = c.closeIn;
        setResponseConnection(&q, &r, c.chunkedAllowed ? &chunked : nullptr, &close);
        std::string what = std::string(c.request) + " " + std::to_string(c.status);
        EXPECT_EQ(c.closeOut, close) << what;
        if (c.chunkedAllowed) {
            EXPECT_EQ(c.chunkedOut, chunked) << what;
        }
        const char* conn = r.getHeaders().get("connection");
        EXPECT_STREQ(c.connection, conn) << what;
        EXPECT_STREQ(c.te, r.getHeaders().get("transfer-encoding")) << what;
    }
    vx_cfg.server_enable_ie6_2gb_downloads = 0;
    HTTPRequest head;
    parse_request(&head, "HEAD / HTTP/1.1\r\n\r\n");
    HTTPRequest get;
    parse_request(&get, "GET / HTTP/1.1\r\n\r\n");
    for (uint32_t status : {100u, 150u, 204u, 205u, 304u, 200u, 404u}) {
        HTTPResponse r;
        r.setStatusCode(status);
        EXPECT_EQ(0, responseHasBody(&head, &r));
        bool bodiless = status < 200 || status == 204 || status == 205 || status == 304;
        EXPECT_EQ(bodiless ? 0 : 1, responseHasBody(&get, &r)) << status;
    }
}

// A client stream that takes at most room bytes, then fails.
class ShortClient final : public OutByteStream {
  public:
    using OutByteStream::doWrite;
    explicit ShortClient(uint64_t room) : room_(room) {}
    uint32_t doWrite(const char* data, uint64_t length, uint64_t* count) override {
        *count = 0;
        if (length != 0 && room_ == 0) {
            return 0x38cf0401;
        }
        uint64_t n = std::min(length, room_);
        got.append(data, n);
        room_ -= n;
        *count = n;
        return 0;
    }
    std::string got;

  private:
    uint64_t room_;
};

// The body bytes a response write counts are the bytes the client stream took: the same as a
// true Content-Length, the decoded bytes of a chunked back-end body, a close-delimited body,
// and fewer than the Content-Length says when the body ends early or the client stops taking.
TEST(HTTPWriter, ResponseBodyBytesAreTheBytesSent) {
    struct Case {
        const char* backEnd;  // the back end's response, parsed
        uint64_t clientRoom;  // bytes the client takes (head included)
        bool ok;
        uint64_t bodyBytes;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ~0ull, true, 5},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n"
         "0\r\n\r\n",
         ~0ull, true, 11},
        {"HTTP/1.1 200 OK\r\n\r\nto the close", ~0ull, true, 12},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", ~0ull, false, 9},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 44, false, 5},
        {"HTTP/1.1 304 Not Modified\r\n\r\n", ~0ull, true, 0},
    };
    for (const Case& c : cases) {
        ScriptedInput back(c.backEnd, 7);
        HTTPResponse r;
        HTTPParser p(65536);
        ASSERT_EQ(0u, p.parseResponse(&back.stream, &r, 0)) << c.backEnd;
        if (r.getStatusCode() == 304) {
            r.clearMessageBody();
        }
        ShortClient client(c.clientRoom);
        HTTPWriter w;
        uint64_t bodyBytes = 12345;
        EXPECT_EQ(c.ok, w.writeResponse(&r, &client, &bodyBytes) == 0) << c.backEnd;
        EXPECT_EQ(c.bodyBytes, bodyBytes) << c.backEnd;
        size_t head = client.got.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, head) << c.backEnd;
        EXPECT_EQ(c.bodyBytes, client.got.size() - head - 4) << c.backEnd;
    }
}

TEST(HTTPWriter, SnoopMasksCredentialsAndEventsComeInOrder) {
    char dir[] = "/tmp/http_writer_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("KS_KSTRANSLOG_DIRECTORY", dir, 1);
    setenv("KS_KSTRANSLOG_ENABLED", "yes", 1);
    ks_settings_reload();
    ks_trans_reload_settings();
    translog_register();
    ASSERT_EQ(0u, ks_trace_set_level(vx_debug_trace_component(), 2));

    HTTPRequest q;
    std::string request =
        "POST /login HTTP/1.1\r\nHost: www.example.com\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
        "Proxy-Authorization: Basic cHJveHk6cHc=\r\nCookie: KS-ID=secret-session\r\n"
        "Content-Length: 4\r\n\r\nbody";
    ScriptedInput in(request);
    HTTPParser p(32768);
    ASSERT_EQ(0u, p.parseRequest(&in.stream, &q, 0));
    BufferStream toBackEnd;
    HTTPWriter w;
    ASSERT_EQ(0u, w.writeRequest(&q, &toBackEnd));
    std::string sent(toBackEnd.getBuffer(), toBackEnd.getLength());
    EXPECT_NE(std::string::npos, sent.find("authorization: Basic dXNlcjpwdw==\r\n"));
    EXPECT_EQ("body", sent.substr(sent.size() - 4));

    ScriptedInput back("HTTP/1.1 200 OK\r\nSet-Cookie: KS-ID=new-secret; Path=/\r\n"
                       "Content-Length: 2\r\n\r\nok");
    HTTPResponse r;
    HTTPParser rp(65536);
    ASSERT_EQ(0u, rp.parseResponse(&back.stream, &r, 0));
    BufferStream client;
    ASSERT_EQ(0u, w.writeResponse(&r, &client));
    std::string got(client.getBuffer(), client.getLength());
    EXPECT_EQ("HTTP/1.1 200 OK\r\ncontent-length: 2\r\nSet-Cookie: KS-ID=new-secret; Path=/\r\n"
              "\r\nok",
              got);
    h_s_t context{};
    context.request_count = 3;
    context.response_bytes = 2;
    translog_finalize_request(&context, &r, &q);
    translog_deregister();

    ks_trace_set_level(vx_debug_trace_component(), 0);
    std::string trace = slurp(g_trace_path);
    for (const char* banner : {"----------------- Browser ===> KS -----------------",
                               "----------------- KS ===> BackEnd -----------------",
                               "----------------- KS <=== BackEnd -----------------",
                               "----------------- Browser <=== KS -----------------"}) {
        EXPECT_NE(std::string::npos, trace.find(banner)) << banner;
    }
    for (const char* secret : {"dXNlcjpwdw", "cHJveHk6cHc", "secret-session", "new-secret"}) {
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
    }
    EXPECT_NE(std::string::npos, trace.find("authorization: " + std::string(18, '*')));
    EXPECT_NE(std::string::npos, trace.find("Thread_ID:"));
    EXPECT_EQ(std::string::npos, trace.find("body"));

    std::string log = slurp(std::string(dir) + "/ks.vexgard.translog");
    size_t e = log.find(" events=");
    ASSERT_NE(std::string::npos, e) << log;
    std::string events = log.substr(e + 8, log.find(' ', e + 8) - e - 8);
    std::string order;
    for (size_t i = 0; i < events.size(); i++) {
        if (i == 0 || events[i - 1] == ',') {
            order += events.substr(i, events.find('@', i) - i) + " ";
        }
    }
    EXPECT_EQ("9 10 11 12 13 14 ", order);
    EXPECT_NE(std::string::npos,
              log.find(" items=0:\"www.example.com\",1:0,2:3,3:200,4:2,5:0,6:\"unauthenticated\","
                       "7:\"HTTP\""))
        << log;
    unsetenv("KS_KSTRANSLOG_DIRECTORY");
    unsetenv("KS_KSTRANSLOG_ENABLED");
    std::filesystem::remove_all(dir);
    unlink(g_trace_path.c_str());
}

// Junction health checks record events before and while the workers register the
// transaction-log handle: the handle is published atomically (ThreadSanitizer checks it).
TEST(TransLog, EventsWhileTheHandleIsRegistered) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            translog_event(1);
        }
    });
    for (int i = 0; i < 50; ++i) {
        translog_register();
    }
    done.store(true);
    reader.join();
    EXPECT_NE(g_translog_handle.load(), nullptr);
}

}  // namespace
