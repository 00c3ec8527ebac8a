// The junction stage over the junction tables service with recording junctions ("/", /app,
// /b, /down, a virtual host) and a policy that keeps /app for alice: which junction serves a
// request (virtual host first, then the longest prefix), the junction-point redirect before
// authorization, the second pass of a root request (junction cookie, mapping by Referer, 404s),
// the client form of back-end failures, and the use reference released once per request.
#include "reverseproxy/daemon/junctions/framework/junction_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/recording_junction.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::TempDir;

// Others keep T on /app but not r, and that missing r is what makes their requests fail. The
// object names depend on the fixture: "srv" is the server name set in SetUp and "app" the junction
// point, so changing either there detaches the alice rule from /app.
const char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[acl:alice]
user:alice = Tr
any-other = T
unauthenticated = T

[object:/Vexgard]
acl = open

[object:/Vexgard/srv/app]
acl = alice
)";

// What one request through process_junction came to.
struct Outcome {
    uint32_t status = 0;
    // Stays 0 when the stage fails, because a failing status leaves the response cleared.
    uint32_t code = 0;      // the response's status code
    std::string body;       // "<point> <uri>" from a recording junction
    std::string location;
    size_t calls = 0;       // requests the junctions received
    // After a second pass this names the junction that was asked last, not the one the request
    // first matched.
    std::string served;     // the junction point of the last call ("" none)
};

// Runs process_junction against real junction tables filled from a temporary database, with
// recording junctions in place of back ends. The settings are process-wide globals, so each test
// may change them freely between SetUp and TearDown, which puts the saved copies back.
class DispatchTest : public userinfotest::PolicyFixture {
  protected:
    std::string policy() const override { return kPolicy; }
    void SetUp() override {
        PolicyFixture::SetUp();
        // Must be taken before the first assignment below; a setting changed earlier would be
        // "restored" to the test's value.
        saved = vx_cfg;
        saved_derived = vx_derived;
        jct_logged_reset();
        RecordingJunction::reset();
        vx_cfg.server_server_name = const_cast<char*>("srv");
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        // Lets shop.example win over /app and /b, whose points are also prefixes of the paths
        // tested with that host.
        vx_cfg.junction_match_vhj_first = 1;
        vx_cfg.junction_worker_thread_hard_limit = 100;
        vx_cfg.junction_worker_thread_soft_limit = 100;
        // The setting is a raw pointer into m_dbPath, so the string is a member and must not be
        // reassigned while the junction tables are up.
        m_dbPath = m_db.path;
        vx_cfg.junction_junction_db = m_dbPath.data();
        // Configuring a junction reads this file and fails with 0x38ad50a6 if it cannot. No stanza
        // for a single point is present, so each junction runs on the global values.
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        write("/", JCT_TYPE_TCP);
        write("/app", JCT_TYPE_TCP);
        write("/b", JCT_TYPE_TCP);
        write("/down", JCT_TYPE_TCP);
        // A virtual-host junction is keyed by a label without a leading slash and chosen by its
        // host name, not by the path.
        write("shop", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example");
        // Database records and factory both have to be in place before jct_mgmt_init, which brings
        // up the tables. The codes 1 and 2 are TCP and SSL; a record of another type written above
        // would find no factory here.
        jct_add_junction_factory(new RecordingJunctionFactory({1, 2}));
        // Starts non-zero so that an initialisation that never sets the status fails the
        // assertion.
        uint32_t status = 1;
        jct_mgmt_init(&status);
        ASSERT_EQ(status, 0u);
    }
    void TearDown() override {
        uint32_t status = 0;
        // Comes before the settings are put back, so the junction service is taken down under the
        // same settings it was started with.
        jct_mgmt_cleanup(&status);
        RecordingJunction::reset();
        vx_cfg = saved;
        vx_derived = saved_derived;
        PolicyFixture::TearDown();
    }
    // Stores one junction record, with the database object closed again on return. A failed
    // assertion leaves only this helper, not SetUp, which goes on with its next step.
    void write(const char* point, uint32_t type, uint32_t flags = 0, const char* vhost = nullptr) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags, vhost);
        JunctionDB db(m_dbPath.c_str());
        int32_t status = -1;
        db.writeJunction(&d, point, &status);
        ASSERT_EQ(status, 0);
    }

    // One request: target, extra header lines ("Name: value"), the user ("unauthenticated" or a
    // name); junction: the connection's junction (not owned), else the stage looks it up.
    Outcome run(const char* target, std::initializer_list<std::pair<const char*, const char*>>
                                        headers = {},
                const char* user = "unauthenticated", Junction* junction = nullptr) {
        h_s_t ctx;
        std::memset(&ctx, 0, sizeof ctx);
        client_ident_init_http(&ctx.client_ident, 80, "10.0.0.9", 0);
        // The credentials decide which policy entry applies: "alice" meets user:alice, any other
        // name falls to any-other, and "unauthenticated" has its own entry.
        ctx.client_ident.creds = strcmp(user, "unauthenticated") == 0
                                     ? userinfotest::unauth_creds()
                                     : userinfotest::make_creds(user, {});
        ctx.user_name = const_cast<char*>(user);
        HTTPRequest request;
        EXPECT_EQ(request.getUrl().set(target), 0u) << target;
        request.setMethod("GET");
        for (const auto& h : headers) {
            // Cookies live in a set of their own on the request, apart from the headers, so a
            // cookie line given as a plain header would not be in that set.
            if (strcasecmp(h.first, "cookie") == 0) {
                addCookieToSet(request.getCookies(), h.second, strlen(h.second));
            } else {
                request.getHeaders().put(h.first, h.second);
            }
        }
        // Has to follow the header loop, since the host header selects the virtual host. Without a
        // match, as for other.example, the stage falls back to the longest prefix.
        ctx.virtual_host = jct_find_virtual_host(nullptr, &request);
        HTTPResponse response;
        Outcome out;
        {
            // The inner block ends the request: the connection holds the junction's use reference,
            // and leaving the block lets go of it before the caller can count users.
            ClientConnection connection;
            if (junction != nullptr) {
                connection.setJunction(junction, false);
            }
            // Drops only the recorded calls, so answers set with setAnswer before run stay in
            // force and the call count covers this request alone.
            RecordingJunction::clearCalls();
            process_junction(&ctx, &request, &response, &connection, nullptr, &out.status);
        }
        out.code = response.getStatusCode();
        const char* data = nullptr;
        uint64_t n = 0;
        // The body arrives in pieces; a zero length marks its end and a non-zero result stops the
        // loop as well.
        while (response.getMessageBody().doRead(&data, &n) == 0 && n != 0) {
            out.body.append(data, n);
        }
        const char* location = response.getHeaders().get("location");
        out.location = location != nullptr ? location : "";
        std::vector<RecordedCall> calls = RecordingJunction::calls();
        out.calls = calls.size();
        out.served = calls.empty() ? "" : calls.back().junction;
        // The context is torn down by hand, including the virtual host found above, which this
        // function owns. Deleting null, the case for most requests here, does nothing.
        delete ctx.virtual_host;
        ctx.pop_attrs.clear();
        client_ident_cleanup(&ctx.client_ident);
        halloc_free_all(&ctx);
        return out;
    }
    // The users of the junction of the point (the table's count of use references).
    static int32_t users(const char* point) {
        // The lookup takes a use reference itself, hence the subtraction: an idle junction counts
        // 1 while held here and is reported as 0. A point that is not found gives -1. The count
        // must be read before the release.
        Junction* j = nullptr;
        uint32_t status = 0;
        jct_find_junction(point, &j, &status);
        if (j == nullptr) {
            return -1;
        }
        int32_t n = j->activeUsers() - 1;
        jct_release_junction(j);
        return n;
    }

    vx_config_settings saved;
    vx_derived_settings saved_derived;
    TempDir m_db, m_cfg;
    std::string m_dbPath;
};

TEST_F(DispatchTest, VirtualHostFirstThenLongestPrefix) {
    // The shop.example rows succeed for a user who may not have /app: authorization follows the
    // junction chosen, and the virtual host's protected object does not fall under the alice rule
    // even when the path starts with /app.
    struct Case {
        const char* target;
        const char* host;
        const char* user;
        const char* body;  // what the serving junction answered
    } cases[] = {
        {"/app/x.html", nullptr, "alice", "/app /app/x.html"},
        {"/app", nullptr, "alice", "/app /app"},  // authorized point requests reach the junction
        {"/b/c/d", nullptr, "unauthenticated", "/b /b/c/d"},
        {"/application", nullptr, "unauthenticated", "/ /application"},  // not below /app
        {"/other", nullptr, "unauthenticated", "/ /other"},
        {"/app/x.html", "shop.example", "unauthenticated", "shop /app/x.html"},
        {"/b/y", "shop.example", "unauthenticated", "shop /b/y"},
        {"/b/y", "other.example", "unauthenticated", "/b /b/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + (c.host != nullptr ? c.host : "-"));
        Outcome o = c.host != nullptr ? run(c.target, {{"host", c.host}}, c.user)
                                      : run(c.target, {}, c.user);
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.code, 200u);
        EXPECT_EQ(o.body, c.body);
        EXPECT_EQ(o.calls, 1u);
    }
    // /app is alice's: others are refused before the junction is called.
    Outcome refused = run("/app/x.html");
    EXPECT_NE(refused.status, 0u);
    EXPECT_EQ(refused.calls, 0u);
    EXPECT_EQ(refused.code, 0u);  // cleared for the caller's error page
}

TEST_F(DispatchTest, JunctionPointRedirectComesBeforeAuthorization) {
    // With 0, a request for the bare point is answered with a redirect to the point plus "/"
    // before the policy is consulted.
    vx_cfg.server_authorize_jct_point_reqs = 0;
    vx_cfg.server_use_302_for_redirects = 1;
    // For /app?a=1, slashBeforeQuery 0 drops the query from the location, while 1 keeps it behind
    // the added slash.
    struct Case {
        const char* target;
        int slashBeforeQuery;
        const char* location;
    } cases[] = {
        {"/app", 0, "http://srv.example/app/"},
        {"/app?a=1", 0, "http://srv.example/app/"},
        {"/app?a=1", 1, "http://srv.example/app/?a=1"},
    };
    char host[] = "srv.example";
    vx_cfg.server_web_host_name = host;
    // Kept in a local because the setting holds only a pointer; the string has to live through the
    // last run of the test.
    std::string errors = std::string(KS_SOURCE_DIR) + "/data/vexgardd/errors";
    vx_cfg.content_error_dir = errors.data();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        vx_cfg.server_slash_before_query_on_redirect = c.slashBeforeQuery;
        // The unauthenticated user may not have /app, yet is sent to /app/ first.
        Outcome o = run(c.target, {{"host", "srv.example"}});
        EXPECT_EQ(o.code, 302u);
        EXPECT_EQ(o.location, c.location);
        // The stage produces the redirect itself, so no junction sees the request.
        EXPECT_EQ(o.calls, 0u);
    }
    // Below the point, authorization decides again.
    EXPECT_NE(run("/app/").status, 0u);
    vx_cfg.server_use_302_for_redirects = 0;
    EXPECT_EQ(run("/app", {{"host", "srv.example"}}).code, 301u);
}

TEST_F(DispatchTest, RootRequestsGoToTheCookieJunctionOnTheSecondPass) {
    Junction* app = nullptr;
    uint32_t status = 0;
    jct_find_junction("/app", &app, &status);
    ASSERT_NE(app, nullptr);
    ASSERT_NE(app->getStats(), nullptr);
    // Taken as a baseline, so the check below needs only the difference. The count goes up at the
    // junction that takes the request over, not at the root.
    const uint32_t before = app->getStats()->reprocess.load();
    jct_release_junction(app);

    vx_derived.process_root_requests = 0;  // never
    // /page.html matches only "/", the cookie names /app, and the URL becomes /app/page.html for
    // the second pass. That pass is authorized against /app, which is why the user has to be
    // alice.
    Outcome o = run("/page.html", {{"cookie", "KQ_JCT=/app"}}, "alice");
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.body, "/app /app/page.html");
    EXPECT_EQ(o.calls, 1u);  // the root junction was not asked
    EXPECT_EQ(app->getStats()->reprocess.load(), before + 1);

    struct Case {
        int rule;  // 0 never, 1 filter, 2 always
        const char* cookie;
        const char* referer;
        const char* body;
    } cases[] = {
        {2, "KQ_JCT=/app", nullptr, "/ /page.html"},         // always: stays at the root
        {0, "KQ_JCT=%2Fb", nullptr, "/b /b/page.html"},       // the value is URL-decoded
        {0, "KQ_JCT=b", nullptr, "/ /page.html"},             // not a point: ignored
        {0, "KQ_JCT=/nothing", nullptr, "/ /page.html"},      // only the root fronts it
        {0, nullptr, "http://srv/b/x.html", "/b /b/page.html"},  // the Referer's path
        {0, nullptr, "srv-without-slash", "/ /page.html"},
        {1, "KQ_JCT=/b", nullptr, "/b /b/page.html"},         // filter without a match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cookie != nullptr ? c.cookie : c.referer));
        vx_derived.process_root_requests = c.rule;
        Outcome out = c.cookie != nullptr ? run("/page.html", {{"cookie", c.cookie}}, "alice")
                                          : run("/page.html", {{"referer", c.referer}}, "alice");
        EXPECT_EQ(out.status, 0u);
        EXPECT_EQ(out.body, c.body);
        EXPECT_EQ(out.calls, 1u);
    }
    // A filter pattern that matches keeps the request at the root.
    char name[] = "root";
    char pattern[] = "/page*";
    // The numbers are the lengths of the two texts, 4 for "root" and 6 for "/page*", and must
    // change with them.
    config_stanza_entry entries[] = {{name, pattern, 4, 6}};
    vx_cfg.process_root_filter = {nullptr, 1, entries, entries + 1};
    vx_derived.process_root_requests = 1;
    EXPECT_EQ(run("/page.html", {{"cookie", "KQ_JCT=/b"}}).body, "/ /page.html");
    // The filter points into arrays local to this test, so it is emptied before they go out of
    // scope and TearDown runs.
    vx_cfg.process_root_filter = {};
}

TEST_F(DispatchTest, NotFoundAtTheRootIsReprocessedOnce) {
    // The 404 is an ordinary response with status 0, not a failure of the junction, so only the
    // response code tells the stage to look further.
    RecordingJunction::setAnswer("/", RecordingJunction::kNotFoundResponse);
    // The first setting turns reprocessing of 404s off, and the second turns it on again for the
    // root junction. A reprocessed request counts two calls, the root's and then /b's.
    struct Case {
        int dontReprocess;
        int reprocessRoot;
        const char* body;  // "" for the root's 404
    } cases[] = {
        {0, 0, "/b /b/x.html"},
        {1, 0, ""},
        {1, 1, "/b /b/x.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dontReprocess * 10 + c.reprocessRoot);
        vx_cfg.junction_dont_reprocess_jct_404s = c.dontReprocess;
        vx_cfg.junction_reprocess_root_jct_404s = c.reprocessRoot;
        Outcome o = run("/x.html", {{"cookie", "KQ_JCT=/b"}});
        EXPECT_EQ(o.status, 0u);
        if (*c.body == '\0') {
            EXPECT_EQ(o.code, 404u);
            EXPECT_EQ(o.calls, 1u);
        } else {
            EXPECT_EQ(o.body, c.body);
            EXPECT_EQ(o.calls, 2u);
        }
    }
    // A second pass that would ask again is not repeated: /b's 404 stays.
    vx_cfg.junction_dont_reprocess_jct_404s = 0;
    RecordingJunction::setAnswer("/b", RecordingJunction::kNotFoundResponse);
    // The Referer names /app, a further candidate besides the cookie's /b. Two calls with /b last
    // show that the second 404 ends the search.
    Outcome o = run("/x.html", {{"cookie", "KQ_JCT=/b"}, {"referer", "http://srv/app/y"}});
    EXPECT_EQ(o.code, 404u);
    EXPECT_EQ(o.calls, 2u);
    EXPECT_EQ(o.served, "/b");
}

TEST_F(DispatchTest, BackEndFailuresAsTheClientSeesThem) {
    // Remote types have their failures translated, such as 0x38cf0432 to 0x38cf04d7, unless
    // noRemoteCodes is set; codes without a translation, such as 0x38cf0428, pass unchanged. The
    // hard limit 0x38cfc5d5 becomes 0x38cf0432 and is not translated again; a local junction
    // reports it that way only with noRemoteCodes set.
    struct Case {
        uint32_t type;
        uint32_t status;
        int noRemoteCodes;
        uint32_t reported;
    } cases[] = {
        {JCT_TYPE_TCP, 0x38cf0432, 0, 0x38cf04d7},
        {JCT_TYPE_SSL, 0x38cf043b, 0, 0x38cf04d3},
        {JCT_TYPE_TCP, 0x38cf07a0, 0, 0x38cf04d5},
        {JCT_TYPE_TCP, 0x38cfc5d5, 0, 0x38cf0432},
        {JCT_TYPE_TCP, 0x38cf0432, 1, 0x38cf0432},
        {JCT_TYPE_TCP, 0x38cfc5d5, 1, 0x38cf0432},
        {JCT_TYPE_LOCAL, 0x38cf0432, 0, 0x38cf0432},
        {JCT_TYPE_LOCAL, 0x38cfc5d5, 0, 0x38cfc5d5},
        {JCT_TYPE_LOCAL, 0x38cfc5d5, 1, 0x38cf0432},
        {JCT_TYPE_TCP, 0x38cf0428, 0, 0x38cf0428},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.status));
        vx_cfg.junction_no_remote_jct_error_status_codes = c.noRemoteCodes;
        JunctionDefinition d;
        test_definition(&d, "/kind", c.type);
        // Built outside the tables and handed straight to the connection, which allows the local
        // type that the fixture's factory does not create. It is not owned by the connection and
        // so must outlive the run.
        RecordingJunction j("/kind", c.type);
        ASSERT_EQ(j.configure(d), 0u);
        RecordingJunction::setAnswer("/kind", RecordingJunction::kStatus, c.status);
        Outcome o = run("/kind/x", {}, "alice", &j);
        EXPECT_EQ(o.status, c.reported);
        EXPECT_EQ(o.calls, 1u);
        EXPECT_EQ(o.code, 0u);
    }
    // Through the table, as the issue's acceptance puts it.
    vx_cfg.junction_no_remote_jct_error_status_codes = 0;
    RecordingJunction::setAnswer("/down", RecordingJunction::kStatus, 0x38cf0432);
    EXPECT_EQ(run("/down/x").status, 0x38cf04d7u);
}

TEST_F(DispatchTest, TheJunctionIsReleasedOncePerRequest) {
    // Counts are compared with those before the requests: a reference left behind would end
    // higher, one released twice lower.
    const int32_t root = users("/");
    const int32_t app = users("/app");
    const int32_t b = users("/b");
    // Rules out the -1 of a missing junction, which would otherwise equal itself at the end and
    // let the check pass without testing anything.
    ASSERT_GE(root, 0);
    run("/app/x.html", {}, "alice");
    run("/app/x.html");  // refused
    run("/nothing/here");
    vx_derived.process_root_requests = 0;
    run("/page.html", {{"cookie", "KQ_JCT=/b"}});  // two junctions, two passes
    RecordingJunction::setAnswer("/", RecordingJunction::kNotFoundResponse);
    // 2 keeps the request at the root at first, so it is the root's 404, not the root-request
    // rule, that can lead to /b.
    vx_derived.process_root_requests = 2;
    run("/x.html", {{"cookie", "KQ_JCT=/b"}});
    run("/app/y", {{"host", "shop.example"}});  // the virtual host's junction: not the stage's
    EXPECT_EQ(users("/"), root);
    EXPECT_EQ(users("/app"), app);
    EXPECT_EQ(users("/b"), b);
}

TEST(RefererPath, Cases) {
    struct Case {
        const char* referer;
        const char* path;  // null: not used
    } cases[] = {
        {"http://srv/app/x.html", "/app/x.html"},
        {"https://srv:443/a/b?q=1", "/a/b?q"},   // cut at "="
        {"http://srv/a b", "/a"},                // cut at a space
        {"http:\\\\srv\\app\\x", "/app/x"},       // back slashes count as "/"
        {"//srv/a/b/c", "/c"},                   // a leading run of slashes does not count
        {"http://srv", nullptr},
        {"srv", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referer);
        std::string path;
        EXPECT_EQ(jct_referer_path(c.referer, &path), c.path != nullptr);
        if (c.path != nullptr) {
            EXPECT_EQ(path, c.path);
        }
    }
    std::string path;
    // A request without a Referer header may pass its null straight in; it counts as no path.
    EXPECT_FALSE(jct_referer_path(nullptr, &path));
}

TEST(ClientConnectionTest, CacheKeyAndFlagsOnlyWhenCacheable) {
    ClientConnection c;
    c.setCacheKey("/x");  // not cacheable: no key
    c.addCacheFlags(1);
    EXPECT_EQ(c.getCacheKey(), nullptr);
    EXPECT_EQ(c.getCacheFlags(), 0u);
    c.setCacheable(true);
    c.setCacheKey("/x");
    c.addCacheFlags(0x10000);
    EXPECT_STREQ(c.getCacheKey(), "/x");
    // Exactly 0x10000 shows that the flag 1 added before setCacheable was dropped, not held back
    // until caching was allowed.
    EXPECT_EQ(c.getCacheFlags(), 0x10000u);
    c.addPopFlags(POP_NO_AUDIT);
    c.addPopFlags(POP_NO_COMPRESSION);
    // The flags accumulate: 0x28 is 0x20 and 0x08 together, one bit from each call.
    EXPECT_EQ(c.getPopFlags(), 0x28u);
}

}  // namespace
