// Local junction pieces without a daemon: the CGI type table and command line, the reading of
// a program's output, the object listing's child rule, the path check, and what a request
// meets around its method: the session's cookie jar, the statistics timer and ARM.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/dirlist.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Builds the interpreter table from three stanza entries, then checks both lookups against it. The
// settings are put back before the first lookup, so the results must come from what
// cgi_init_interpreters stored and not from vx_cfg.cgi_types.
TEST(CgiTypes, InterpretersFromTheStanza) {
    config_stanza_entry entries[] = {
        {const_cast<char*>("pl"), const_cast<char*>("/usr/bin/perl"), 2, 13},
        {const_cast<char*>("bat"), const_cast<char*>("CMD"), 3, 3},
        {const_cast<char*>("cgi"), const_cast<char*>(""), 3, 0},
    };
    config_stanza_entries saved = vx_cfg.cgi_types;
    // count and end must describe the same three entries.
    vx_cfg.cgi_types.count = 3;
    vx_cfg.cgi_types.entries = entries;
    vx_cfg.cgi_types.end = entries + 3;
    cgi_init_interpreters();
    vx_cfg.cgi_types = saved;
    // "PL" and "cGI" show that case is ignored, "p" and "plx" that the whole extension has to
    // match. "CMD" turns into /bin/sh, an empty interpreter runs the program by itself, and "exe"
    // is a CGI type although the stanza does not name it.
    struct Case {
        const char* extension;
        std::vector<std::string> argv;  // empty: no CGI type
    } cases[] = {
        {"pl", {"/usr/bin/perl", "/srv/x.pl"}},
        {"PL", {"/usr/bin/perl", "/srv/x.pl"}},
        {"bat", {"/bin/sh", "/srv/x.pl"}},
        {"cgi", {"/srv/x.pl"}},
        {"exe", {"/srv/x.pl"}},
        {"html", {}},
        {"", {}},
        {"p", {}},
        {"plx", {}},
        {"cGI", {"/srv/x.pl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        std::vector<std::string> argv;
        // An empty expected argv stands for no CGI type: the call returns false and leaves the
        // fresh vector empty. isCGIType has to agree with buildCGICommand for each extension.
        EXPECT_EQ(buildCGICommand("/srv/x.pl", c.extension, &argv), !c.argv.empty());
        EXPECT_EQ(argv, c.argv);
        EXPECT_EQ(isCGIType(c.extension), !c.argv.empty());
    }
    cgi_init_interpreters();  // back to the built-in "exe" alone
}

// Feeds program output to readCGIResponse and checks the status line, headers and body it makes of
// it. A Status value needs three digits and a reason: "404" alone, "42 x" and "1000 x" all fail.
// Location alone gives 302 Found, but an explicit Status wins even when it comes later. With nph
// set, the program's own HTTP status line is used.
TEST(CgiOutput, StatusLocationAndBody) {
    struct Case {
        const char* output;
        bool nph;
        uint32_t status;
        uint32_t code;
        const char* reason;
        const char* body;
    } cases[] = {
        {"Content-Type: text/plain\r\n\r\nhello", false, 0, 200, "OK", "hello"},
        {"Status: 404 Not Found\r\n\r\nnone", false, 0, 404, "Not Found", "none"},
        {"Status: 404\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status: 42 x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status: 1000 x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Status:  x\r\n\r\n", false, CGI_S_SCRIPT_FAILED, 0, "", ""},
        {"Location: /x\r\n\r\n", false, 0, 302, "Found", ""},
        {"Location: /x\r\nStatus: 303 See Other\r\n\r\n", false, 0, 303, "See Other", ""},
        {"HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok", true, 0, 201, "Made", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        HTTPResponse response;
        // Ownership depends on the outcome: after a failure the stream is still the caller's and
        // is deleted here, while after success the response reads its body from it and the test
        // must not delete it.
        auto* stream = new BufferInStream(c.output, strlen(c.output), false);
        uint32_t status = readCGIResponse(stream, true, &response, c.nph, 65536);
        EXPECT_EQ(status, c.status);
        if (status != 0) {
            delete stream;
            continue;
        }
        EXPECT_EQ(response.getStatusCode(), c.code);
        EXPECT_STREQ(response.getStatusMsg().c_str(), c.reason);
        // The program's Status header is used up in making the status line and must not reach the
        // client.
        EXPECT_EQ(response.getHeaders().get("status"), nullptr);
        if (!c.nph) {
            // Several of these outputs, such as the Location ones, send no Content-Type, so this
            // holds only if the reader supplies one. The nph output is left as the program wrote
            // it and is not checked.
            EXPECT_NE(response.getHeaders().get("content-type"), nullptr);
        }
        std::string body;
        char buffer[64];
        uint64_t got = 0;
        // The body ends at a successful read of zero bytes; a failing read ends the loop too.
        while (response.getMessageBody().doRead(buffer, sizeof buffer, &got) == 0 && got != 0) {
            body.append(buffer, got);
        }
        EXPECT_EQ(body, c.body);
    }
}

// Only the first component below the base becomes a child. "/app/a/b" gives "a" as a container,
// and the junction later added at "/app/a" does not change that type. "c" starts as a leaf and
// becomes a junction without a second entry. The three remaining calls add nothing, so two entries
// are left.
TEST(ObjectListing, ChildrenBelowTheBase) {
    ObjectListing listing;
    dirlist_add_child("/app/", &listing, "/app/a/b", OBJLIST_LEAF);
    dirlist_add_child("/app/", &listing, "/app/a", OBJLIST_JUNCTION);
    dirlist_add_child("/app/", &listing, "/app/c", OBJLIST_LEAF);
    dirlist_add_child("/app/", &listing, "/app/c", OBJLIST_JUNCTION);
    dirlist_add_child("/app/", &listing, "/other/d", OBJLIST_LEAF);
    dirlist_add_child("/app", &listing, "/app/e", OBJLIST_LEAF);  // a base without "/"
    // The base is not its own child: after "/" no name is left to add.
    dirlist_add_child("/", &listing, "/", OBJLIST_LEAF);
    ASSERT_EQ(listing.count, 2);
    EXPECT_STREQ(listing.entries[0].name, "a");
    EXPECT_EQ(listing.entries[0].type, static_cast<uint32_t>(OBJLIST_CONTAINER));
    EXPECT_STREQ(listing.entries[1].name, "c");
    EXPECT_EQ(listing.entries[1].type, static_cast<uint32_t>(OBJLIST_JUNCTION));
    // Freeing resets the count, and a null listing is accepted.
    dirlist_free(&listing);
    EXPECT_EQ(listing.count, 0);
    dirlist_free(nullptr);
}

TEST(LocalPaths, OnlyPathsThatStayBelowTheRoot) {
    struct Case {
        // A std::string and not a char pointer, because the NUL case needs its explicit length of
        // 4: as a C string it would end after "/a" and pass as safe.
        std::string path;
        bool safe;
    } cases[] = {
        {"/a/b.html", true},   {"/", true},          {"", true},
        {"/a/..b/c", true},    {"/..", false},       {"/a/../b", false},
        {"/a/..", false},      {"..", false},        {"/a\\b", false},
        {std::string("/a\0b", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out;
        EXPECT_EQ(local_safe_path(c.path, &out), c.safe);
        if (c.safe) {
            // This matters most for the empty path, which is accepted and must still come out
            // beginning with "/".
            EXPECT_EQ(out[0], '/');
        }
    }
}

// The names a root junction refuses before looking at the disk: alias forms, "~" user
// directories, names ending in "." (".." segments the URL has already taken out); every other
// name is looked up (found or not, no refusal).
TEST(LocalPaths, RequestPathsRefusedAsBadNames) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char root[] = "/tmp/local-paths-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string file = std::string(root) + "/a.html";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    LocalJunction* junction = LocalJunction::makeDefaultRoot(root);
    ASSERT_NE(junction, nullptr);
    // A refused name is the client's doing: 404 for the alias forms and user directories,
    // which name no file by their own names, 400 for a byte no file name here holds; a
    // disabled method keeps its 501 whatever the name.
    constexpr uint32_t kServed = 0;
    constexpr uint32_t k404 = LOCAL_S_NOT_FOUND;
    constexpr uint32_t k400 = LOCAL_S_BAD_REQUEST;
    // kServed covers names that do not exist as well: "/no/such.html" still yields a resource, and
    // its absence is dealt with later. "/nosuch." is refused for its final dot, not because
    // nothing is there.
    struct Case {
        const char* method;
        const char* path;
        uint32_t status;
    } cases[] = {
        {"GET", "/a.html", kServed},       {"GET", "/", kServed},
        {"GET", "/no/such.html", kServed}, {"GET", "/.hidden", kServed},
        {"GET", "/a..b/c.d.e", kServed},   {"GET", "/x-y_z!$&'()+,;=@.txt", kServed},
        {"GET", "/~user/a.html", k404},    {"GET", "/a/~b", k404},
        {"GET", "/a~1.htm", k404},         {"GET", "/PROGRA~1/x", k404},
        {"GET", "/dir./a.html", k404},     {"GET", "/a.html.", k404},
        {"GET", "/nosuch.", k404},         {"GET", "/a\\b", k400},
        {"GET", "/a:b", k400},             {"GET", "/a*b", k400},
        {"GET", "/a|b", k400},             {"GET", "/a\"b", k400},
        {"GET", "/a<b>", k400},            {"GET", "/a?b", kServed},
        {"HEAD", "/a.html.", k404},        {"PUT", "/a\"b", k400},
        {"TRACE", "/a.html.", LOCAL_S_NOT_IMPLEMENTED},
        {"trace", "/a\"b", LOCAL_S_NOT_IMPLEMENTED},
    };
    // The list mixes case and has a blank after the comma, while the requests use both "TRACE" and
    // "trace", so method matching must ignore case. The name "/a\"b" gives 400 for PUT but 501 for
    // trace, which shows that the method is tested first.
    char disabled[] = "trace, PATCH";
    char* const before = vx_cfg.server_http_method_disabled_local;
    vx_cfg.server_http_method_disabled_local = disabled;
    // The setting is read only by this call, so it has to follow each change of the pointer,
    // including the restore after the loop.
    local_junction_init();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        HTTPRequest request;
        request.setMethod(c.method);
        request.getUrl().set(c.path);
        void* info = nullptr;
        const uint32_t status = junction->getResourceInfo(&request, &info);
        EXPECT_EQ(status, c.status);
        // A refused request must leave info null; the release below is then called with null and
        // has to accept it.
        EXPECT_EQ(info != nullptr, c.status == kServed);
        junction->releaseResourceInfo(info);
    }
    // The setting points into a local array of this test, so it must be restored before the
    // function returns.
    vx_cfg.server_http_method_disabled_local = before;
    local_junction_init();
    delete junction;
    // rmdir removes only an empty directory, so the file goes first.
    unlink(file.c_str());
    rmdir(root);
}

// A root junction whose GET answers carry a back-end cookie, as a CGI program's may.
class CookieSettingJunction : public LocalJunction {
  public:
    explicit CookieSettingJunction(const char* root) : LocalJunction("/") {
        JunctionDefinition d;
        d.point = xstrdup("/");
        d.type = JCT_TYPE_LOCAL;
        d.local.documentRoot = xstrdup(root);
        configured = configure(d);
    }
    // Runs the real GET first and then adds two cookies: JSESSIONID, which the test puts on the
    // managed list, and theme, which stays unmanaged and should reach the client.
    uint32_t serveGet(h_s_t* context, LocalResource* info, HTTPRequest* request,
                      HTTPResponse* response) override {
        uint32_t status = LocalJunction::serveGet(context, info, request, response);
        addSetCookieToSet(*response, ZUTF8String("JSESSIONID=fresh; Path=/"));
        addSetCookieToSet(*response, ZUTF8String("theme=dark; Path=/"));
        return status;
    }
    // Holds the status of configure, which a constructor cannot return; the test asserts that it
    // is 0 before using the junction.
    uint32_t configured = 1;
};

// Joins the set as "name=value" pairs with commas, in the set's order, so one string comparison
// checks names, values, order and count. An empty set gives an empty string.
std::string cookie_names(const CookieSet& set) {
    std::string out;
    CookieSetIterator it(&set);
    while (it.moveNext() != 0) {
        const Cookie* c = it.getConstCurrent();
        out += std::string(out.empty() ? "" : ",") + c->name.c_str() + "=" + c->value.c_str();
    }
    return out;
}

// The session's cookie jar, the response's statistics record and the request's ARM web
// transaction, each on or off: the jar adds its stored cookies for the junction to the client
// request and takes the managed cookies out of the answer; the junction timer runs; a FILE://
// junction transaction starts under the web one and its correlator goes on the request.
TEST(LocalHandler, CookieJarStatisticsAndArm) {
    char root[] = "/tmp/local-handler-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string file = std::string(root) + "/a.html";
    std::ofstream(file) << "page";
    char record[] = "/tmp/local-handler-arm-XXXXXX";
    // mkstemp is wanted only for creating a unique file; its descriptor is closed at once because
    // the record is opened by name.
    close(mkstemp(record));
    setenv("KS_ARM4_RECORD", record, 1);
    const vx_config_settings saved = vx_cfg;
    // Must be set before the junction is constructed, since configure loads the cookie patterns.
    // The lower-case pattern has to match the cookie JSESSIONID.
    vx_cfg.junction_managed_cookies_list = const_cast<char*>("jsessionid");
    vx_cfg.arm_enable_arm = 1;
    vx_cfg.arm_report_transactions = 1;
    vx_cfg.arm_library = const_cast<char*>(KS_ARM4_LIBRARY);
    VxArm::init();
    CookieSettingJunction junction(root);
    ASSERT_EQ(junction.configured, 0u);

    // None, each one alone, then all three together, so that a feature relying on another being on
    // would show up.
    struct Case {
        bool jar, stats, arm;
    } cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false},
        {false, false, true},  {true, true, true},
    };
    int armStarts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.jar ? "jar " : "") + (c.stats ? "stats " : "") +
                     (c.arm ? "arm" : ""));
        h_s_t context;
        std::memset(&context, 0, sizeof context);
        context.user_name = const_cast<char*>("alice");
        VxArm arm;
        std::memset(&arm, 0, sizeof arm);
        context.arm = &arm;
        VXCookieJar* jar = nullptr;
        if (c.jar) {
            jar = new VXCookieJar(nullptr, nullptr);
            // The raw pointer is kept to inspect the jar later; it is not used again once
            // context.cookie_jar is reset at the end of the case.
            context.cookie_jar.assign(jar);
            // What an earlier answer of the junction left in the session.
            HTTPResponse earlier;
            addSetCookieToSet(earlier, ZUTF8String("JSESSIONID=kept; Path=/"));
            // The key uses the junction's point and its loaded patterns, so the earlier cookie is
            // stored where the handler and storedSet("/") look for it.
            const VXCookieJarJunction key{"/", false, &junction.getCookiePatterns()};
            jar->processResponse(&earlier, &key);
        }
        if (c.arm) {
            arm_arrival_time_t arrival = 0;
            ASSERT_TRUE(VxArm::getArrivalTime(&arrival));
            // The arrival time is set before the web transaction starts, and that transaction must
            // be active before the request is handled, because the junction transaction starts
            // under it.
            VxArm::setArrivalTime(&arm, true, arrival);
            VxArm::startWebRequest(&arm, false, "www.example", "/a.html", nullptr);
            ASSERT_TRUE(VxArm::isWebRequestActive(&arm));
        }
        vx_stats_jct_stat_t_s stats{};
        HTTPRequest request;
        request.setMethod("GET");
        ASSERT_EQ(request.getUrl().set("/a.html"), 0u);
        HTTPResponse response;
        if (c.stats) {
            response.setStats(&stats);
        }
        void* info = nullptr;
        ASSERT_EQ(junction.getResourceInfo(&request, &info), 0u);
        EXPECT_EQ(junction.handleRequest(&context, info, nullptr, &request, &response), 0u);
        junction.releaseResourceInfo(info);
        EXPECT_EQ(response.getStatusCode(), 200u);

        // The request arrives without cookies, so what is found here was added from the jar: the
        // earlier value "kept", not the "fresh" one that this answer sets.
        EXPECT_EQ(cookie_names(request.getCookies()), c.jar ? "JSESSIONID=kept" : "");
        EXPECT_EQ(cookie_names(response.getCookies()),
                  c.jar ? "theme=dark" : "JSESSIONID=fresh,theme=dark");
        if (c.jar) {
            const CookieSet* stored = jar->storedSet("/");
            ASSERT_NE(stored, nullptr);
            // The new value replaced "kept" under the same name; two entries here would mean that
            // the jar had appended it.
            EXPECT_EQ(cookie_names(*stored), "JSESSIONID=fresh");
            context.cookie_jar.reset();
        }

        // The record is checked after the timer is stopped. It is zeroed for each case, so one
        // timed request gives exactly 1.
        response.stopTimer();
        EXPECT_EQ(stats.timed_count.load(), c.stats ? 1u : 0u);

        const char* correlator = request.getHeaders().get("arm_correlator");
        EXPECT_EQ(correlator != nullptr, c.arm);
        if (c.arm) {
            ++armStarts;
            EXPECT_TRUE(VxArm::isJunctionRequestActive(&arm));
            // The junction transaction is ended before the web transaction it belongs to.
            VxArm::stopJunctionRequest(&arm, ARM_STATUS_GOOD);
            VxArm::stopWebRequest(&arm);
        }
    }
    VxArm::cleanup();
    std::stringstream recorded;
    recorded << std::ifstream(record).rdbuf();
    // Each junction transaction names the junction point and the file's path.
    const std::string uri = std::string("\"uri\":\"FILE://") + root + "/a.html\"";
    // Two of the five cases turn ARM on, so two matches are expected; a third would mean that a
    // transaction was started for a request without an active web transaction.
    int found = 0;
    for (size_t at = recorded.str().find(uri); at != std::string::npos;
         at = recorded.str().find(uri, at + 1)) {
        ++found;
    }
    EXPECT_EQ(found, armStarts) << recorded.str();
    EXPECT_NE(recorded.str().find("[\"/\"]"), std::string::npos) << recorded.str();

    vx_cfg = saved;
    unsetenv("KS_ARM4_RECORD");
    unlink(record);
    unlink(file.c_str());
    rmdir(root);
}

}  // namespace
