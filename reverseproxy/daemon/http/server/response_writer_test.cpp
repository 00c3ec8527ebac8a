// The response pipe against curl: one request per connection is read from curl, answered
// through write_response_pipe, and what curl received (--raw: the chunk framing as sent) is
// compared.
#include "reverseproxy/daemon/http/server/response_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/webcore/config_item.h"

namespace {

// Gathers both ends of one exchange: what the client program printed, and what write_response_pipe
// reported and left in the context.
struct Served {
    std::string curl;  // what curl printed: the head and the raw body
    std::string head;
    std::string body;
    uint32_t status = 0;
    bool refused = false;
    bool keepAlive = false;
    uint64_t bodyBytes = 0;
};

// curl (with its extra arguments) fetches one response whose body is the given bytes, read
// by the writer in pieces of at most step bytes (0: in one piece); with length the response
// carries a content-length.
Served serve(const std::string& curlArgs, const std::string& body, uint64_t step,
             bool length = false, const char* codings = nullptr, Junction* junction = nullptr,
             const char* type = "text/plain", const std::string& client = "") {
    Served s;
    sockaddr_in addr{};
    int listener = kswLoopbackListener(&addr);
    EXPECT_GE(listener, 0);
    // A non-empty client replaces the whole curl command, and curlArgs is then ignored; the URL is
    // appended in both cases.
    std::string cmd = (client.empty() ? "curl -s -i --raw --max-time 10 " + curlArgs : client) +
                      " http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/page";
    // The client is started before accept, which works because the listener already exists and its
    // port is known; the connection waits in the backlog.
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(nullptr, p);
    // A browser may first open a connection that it sends nothing on (a speculative one): the
    // connection taken is the first that brings a request.
    int fd = -1;
    for (int tries = 0; tries < 4; ++tries) {
        fd = accept(listener, nullptr, nullptr);
        // curl's first connection is taken without a check; just a caller's own client goes
        // through the test for a silent connection.
        if (fd < 0 || client.empty()) {
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        char c;
        // MSG_PEEK leaves the byte in the socket, so the parser below still reads the request from
        // its first character. A connection that stays silent for five seconds, or closes without
        // sending, is dropped and the next one is tried, up to four in all.
        if (poll(&ready, 1, 5000) == 1 && recv(fd, &c, 1, MSG_PEEK) == 1) {
            break;
        }
        close(fd);
        fd = -1;
    }
    close(listener);
    EXPECT_GE(fd, 0);
    {
        BufferedDuplexStream stream(new TCPConnection(static_cast<uint64_t>(fd)), true);
        h_s_t context{};
        // Keep-alive starts out set, so a cleared flag after the call shows that the response pipe
        // gave the connection up.
        context.flags = HST_KEEP_ALIVE;
        context.client_stream = &stream;
        HTTPRequest request;
        HTTPParser parser(32768);
        // The request has to be parsed before the response is written, since the pipe's elements
        // are set up from it, for instance from its host header.
        EXPECT_EQ(0u, parser.parseRequest(&stream, &request, 0));
        HTTPResponse response;
        response.setStatusCode(200);
        response.setStatusMsg("OK");
        response.getHeaders().put("content-type", type);
        if (length) {
            response.getHeaders().put("content-length", std::to_string(body.size()).c_str());
        }
        if (codings != nullptr) {
            response.getHeaders().put("transfer-encoding", codings);
        }
        // Both body streams are built, but one is handed over: step 100 gives the writer pieces of
        // at most 100 bytes, step 0 the whole body at once.
        ScriptStream pieces(body, step);
        BufferInStream whole(body.data(), body.size(), false);
        response.setMessageBody(step != 0 ? static_cast<InByteStream*>(&pieces) : &whole, 0);
        ClientConnection connection;
        // Without a junction the content filter stays unrequested, so the plain framing tests run
        // with no HTML element in the pipe.
        if (junction != nullptr) {
            connection.setFilterContent(true);
            connection.setJunction(junction, false);
        }
        s.status = write_response_pipe(&context, &request, &response, &connection, &s.bodyBytes,
                                       &s.refused);
        s.keepAlive = (context.flags & HST_KEEP_ALIVE) != 0;
        // The connection is closed before the client's output is read to its end. A client that
        // reads a response delimited by close would otherwise keep waiting, and the loop below
        // with it.
        stream.closeStream();
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        s.curl.append(buf, n);
    }
    pclose(p);
    size_t end = s.curl.find("\r\n\r\n");
    // The head keeps its final blank line, hence the 4. Output without a blank line, such as
    // nothing at all or a browser's DOM dump, lands in head and leaves body empty.
    s.head = end == std::string::npos ? s.curl : s.curl.substr(0, end + 4);
    s.body = end == std::string::npos ? "" : s.curl.substr(end + 4);
    return s;
}

// The alphabet repeats every 26 bytes, so body_of(28) ends in "zab". As 100 is not a multiple of
// 26, a lost 100-byte block shifts the pattern and fails the comparison.
std::string body_of(size_t n) {
    std::string b;
    for (size_t i = 0; i < n; ++i) {
        b.push_back(static_cast<char>('a' + i % 26));
    }
    return b;
}

// The chunks of a raw chunked body as (size line, data); empty when it is not well framed or
// does not end with "0\r\n\r\n".
std::vector<std::pair<std::string, std::string>> chunks(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    for (;;) {
        // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1 and n is 5, so the next
        // chunk starts at 1 + 4 + 5 = 10. There the line ends at 11 and n is 0, which gives 15,
        // the length of the input.
        size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) {
            return {};
        }
        std::string line = raw.substr(at, eol - at);
        size_t n = std::stoul(line, nullptr, 16);
        if (raw.compare(eol + 2 + n, 2, "\r\n") != 0) {
            return {};
        }
        out.emplace_back(line, raw.substr(eol + 2, n));
        at = eol + 4 + n;
        if (n == 0) {
            // The closing zero chunk is part of the result, so a body sent in three chunks yields
            // four entries. Bytes after it make the result empty.
            return at == raw.size() ? out : decltype(out){};
        }
    }
}

class ResponseWriter : public testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, so each test can take curl
        // for granted.
        if (access("/usr/bin/curl", X_OK) != 0) {
            GTEST_SKIP() << "curl is not installed";
        }
        // Chunking depends on this process-wide setting, so it is set before every test rather
        // than left to the configuration's default.
        vx_cfg.server_chunk_responses = 1;
    }
};

}  // namespace

TEST_F(ResponseWriter, HundredByteBlocksArriveInChunksOfAtLeast5120Bytes) {
    std::string body = body_of(12000);
    Served s = serve("", body, 100);
    EXPECT_EQ(0u, s.status);
    EXPECT_NE(std::string::npos, s.head.find("transfer-encoding: chunked\r\n")) << s.head;
    auto got = chunks(s.body);
    // 52 blocks of 100 bytes are the first to pass 5120, and 5200 is hex 1450. Two such chunks
    // take 10400 of the 12000 bytes and leave 1600, hex 640; the fourth entry is the zero chunk.
    ASSERT_EQ(4u, got.size()) << s.body.substr(0, 200);
    EXPECT_EQ("1450", got[0].first);  // 5200: 51 blocks buffered and the one that crosses
    EXPECT_EQ("1450", got[1].first);
    EXPECT_EQ("640", got[2].first);  // the rest at close
    EXPECT_EQ("0", got[3].first);
    EXPECT_EQ(body, got[0].second + got[1].second + got[2].second);
    EXPECT_EQ(12000u, s.bodyBytes);
    EXPECT_TRUE(s.keepAlive);
}

TEST_F(ResponseWriter, OneBlockOf10000BytesIsOneChunk) {
    std::string body = body_of(10000);
    Served s = serve("", body, 0);
    auto got = chunks(s.body);
    // A single block already above the 5120-byte threshold is neither split nor held back: 10000
    // is hex 2710, followed by the zero chunk.
    ASSERT_EQ(2u, got.size()) << s.body.substr(0, 200);
    EXPECT_EQ("2710", got[0].first);
    EXPECT_EQ(body, got[0].second);
    EXPECT_EQ(0u, s.body.rfind("2710\r\n", 0));
}

TEST_F(ResponseWriter, Http10WithAnUnknownLengthClosesInsteadOfChunking) {
    std::string body = body_of(7000);
    // The -0 option makes curl speak HTTP/1.0, which has no chunked coding. With no length either,
    // closing the connection is the one way left to mark the end of the body, so keep-alive must
    // be off.
    Served s = serve("-0", body, 100);
    EXPECT_EQ(0u, s.status);
    EXPECT_EQ(0u, s.head.rfind("HTTP/1.1 200 OK\r\n", 0)) << s.head;
    EXPECT_EQ(std::string::npos, s.head.find("transfer-encoding")) << s.head;
    EXPECT_NE(std::string::npos, s.head.find("connection: close\r\n")) << s.head;
    EXPECT_EQ(body, s.body);
    EXPECT_FALSE(s.keepAlive);
}

TEST_F(ResponseWriter, AKnownLengthPassesThroughUnframed) {
    std::string body = body_of(6000);
    Served s = serve("", body, 100, true);
    EXPECT_NE(std::string::npos, s.head.find("content-length: 6000\r\n")) << s.head;
    EXPECT_EQ(std::string::npos, s.head.find("transfer-encoding")) << s.head;
    EXPECT_EQ(body, s.body);
    // The content-length tells the client where the body ends, so the connection can stay open
    // without chunks.
    EXPECT_TRUE(s.keepAlive);
}

TEST_F(ResponseWriter, CodingsAnHttp10ClientCannotReadAreRefusedBeforeTheHead) {
    // The back end's gzip transfer coding cannot be passed to an HTTP/1.0 client, so the call
    // fails while an error page is still possible.
    Served s = serve("-0", body_of(100), 0, false, "gzip");
    EXPECT_EQ(0x38cf0431u, s.status);
    EXPECT_TRUE(s.refused);
    EXPECT_EQ("", s.curl) << "nothing reached the client";
}

// A page from a junction goes through the HTML filter on its way: links rewritten, the
// back end's length dropped (the pipe's internal x-old-content-length reaches no client),
// the body chunked.
TEST_F(ResponseWriter, HtmlFromAJunctionIsRewrittenOnItsWay) {
    vrwebtest::TempDir cfg;
    vx_set_config_file_path(cfg.write("vexgardd.conf", "[junction]\n").c_str());
    vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
    static char img[] = "img", src[] = "src", type[] = "type", html[] = "text/html";
    // The numbers are the lengths of the two strings: 3 for img and src here, 4 and 9 for type and
    // text/html below.
    config_stanza_entry url[] = {{img, src, 3, 3}};
    config_stanza_entry types[] = {{type, html, 4, 9}};
    // vx_cfg is shared by the whole process, and the new entries point into this function's local
    // arrays, so the old values have to be put back before the test returns.
    const config_stanza_entries savedUrl = vx_cfg.filter_url;
    const config_stanza_entries savedTypes = vx_cfg.filter_content_types;
    vx_cfg.filter_url = config_stanza_entries{nullptr, 1, url, url + 1};
    vx_cfg.filter_content_types = config_stanza_entries{nullptr, 1, types, types + 1};
    // The URL filter is initialised again after each change of its settings, here and after the
    // restore at the end, so that it does not work from the earlier ones.
    url_filter_init();
    auto junction = test_junction("/j", JCT_TYPE_TCP, 0, nullptr);
    const std::string page = "<p>a</p><img src=\"/x.gif\"><img src=\"/y.gif\">";
    // Seven-byte pieces cut through the markup: the page arrives as "<p>a</p", "><img s",
    // "rc=\"/x." and so on, so the filter must recognise an attribute name split between two
    // reads.
    Served s = serve("", page, 7, true, nullptr, junction.get(), "text/html");
    EXPECT_EQ(s.status, 0u);
    EXPECT_EQ(s.head.find("x-old-content-length"), std::string::npos) << s.head;
    // The leading line break ties the match to the start of a header line; a bare
    // "content-length:" would also match inside x-old-content-length.
    EXPECT_EQ(s.head.find("\r\ncontent-length:"), std::string::npos) << s.head;
    std::string joined;
    for (const auto& [line, data] : chunks(s.body)) {
        // Chunk boundaries do not matter here, and the zero chunk adds an empty string.
        joined += data;
    }
    EXPECT_EQ(joined, "<p>a</p><img src=\"/j/x.gif\"><img src=\"/j/y.gif\">");
    // Other types pass with their length.
    s = serve("", page, 7, true, nullptr, junction.get(), "text/plain");
    // The raw body equals the page, which shows both that no link was changed and that no chunk
    // framing was added.
    EXPECT_EQ(s.body, page);
    vx_cfg.filter_url = savedUrl;
    vx_cfg.filter_content_types = savedTypes;
    url_filter_init();
}

// In a real browser: the rewritten link in the DOM, and the junction cookie that the inserted
// script sets, copied into the page by the page's own script.
TEST_F(ResponseWriter, ABrowserSeesRewrittenLinksAndTheJunctionCookie) {
    if (access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    vrwebtest::TempDir dir;
    vx_set_config_file_path(dir.write("vexgardd.conf", "[junction]\n").c_str());
    vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
    static char a[] = "a", href[] = "href", type[] = "type", html[] = "text/html";
    config_stanza_entry url[] = {{a, href, 1, 4}};
    config_stanza_entry types[] = {{type, html, 4, 9}};
    const config_stanza_entries savedUrl = vx_cfg.filter_url;
    const config_stanza_entries savedTypes = vx_cfg.filter_content_types;
    vx_cfg.filter_url = config_stanza_entries{nullptr, 1, url, url + 1};
    vx_cfg.filter_content_types = config_stanza_entries{nullptr, 1, types, types + 1};
    url_filter_init();
    // Unlike the junction of the test above, this one carries the script cookie flag.
    auto junction = test_junction("/app", JCT_TYPE_TCP, JCT_SCRIPTCOOKIE, nullptr);
    // The page's script runs while the page is being parsed, so it finds the cookie only if the
    // inserted script has run before it.
    const std::string page =
        "<html><head><title>t</title></head><body><a id=\"l\" href=\"/docs/a.html\">a</a>"
        "<p id=\"c\"></p><script>document.getElementById('c').textContent = "
        "document.cookie;</script></body></html>";
    // serve appends the URL after the redirection, where the shell still passes it to the browser
    // as an argument. The profile lives in the temporary directory, so no cookie from an earlier
    // run can satisfy the test.
    const std::string browser =
        "timeout 60 chromium --headless --no-sandbox --disable-gpu "
        "--no-first-run --user-data-dir=" +
        dir.path + "/profile --dump-dom 2>/dev/null";
    Served s = serve("", page, 0, true, nullptr, junction.get(), "text/html", browser);
    // The DOM dump carries no response head, so the checks search everything the browser printed.
    // In the cookie's value %2F is the encoded slash of /app.
    EXPECT_NE(s.curl.find("href=\"/app/docs/a.html\""), std::string::npos) << s.curl;
    EXPECT_NE(s.curl.find("<p id=\"c\">KQ_JCT=%2Fapp</p>"), std::string::npos) << s.curl;
    vx_cfg.filter_url = savedUrl;
    vx_cfg.filter_content_types = savedTypes;
    url_filter_init();
}
