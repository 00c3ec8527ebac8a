/*
 * Exercises the table that maps request URLs to object names. A test writes a small map file into
 * a temporary directory, loads it with dynurl_load, then asks dynurl_map which object a text falls
 * under, or asks prepareForDynurl which texts a parsed request yields for matching. The table and
 * the vx_cfg settings are global to the process, so the fixture sets them up before each test and
 * leaves an empty table behind. The last test runs lookups on four threads against repeated
 * reloads.
 */
#include "reverseproxy/daemon/azn/dynurl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// SetUp stores a bare pointer to path_'s characters in vx_cfg, so path_ must not be modified until
// TearDown has cleared that setting.
class DynurlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, hence a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/dynurl_testXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/dynurl.conf";
        vx_cfg.server_dynurl_map = const_cast<char*>(path_.c_str());
        savedMax_ = vx_cfg.server_request_body_max_read;
        vx_cfg.server_request_body_max_read = 4096;
        vx_cfg.server_suppress_dynurl_parsing_of_posts = 0;
        vx_cfg.server_dynurl_allow_large_posts = 0;
    }
    void TearDown() override {
        // The file has to go before its directory, since rmdir removes only an empty one.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        dynurl_init();  // the file is gone: an empty table for the next test
        vx_cfg.server_dynurl_map = nullptr;
        vx_cfg.server_request_body_max_read = savedMax_;
    }
    // The temporary stream is closed at the end of the statement, so the text is complete on disk
    // before the next dynurl_load. Earlier content is replaced, not appended to.
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    // The object a request maps to, "" for none.
    static std::string map(const char* method, const char* text, const char* post = nullptr) {
        char* object = nullptr;
        // Starts at a nonzero value so that the check for 0 below proves the call wrote it, on a
        // miss as well as on a match.
        unsigned long status = 1;
        bool found = dynurl_map(method, text, post,
                                post != nullptr ? static_cast<uint32_t>(strlen(post)) : 0,
                                &object, &status);
        EXPECT_EQ(status, 0u);
        std::string out = found && object != nullptr ? object : "";
        free(object);
        return out;
    }

    std::string dir_;
    std::string path_;
    int32_t savedMax_ = 0;
};

TEST_F(DynurlTest, LoadingTheMapFile) {
    // The three-object case mixes CRLF, leading blanks, a tab as separator, trailing blanks and a
    // last line without a newline. In the failing cases the first line is good and the second is
    // not, and the load as a whole must fail.
    struct Case {
        const char* text;
        unsigned long status;
        size_t objects;  // of a successful load
    } cases[] = {
        {"", 0, 0},
        {"# comment\n\n   \t\n", 0, 0},
        {"/a /x*\r\n  /b\t/y*  \t\n#c\n/c /z", 0, 3},
        {"/a /x*\n/b\n", VX_DYNURL_NO_PATTERN, 0},
        {"/a /x*\n/b   \t\n", VX_DYNURL_NO_PATTERN, 0},
        {"/a /x*\nb /y*\n", VX_DYNURL_BAD_OBJECT, 0},
        {"/a /x*\n  x\n", VX_DYNURL_BAD_OBJECT, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table, because a failed load would leave the previous
        // case's entries in force.
        unlink(path_.c_str());
        dynurl_init();
        write(c.text);
        EXPECT_EQ(dynurl_load(), c.status) << c.text;
        if (c.status == 0) {
            std::vector<std::string> names;
            dynurl_list_objects("/", &names);
            EXPECT_EQ(names.size(), c.objects) << c.text;
            EXPECT_EQ(dynurl_has_entries(), c.objects > 0) << c.text;
        }
    }
    unlink(path_.c_str());
    EXPECT_EQ(dynurl_load(), VX_DYNURL_NO_FILE);
    dynurl_init();  // a missing file at start is accepted
    EXPECT_FALSE(dynurl_has_entries());
}

TEST_F(DynurlTest, AFailedReloadKeepsTheTableInForce) {
    write("/old /app/*\n");
    ASSERT_EQ(dynurl_load(), 0u);
    // The first line is valid by itself. If lines took effect as they were read, /app/x would
    // already map to /new when the second one fails.
    write("/new /app/*\nnot-an-object\n");
    EXPECT_EQ(dynurl_load(), VX_DYNURL_BAD_OBJECT);
    EXPECT_EQ(map("GET", "/app/x"), "/old");
    unlink(path_.c_str());
    EXPECT_EQ(dynurl_load(), VX_DYNURL_NO_FILE);
    EXPECT_EQ(map("GET", "/app/x"), "/old");
    write("/new /app/*\n");
    ASSERT_EQ(dynurl_load(), 0u);
    EXPECT_EQ(map("GET", "/app/x"), "/new");
}

TEST_F(DynurlTest, MatchingInFileOrder) {
    // One literal per line of the map file. Their order matters: /app/run?id=5 also fits the
    // /first and /second patterns, and gets /run5 only because that line comes first.
    write("/run5 /app/run?id=5\n"
          "/first /app/run?id=*\n"
          "/second /app/*\n"
          "/any *.cgi\n"
          "/form /app?a=1\n"
          "/spaced /x y*\n"
          "/Obj/Case /cased/*\n"
          "/set /[st]et\n");
    ASSERT_EQ(dynurl_load(), 0u);
    // Form data is joined to the text with a question mark: POST /app with a=1 is matched as
    // /app?a=1 and finds /form, while /app?b=2 becomes /app?b=2?a=1 and finds nothing.
    struct Case {
        const char* method;
        const char* text;
        const char* post;
        const char* object;  // "" none
    } cases[] = {
        {"GET", "/App/Run?ID=5", nullptr, "/run5"},   // lower-cased text and pattern
        {"GET", "/app/run?id=6", nullptr, "/first"},  // the earlier of two matches
        {"GET", "/app/other", nullptr, "/second"},
        {"GET", "/app", nullptr, ""},                 // the whole text must match
        {"GET", "/deep/x.cgi", nullptr, "/any"},      // a pattern with no literal beginning
        {"GET", "/app/x.cgi", nullptr, "/second"},    // earlier in the file than /any
        {"POST", "/app", "a=1", "/form"},
        {"post", "/app", "a=1", ""},                  // the method exactly "POST"
        {"GET", "/app", "a=1", ""},
        {"POST", "/app?b=2", "a=1", ""},              // "?" is added even after a query
        {"GET", "/x yz", nullptr, "/spaced"},
        {"GET", "/CASED/A", nullptr, "/Obj/Case"},    // the object as written
        {"GET", "/tet", nullptr, "/set"},
        {"GET", "/set", nullptr, "/set"},
        {"GET", "/nothing", nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map(c.method, c.text, c.post), c.object) << c.method << " " << c.text;
    }
    char* object = nullptr;
    unsigned long status = 1;
    EXPECT_FALSE(dynurl_map("GET", nullptr, nullptr, 0, &object, &status));
    // Only the first request-body-max-read bytes of the form data take part.
    vx_cfg.server_request_body_max_read = 2;
    // With a limit of 2 the text is /app?a= and misses /form. With 3, a=1xyz is cut to a=1 and
    // matches.
    EXPECT_EQ(map("POST", "/app", "a=1"), "");
    vx_cfg.server_request_body_max_read = 3;
    EXPECT_EQ(map("POST", "/app", "a=1xyz"), "/form");

    std::vector<std::string> names;
    // The listing gives the name below the given parent, not the full path, and keeps its
    // capitals.
    dynurl_list_objects("/Obj", &names);
    EXPECT_EQ(names, std::vector<std::string>{"Case"});
}

// A request as a browser sends it, read by the server's own parser.
struct Parsed {
    explicit Parsed(const std::string& text) : in(text) {
        HTTPParser parser(1 << 20);
        status = parser.parseRequest(&in.stream, &request, 0);
    }
    // A member and not a local of the constructor, so the stream given to the parser lives as long
    // as the request read from it.
    ScriptedInput in;
    HTTPRequest request;
    uint32_t status = 0;
};

// Content-Length counts the body as sent, before decoding: a=1&b=%41 is 9 bytes.
std::string post(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(DynurlTest, TextsToMatchFromTheRequest) {
    // The texts come back decoded but with their capitals kept. An empty POST body and the body of
    // a PUT both give a null postData, not an empty string.
    struct Case {
        std::string request;
        unsigned long status;
        const char* match;
        const char* postData;  // null: none
    } cases[] = {
        {"GET /App/Run?ID=5 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "/App/Run?ID=5", nullptr},
        {"GET /a%20b?q=%41 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "/a b?q=A", nullptr},
        {post("/app", "a=1&b=%41"), 0, "/app", "a=1&b=A"},
        {"POST /app HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
         0, "/app", "a=1"},
        {"POST /app HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 0, "/app", nullptr},
        {"PUT /app HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\na=1", 0, "/app", nullptr},
        // A line break or NUL, raw or encoded, in the form data or the query: the back end
        // would read more than the match saw.
        {post("/app", "a=1%0Aa=2"), VX_DYNURL_BAD_REQUEST, nullptr, nullptr},
        {post("/app", "a=1%0d"), VX_DYNURL_BAD_REQUEST, nullptr, nullptr},
        {post("/app", "a=1%00x"), VX_DYNURL_BAD_REQUEST, nullptr, nullptr},
        {post("/app", std::string("a=1\nb=2")), VX_DYNURL_BAD_REQUEST, nullptr, nullptr},
        {post("/app", "a=%zz"), VX_DYNURL_BAD_REQUEST, nullptr, nullptr},
        {"GET /app?a=1%0Ab=2 HTTP/1.1\r\nHost: h\r\n\r\n", VX_DYNURL_BAD_REQUEST, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        Parsed p(c.request);
        // Only a case that expects an error may be refused this early; a good request turned down
        // by the parser still fails the test.
        if (p.status != 0) {
            // The request parser refused it already: that is as good as the 400 here.
            EXPECT_NE(c.status, 0u) << c.request;
            continue;
        }
        char* match = nullptr;
        char* data = nullptr;
        uint32_t length = 0;
        unsigned long status = 1;
        prepareForDynurl(nullptr, nullptr, &p.request, &match, &data, &length, &status);
        EXPECT_EQ(status, c.status) << c.request;
        if (c.status == 0) {
            EXPECT_STREQ(match, c.match) << c.request;
            EXPECT_STREQ(data, c.postData) << c.request;
            // The length is that of the decoded data: 7 for a=1&b=A, although 9 bytes were sent.
            EXPECT_EQ(length, c.postData != nullptr ? strlen(c.postData) : 0) << c.request;
        }
        free(match);
        free(data);
    }
}

TEST_F(DynurlTest, PostSettings) {
    {
        vx_cfg.server_suppress_dynurl_parsing_of_posts = 1;
        Parsed p(post("/app", "a=1"));
        char* match = nullptr;
        char* data = nullptr;
        uint32_t length = 0;
        unsigned long status = 1;
        prepareForDynurl(nullptr, nullptr, &p.request, &match, &data, &length, &status);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(data, nullptr);  // matched on the URL alone
        free(match);
        vx_cfg.server_suppress_dynurl_parsing_of_posts = 0;
    }
    // A body longer than request-body-max-read: refused unless large posts are allowed.
    vx_cfg.server_request_body_max_read = 8;
    // The body has 15 bytes against a limit of 8. When allowed, the first 8 are used as they are,
    // even though the cut falls right after an ampersand.
    for (int allow : {0, 1}) {
        vx_cfg.server_dynurl_allow_large_posts = allow;
        Parsed p(post("/app", "a=1&b=2&c=3&d=4"));
        char* match = nullptr;
        char* data = nullptr;
        uint32_t length = 0;
        unsigned long status = 1;
        prepareForDynurl(nullptr, nullptr, &p.request, &match, &data, &length, &status);
        EXPECT_EQ(status, allow != 0 ? 0u : VX_DYNURL_POST_TOO_LARGE) << allow;
        if (allow != 0) {
            EXPECT_STREQ(data, "a=1&b=2&");
        }
        free(match);
        free(data);
    }
    vx_cfg.server_dynurl_allow_large_posts = 0;
}

// Lookups during reloads see one whole table or the other.
TEST_F(DynurlTest, LookupsDuringReloads) {
    const std::string one = "/one /app/*\n";
    const std::string two = "/two /other\n/two /app/*\n";
    write(one);
    ASSERT_EQ(dynurl_load(), 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // The threads use stop and bad by reference, so they must be joined before this function
        // returns.
        readers.emplace_back([&] {
            while (!stop.load()) {
                char* object = nullptr;
                unsigned long status = 0;
                if (!dynurl_map("GET", "/app/x", nullptr, 0, &object, &status) ||
                    (strcmp(object, "/one") != 0 && strcmp(object, "/two") != 0)) {
                    ++bad;
                }
                free(object);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        write(i % 2 == 0 ? two : one);
        // EXPECT and not ASSERT: an early return here would destroy threads still joinable, which
        // ends the process.
        EXPECT_EQ(dynurl_load(), 0u);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
