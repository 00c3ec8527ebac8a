/*
 * Runs protected-object decisions against a small in-memory policy and compares the outcome,
 * status, flags and side effects with tables of expected values. The first test exercises name
 * normalisation alone; the others go through a fixture that loads the policy, names the server
 * "srv", configures three authentication levels and holds one request context. A test usually
 * picks a user with as(), then calls authorize(), whose results land in the fixture's status,
 * stepUp and pop members and in the context. Context and request outlive a single decision, so
 * table loops reset what an earlier row could leave behind. Some tests also change process-wide
 * settings and put them back at their end.
 */
#include "reverseproxy/daemon/azn/azn_authorize.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/azn/rules_data.h"
#include "reverseproxy/daemon/http/icap/icap_server.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"

namespace {

using userinfotest::make_creds;

// A null expected name means the path must be refused; the text left in a refused name is not
// checked, so nothing may rely on it.
TEST(VXObjNameTest, Normalisation) {
    struct Case {
        const char* path;
        const char* name;  // null: invalid
    } cases[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a /b", "/a/b"},     // a space before "/" goes
        {"/a/ b", "/a/b"},     // spaces after "/" go
        {"/a\tb", "/a b"},     // a tab inside becomes one space
        {"/a  b", "/a  b"},    // each space stays one space
        {"/a/", "/a"},         // one trailing "/" goes
        {"/ ", "/"},
        {"/a/.b/..c/...", "/a/.b/..c/..."},
        {"a/b", nullptr},      // not absolute
        {"", nullptr},
        {"/a//b", nullptr},
        {"//", nullptr},
        {"/a/ /b", nullptr},   // "/" after dropped blanks is still "//"
        {"/a\nb", nullptr},
        {"/a\rb", nullptr},
        // Dot segments would name another object than the policy sees.
        {"/a/./b", nullptr},
        {"/a/../b", nullptr},
        {"/a/..", nullptr},
        {"/.", nullptr},
        {"/a/. /b", nullptr},  // the blank before "/" goes, leaving "."
    };
    for (const Case& c : cases) {
        VXObjName name(c.path);
        EXPECT_EQ(name.isValid(), c.name != nullptr) << c.path;
        if (c.name != nullptr) {
            EXPECT_STREQ(name.getText(), c.name) << c.path;
        }
    }
    // The component's own leading "/" is skipped, so "srv" and then "/docs/a.html" give single
    // slashes throughout. Appending to "/" adds no second slash, hence "/x" and not "//x".
    VXObjName joined("/Vexgard");
    joined.append("srv");
    joined.append("/docs/a.html");
    EXPECT_STREQ(joined.getText(), "/Vexgard/srv/docs/a.html");
    VXObjName root("/");
    root.append("x");
    EXPECT_STREQ(root.getText(), "/x");
    // The joined text is normalised again as a whole: the name becomes ".../a.html/..", whose last
    // segment is "..", so a valid name turns invalid through append.
    joined.append("..");
    EXPECT_FALSE(joined.isValid());
}

// An object without an entry of its own takes the policy of the nearest name above it. So
// "/Vexgard/srv/docs/b.html" falls back to "open" from "/Vexgard", where bob may read, while
// "staff/x" gets the rule set on "staff". The ACL "alice" gives others T without r, so their read
// is denied; the objects that build a response use it to force that denial. Changing an entry
// changes the expected values of the tests below.
const char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[acl:alice]
user:alice = Tr
any-other = T
unauthenticated = T

[pop:privacy]
qop = privacy

[pop:reauth]
attr.reauth = yes

[pop:stale]
reauth-max-age = 60
attr.reauth = yes

[pop:stepup]
auth-level = 2

[pop:stepup-past-levels]
auth-level = 3

[pop:flags]
attr.document-cache-control = No-Cache
attr.document-compression = NO
attr.response-buffer-control = streaming
attr.request-buffer-control = bypass
attr.audithttp = no
attr.preserve-inactivity-time = 1
attr.ICAP = icap-a
attr.ICAP = icap-b
attr.HTTPTransformation = Other=x
attr.HTTPTransformation = Response=resp-rule
attr.HTTPTransformation = Request=req-rule
attr.HTTP_REQUEST_HEADERS = X-Decided:  yes

[pop:redirect]
attr.HTTP_RESPONSE_CODE = 302
attr.HTTP_RESPONSE_HEADERS = Location: /elsewhere

[pop:bad-header]
attr.HTTP_REQUEST_HEADERS = no-colon

[pop:save]
attr.HTTP_RESPONSE_CODE = 302
attr.HTTP_RESPONSE_HEADERS = Location: /login-first
attr.SAVE_POST_AUTH_REQ = 1

[rule:staff]
rule = AZN_CRED_GROUPS in ["staff"]
reason = staff only

[rule:needs-tag]
rule = VRVX_hd_x-tag == "a<b"

[object:/Vexgard]
acl = open

[object:/Vexgard/srv/ruledata]
rule = needs-tag

[object:/Vexgard/srv/docs/a.html]
acl = alice

[object:/Vexgard/srv/privacy]
pop = privacy

[object:/Vexgard/srv/reauth]
pop = reauth

[object:/Vexgard/srv/stale]
pop = stale

[object:/Vexgard/srv/stepup]
pop = stepup

[object:/Vexgard/srv/stepup-past-levels]
pop = stepup-past-levels

[object:/Vexgard/srv/flags]
pop = flags

[object:/Vexgard/srv/redirect]
acl = alice
pop = redirect

[object:/Vexgard/srv/bad-header]
pop = bad-header

[object:/Vexgard/srv/staff]
rule = staff

[object:/Vexgard/srv/save]
acl = alice
pop = save

[rule:own-url]
rule = azn_dynadi_target_url == "http://h/own-url"

[object:/Vexgard/srv/own-url]
rule = own-url
)";

// A junction with or without the rule-failure-reason option (-R).
class OptionJunction : public TestJunction {
  public:
    // The options go straight into m_flags, as the base constructor is given just the mount point
    // and type.
    explicit OptionJunction(uint32_t flags) : TestJunction("/app", JCT_TYPE_TCP) { m_flags = flags; }
};

// Tests share no context: gtest builds a new fixture object for each one. Within a test, however,
// ctx, request and the three results are reused by successive decisions.
class AuthorizeTest : public userinfotest::PolicyFixture {
  protected:
    std::string policy() const override { return kPolicy; }
    void SetUp() override {
        PolicyFixture::SetUp();
        // The context is a plain record with no constructor to rely on. Zeroing it gives an empty
        // pop_attrs and a blank client identity, which the first as() call hands to
        // client_ident_cleanup.
        std::memset(&ctx, 0, sizeof ctx);
        // Must equal the segment after "/Vexgard/" in the policy's object names; with another
        // value the entries under "/Vexgard/srv" would no longer apply.
        vx_cfg.server_server_name = const_cast<char*>("srv");
        // Levels 0 to 2.
        static char key[] = "level";
        // These texts and the entry array are static because vx_cfg keeps pointers to them after
        // SetUp has returned.
        static char unauth[] = "unauthenticated";
        static char password[] = "password";
        static char token[] = "token-card";
        // The position in the array is the level: "unauthenticated" is 0, "password" 1,
        // "token-card" 2. The two numbers of an entry are the lengths of its key and value, 5 for
        // "level" and 10 for "token-card", so they must change with the texts.
        static config_stanza_entry levels[] = {
            {key, unauth, 5, 15}, {key, password, 5, 8}, {key, token, 5, 10}};
        vx_cfg.authentication_levels = {nullptr, 3, levels, levels + 3};
        // Comes after the assignment so that the level mapping follows the new entries; TearDown
        // calls it again after emptying them for the same reason.
        map_auth_levels();
    }
    void TearDown() override {
        // The attribute arrays are malloc'd and belong to the context's holder, which here is the
        // fixture, so they have to be released by hand.
        ctx.pop_attrs.clear();
        client_ident_cleanup(&ctx.client_ident);
        halloc_free_all(&ctx);
        vx_cfg.server_server_name = nullptr;
        vx_cfg.authentication_levels = {};
        vx_cfg.http_transformations = {};
        map_auth_levels();
        PolicyFixture::TearDown();
    }
    // The request context of a user's request over HTTP (protocol 0) or HTTPS (2).
    void as(const char* user, int32_t protocol = 0,
            std::initializer_list<std::pair<const char*, const char*>> attrs = {}) {
        // Table loops call this once per row, so the identity of the previous row is released
        // before a new one is written over it.
        client_ident_cleanup(&ctx.client_ident);
        // The protocol decides the quality of protection the client has: the "privacy" object
        // refuses alice over 0 and admits her over 2.
        if (protocol == 2) {
            client_ident_init_https(&ctx.client_ident, 443, "10.0.0.9", 0);
        } else {
            client_ident_init_http(&ctx.client_ident, 80, "10.0.0.9", 0);
        }
        // The attributes reach the credential of a named user; for "unauthenticated" they are
        // ignored.
        ctx.client_ident.creds = std::strcmp(user, "unauthenticated") == 0
                                     ? userinfotest::unauth_creds()
                                     : make_creds(user, attrs);
        // Keeps the caller's pointer, so the text must outlive the decisions made with it; the
        // tests pass string literals.
        ctx.user_name = const_cast<char*>(user);
    }
    // Asks for the read action on a path relative to the server's branch. Without a response
    // argument the decision cannot build one, and a denial that could have done so ends as a plain
    // status.
    bool authorize(const char* path, Junction* junction = nullptr,
                   HTTPResponse* response = nullptr) {
        return authorizeRequest(&ctx, &ctx.client_ident, junction, &request, response, nullptr,
                                path, VX_AZN_ACTION_READ, &stepUp, &pop, &status);
    }
    h_s_t ctx;
    HTTPRequest request;
    // Not cleared between calls, so authorizeRequest has to write it: in the outcome table a row
    // leaving 3 is followed by one that expects 0.
    uint32_t stepUp = 0;
    uint32_t pop = 0;
    unsigned long status = 0;
};

// Tells two kinds of refusal apart. A policy denial returns false with status 0, because a
// decision was made; a malformed name or action returns false with its own status.
TEST_F(AuthorizeTest, ObjectNamesUnderTheServer) {
    struct Case {
        const char* user;
        const char* path;
        // Must hold exactly one known bit. 3 is read and modify together, 0 is none and 128 lies
        // past the highest bit, 64, so the three are refused as invalid; modify alone is valid,
        // but alice's "Tr" does not grant it.
        uint32_t action;
        bool allowed;
        unsigned long status;
    } cases[] = {
        // One object, however the path is written: alice may read it, bob may not.
        {"alice", "./docs/a.html", VX_AZN_ACTION_READ, true, 0},
        {"alice", "docs/a.html", VX_AZN_ACTION_READ, true, 0},
        {"alice", "/docs/a.html", VX_AZN_ACTION_READ, true, 0},
        {"bob", "./docs/a.html", VX_AZN_ACTION_READ, false, 0},
        {"bob", "/docs/a.html/", VX_AZN_ACTION_READ, false, 0},
        {"bob", "docs/b.html", VX_AZN_ACTION_READ, true, 0},
        {"bob", "", VX_AZN_ACTION_READ, true, 0},
        // Names that are no object: refused before any decision.
        {"bob", "docs//a.html", VX_AZN_ACTION_READ, false, VX_AZN_INVALID_OBJECT},
        {"bob", "docs/a\n.html", VX_AZN_ACTION_READ, false, VX_AZN_INVALID_OBJECT},
        {"bob", "private/../docs/b.html", VX_AZN_ACTION_READ, false, VX_AZN_INVALID_OBJECT},
        {"bob", "docs/./b.html", VX_AZN_ACTION_READ, false, VX_AZN_INVALID_OBJECT},
        // The same name asked again, and a good one after a refused one, decide as before.
        {"bob", "docs/./b.html", VX_AZN_ACTION_READ, false, VX_AZN_INVALID_OBJECT},
        {"bob", "docs/b.html", VX_AZN_ACTION_READ, true, 0},
        {"bob", "docs/b.html", VX_AZN_ACTION_READ, true, 0},
        {"bob", "docs/a.html", VX_AZN_ACTION_READ, false, 0},
        // One action bit at a time.
        {"alice", "docs/a.html", 3, false, VX_AZN_INVALID_ACTION},
        {"alice", "docs/a.html", 0, false, VX_AZN_INVALID_ACTION},
        {"alice", "docs/a.html", 128, false, VX_AZN_INVALID_ACTION},
        {"alice", "docs/a.html", VX_AZN_ACTION_MODIFY, false, 0},
    };
    for (const Case& c : cases) {
        as(c.user);
        // 99 is none of the expected statuses, so a call that returned without writing the status
        // would fail the comparison.
        unsigned long st = 99;
        azn_status_t azn = 0;
        // No permission list is passed, which is what allows the null reason argument; with a list
        // of the caller's own it would be required.
        EXPECT_EQ(checkObjectAccess(&ctx.client_ident, c.path, c.action, nullptr, nullptr,
                                    AZN_C_INVALID_HANDLE, AZN_C_INVALID_HANDLE, nullptr, 0, &st,
                                    &azn),
                  c.allowed)
            << c.user << " " << c.path << " " << c.action;
        EXPECT_EQ(st, c.status) << c.user << " " << c.path << " " << c.action;
    }
    // The same path under another server name is another object (bob may read it there).
    struct Server {
        // "other" and "srv2" have no entries and fall back to the open ACL. "srv2" also shows that
        // whole segments are compared, not a prefix, and the return to "srv" that no earlier
        // server's result is carried over.
        const char* name;
        bool bobAllowed;
    } servers[] = {
        {"other", true}, {"srv", false}, {"srv/", false}, {"srv2", true}, {"srv", false}};
    // One row per server, so the setting's address changes along with its text and the two "srv"
    // rows differ in address. The rows must match the table's length, and 8 bytes hold the longest
    // name, "other", with its terminator.
    static char names[5][8];
    for (size_t i = 0; i < std::size(servers); ++i) {
        std::strcpy(names[i], servers[i].name);
        vx_cfg.server_server_name = names[i];
        as("bob");
        unsigned long st = 99;
        EXPECT_EQ(checkObjectAccess(&ctx.client_ident, "docs/a.html", VX_AZN_ACTION_READ, nullptr,
                                    nullptr, AZN_C_INVALID_HANDLE, AZN_C_INVALID_HANDLE, nullptr, 0,
                                    &st, nullptr),
                  servers[i].bobAllowed)
            << servers[i].name;
    }
    vx_cfg.server_server_name = const_cast<char*>("srv");
    // The caller sees "Forbidden" for a name that is no object.
    as("alice");
    // checkObjectAccess reports such a name as VX_AZN_INVALID_OBJECT; authorizeRequest replaces
    // that status before it returns.
    EXPECT_FALSE(authorize("docs//a.html"));
    EXPECT_EQ(status, VX_AZN_FORBIDDEN);
    EXPECT_FALSE(authorize("docs/../docs/a.html"));
    EXPECT_EQ(status, VX_AZN_FORBIDDEN);
}

// Covers how a raw decision is turned into the status a caller sees. Return value and status must
// be read together: the "rule on -R" row is allowed with a nonzero status.
TEST_F(AuthorizeTest, OutcomesOfTheDecision) {
    OptionJunction plain(0);
    OptionJunction withReason(JCT_RULEREASON);
    struct Case {
        const char* name;
        const char* user;
        int32_t protocol;
        // With 1 the same user, protocol and object pass the "reauth" POP, so a completed
        // reauthentication satisfies the attribute.
        uint32_t reauthenticated;
        const char* path;
        Junction* junction;
        bool allowed;
        unsigned long status;
        // Also set when the status is not the step-up one: an unauthenticated user gets
        // VX_AZN_FORBIDDEN with level 2, and level 3, past the highest configured level 2, is
        // reported along with VX_AZN_BAD_STEPUP_LEVEL.
        uint32_t stepUp;
    } cases[] = {
        {"open", "bob", 0, 0, "index.html", nullptr, true, 0, 0},
        {"denied", "bob", 0, 0, "docs/a.html", nullptr, false, VX_AZN_FORBIDDEN, 0},
        {"privacy over http", "alice", 0, 0, "privacy/x", nullptr, false,
         VX_AZN_PRIVACY_REQUIRED, 0},
        {"privacy over https", "alice", 2, 0, "privacy/x", nullptr, true, 0, 0},
        {"reauth pop", "alice", 2, 0, "reauth", nullptr, false, VX_AZN_REAUTH_REQUIRED, 0},
        {"reauth pop, reauthenticated", "alice", 2, 1, "reauth", nullptr, true, 0, 0},
        {"step-up", "alice", 0, 0, "stepup/page", nullptr, false, VX_AZN_STEPUP_REQUIRED, 2},
        {"step-up, unauthenticated", "unauthenticated", 0, 0, "stepup/page", nullptr, false,
         VX_AZN_FORBIDDEN, 2},
        {"step-up past the levels", "alice", 0, 0, "stepup-past-levels", nullptr, false,
         VX_AZN_BAD_STEPUP_LEVEL, 3},
        // A rule failure with a reason passes on a -R junction, with the reason for the back end.
        {"rule on -R", "alice", 0, 0, "staff/x", &withReason, true, VX_AZN_RULE_REASON_PASSED, 0},
        {"rule without -R", "alice", 0, 0, "staff/x", &plain, false, VX_AZN_FORBIDDEN, 0},
        {"rule without junction", "alice", 0, 0, "staff/x", nullptr, false, VX_AZN_FORBIDDEN, 0},
        {"decision header without colon", "alice", 0, 0, "bad-header", nullptr, true,
         VX_AZN_BAD_DECISION_HEADER, 0},
    };
    for (const Case& c : cases) {
        as(c.user, c.protocol);
        ctx.reauthenticated = c.reauthenticated;
        // The reason and level are reset by hand; otherwise the values of an earlier row could
        // satisfy or break the checks of a later one.
        ctx.failure_reason = nullptr;
        ctx.authn_level = 0;
        // The "rule on -R" row leaves VR_AZN_FAILURE in the shared request, and the next row
        // expects that header to be absent.
        request.getHeaders().removeAll();
        EXPECT_EQ(authorize(c.path, c.junction), c.allowed) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(stepUp, c.stepUp) << c.name;
        const char* header = request.getHeaders().get("VR_AZN_FAILURE");
        bool onR = c.junction == &withReason;
        EXPECT_STREQ(header, onR ? "staff only" : nullptr) << c.name;
        // The 12 characters compared are "rule without", which selects both the row without -R and
        // the row without a junction. The reason goes to one place or the other: to the request
        // header when the failure is passed on, to the context when it is denied.
        bool ruleDenied = std::strncmp(c.name, "rule without", 12) == 0;
        EXPECT_STREQ(ctx.failure_reason, ruleDenied ? "staff only" : nullptr) << c.name;
        // For these two statuses the context's level must be the required one if the status asks
        // for step-up or the user is unauthenticated, and 0 otherwise. So "denied" for bob expects
        // 0, while the unauthenticated step-up row expects 2.
        if (c.status == VX_AZN_STEPUP_REQUIRED || c.status == VX_AZN_FORBIDDEN) {
            EXPECT_EQ(ctx.authn_level, c.status == VX_AZN_STEPUP_REQUIRED ||
                                               std::strcmp(c.user, "unauthenticated") == 0
                                           ? c.stepUp
                                           : 0u)
                << c.name;
        }
    }
}

// A credential older than the POP allows: the denial asks for reauthentication.
TEST_F(AuthorizeTest, StaleCredentialAsksForReauthentication) {
    // The "stale" POP accepts an age of 60, and an authentication time of 1000 is long past, so
    // the credential is too old whenever the test runs.
    as("alice", 2, {{azn_cred_auth_time, "1000"}});
    EXPECT_FALSE(authorize("stale"));
    EXPECT_EQ(status, VX_AZN_REAUTH_REQUIRED);
    // The flag must be there although the request was refused, so the POP flags are filled in on
    // this denial too.
    EXPECT_EQ(pop & VX_POP_REAUTH, VX_POP_REAUTH);
    // Reauthentication already pending at this level: a plain denial.
    ctx.reauthentication = 1;
    EXPECT_FALSE(authorize("stale"));
    EXPECT_EQ(status, VX_AZN_FORBIDDEN);
}

TEST_F(AuthorizeTest, PopFlagsHeadersAndNames) {
    static char name[] = "rule";
    static char value[] = "x";
    static config_stanza_entry rules[] = {{name, value, 4, 1}};
    vx_cfg.http_transformations = {nullptr, 1, rules, rules + 1};
    // bob may read "flags" through the inherited open ACL, so the checks below concern the
    // attributes of a permitted request.
    as("bob");
    // The ICAP server names are read only once some ICAP server is configured.
    ASSERT_EQ(icap_server_count(), 0u);
    // The POP names two ICAP servers, yet index 0 stays null on this first decision because no
    // server is configured.
    EXPECT_TRUE(authorize("flags"));
    EXPECT_EQ(ctx.pop_attrs.get(0), nullptr);
    auto* server = new ICAPServer();
    ASSERT_EQ(server->init("icap-a", "icap://127.0.0.1/x", ICAPServer::kReqmod, 1), 0u);
    // The table is process-wide, so the zero count asserted earlier holds just as long as no other
    // test has left a server in it.
    ICAPServerTable::global().put("icap-a", server);
    // Empties the holder so that the arrays checked below can come from the second decision alone.
    ctx.pop_attrs.clear();
    EXPECT_TRUE(authorize("flags"));
    EXPECT_EQ(status, 0u);
    // An exact comparison: the six flags add up to 0xf9, which leaves 0x02 (public cache) and 0x04
    // (reauth) unset. The policy writes "No-Cache" and "NO", so these values are matched without
    // regard to case.
    EXPECT_EQ(pop, VX_POP_NO_CACHE | VX_POP_NO_COMPRESSION | VX_POP_RESPONSE_STREAMING |
                       VX_POP_FLAG_NO_HTTP_AUDIT | VX_POP_PRESERVE_INACTIVITY |
                       VX_POP_REQUEST_STREAMING);
    // The policy has two blanks after the colon; they are not part of the header value.
    EXPECT_STREQ(request.getHeaders().get("X-Decided"), "yes");
    char** icap = ctx.pop_attrs.get(0);
    ASSERT_NE(icap, nullptr);
    EXPECT_STREQ(icap[0], "icap-a");
    EXPECT_STREQ(icap[1], "icap-b");
    EXPECT_EQ(icap[2], nullptr);
    char** pair = ctx.pop_attrs.get(1);
    ASSERT_NE(pair, nullptr);
    // The pair has fixed places whatever the policy's order: "Response=" is listed before
    // "Request=" but lands at index 1, and "Other=x" is left out.
    EXPECT_STREQ(pair[0], "Request=req-rule");
    EXPECT_STREQ(pair[1], "Response=resp-rule");
    EXPECT_EQ(ctx.pop_attrs.get(2), nullptr);
}

// bob is denied by the ACL, and the POP's code and header then turn the denial into a redirect.
// The return value stays false: the caller must send the response that was built and not forward
// the request.
TEST_F(AuthorizeTest, DecisionBuildsTheResponse) {
    as("bob");
    HTTPResponse response;
    EXPECT_FALSE(authorize("redirect", nullptr, &response));
    EXPECT_EQ(status, VX_AZN_RESPONSE_GENERATED);
    EXPECT_EQ(response.getStatusCode(), 302u);
    EXPECT_STREQ(response.getHeaders().get("location"), "/elsewhere");
    // The decision carries no body, so the generated response states a length of 0.
    EXPECT_STREQ(response.getHeaders().get("content-length"), "0");
    // Without a response to fill, the same denial is a plain one.
    EXPECT_FALSE(authorize("redirect"));
    EXPECT_EQ(status, VX_AZN_FORBIDDEN);
}

// "SAVE_POST_AUTH_REQ": the request is kept on a session, made for it when the request has
// none, and the browser gets the new session's cookie with the generated response.
class SavedRequestTest : public AuthorizeTest {
  protected:
    void SetUp() override {
        AuthorizeTest::SetUp();
        // Copied after the base SetUp, so the copy holds the server name and levels; restoring it
        // leaves the base TearDown the state it expects to undo.
        saved = vx_cfg;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        // The cache starts after its limits are set and is shut down before they are restored, so
        // it does not run under changed settings.
        ASSERT_EQ(authn_cache_init(), 0u);
    }
    void TearDown() override {
        authn_cache_shutdown();
        vx_cfg = saved;
        AuthorizeTest::TearDown();
    }
    vx_config_settings saved;
};

TEST_F(SavedRequestTest, TheRequestGetsASession) {
    as("unauthenticated");
    HTTPResponse response;
    EXPECT_FALSE(authorize("save", nullptr, &response));
    EXPECT_EQ(status, VX_AZN_RESPONSE_GENERATED);
    EXPECT_EQ(response.getStatusCode(), 302u);
    EXPECT_STREQ(response.getHeaders().get("location"), "/login-first");
    // The zeroed context starts with no cookie, so a non-null one was made during this decision.
    // The assertion ends the test on null, before the next line reads the first character.
    ASSERT_NE(ctx.session_cookie, nullptr);
    EXPECT_NE(ctx.session_cookie[0], '\0');
}

// A dynamic-URL object decides for the requests it maps; the others keep the junction's name.
TEST_F(AuthorizeTest, DynamicUrlObjectsDecide) {
    // mkdtemp overwrites the trailing X's in place, so this has to be a writable array.
    char dir[] = "/tmp/azn_dynurlXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/dynurl.conf";
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before dynurl_init reads it.
    std::ofstream(path) << "/docs/a.html /app/run?id=5\n";
    // The setting borrows the string's buffer; it is set back to null before path goes out of
    // scope.
    vx_cfg.server_dynurl_map = const_cast<char*>(path.c_str());
    dynurl_init();
    OptionJunction junction(0);
    struct Case {
        const char* user;
        const char* target;
        bool allowed;
    } cases[] = {
        {"bob", "/App/Run?ID=5", false},
        {"alice", "/app/run?id=5", true},
        {"bob", "/app/run?id=6", true},
    };
    // "/App/Run?ID=5" maps to "/docs/a.html" despite its case, so bob is refused although he may
    // read "index.html". With id=6 nothing maps, the passed name "index.html" decides, and he is
    // admitted.
    for (const Case& c : cases) {
        as(c.user);
        ASSERT_EQ(request.getUrl().set(c.target), 0u) << c.target;
        EXPECT_EQ(authorize("index.html", &junction), c.allowed) << c.user << " " << c.target;
        EXPECT_EQ(status, c.allowed ? 0u : VX_AZN_FORBIDDEN) << c.user << " " << c.target;
    }
    // A query holding a line break is refused before any decision.
    as("alice");
    // The check depends on the URL parser accepting the encoded line feed; if set() refuses it,
    // there is no request to decide on.
    if (request.getUrl().set("/app/run?id=5%0A") == 0) {
        EXPECT_FALSE(authorize("index.html", &junction));
        EXPECT_EQ(status, VX_DYNURL_BAD_REQUEST);
    }
    // The file goes first because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
    dynurl_init();
    vx_cfg.server_dynurl_map = nullptr;
}

// A rule asking for a header: the decision is asked once more with the header added.
// Decisions one after the other on one thread (which keeps its decision lists from one to the
// next): each sees its own request's URL and data only.
TEST_F(AuthorizeTest, EachDecisionSeesItsOwnRequest) {
    // The "own-url" rule compares the request's target URL; the switch is process-wide and is
    // turned off again at the end of the test.
    vxaznrule_set_dynadi(true);
    struct Case {
        const char* path;  // of the request and the object
        const char* tag;   // the x-tag header (null: none)
        bool allowed;
    } cases[] = {
        {"/own-url", nullptr, true},     {"/own-url/x", nullptr, false},
        {"/own-url", nullptr, true},     {"/ruledata", "a<b", true},
        {"/ruledata", nullptr, false},   {"/own-url", "a<b", true},
        {"/docs/a.html", nullptr, true}, {"/own-url", nullptr, true},
    };
    for (const Case& c : cases) {
        as("alice");
        request.getHeaders().removeAll();
        request.getHeaders().put("host", "h");
        if (c.tag != nullptr) {
            request.getHeaders().put("x-tag", c.tag);
        }
        ASSERT_EQ(request.getUrl().set(c.path), 0u);
        EXPECT_EQ(authorize(c.path + 1), c.allowed) << c.path << (c.tag ? " with tag" : "");
    }
    vxaznrule_set_dynadi(false);
}

// The rule needs the x-tag header, which the first decision does not have. The expected value
// contains "<", so the header text must reach the rule unaltered, even though that character is
// markup in XML.
TEST_F(AuthorizeTest, RulesDataOnDemand) {
    struct Case {
        const char* header;  // null: none
        bool allowed;
    } cases[] = {{"a<b", true}, {"other", false}, {nullptr, false}};
    for (const Case& c : cases) {
        as("alice");
        // The request is shared by the rows, so the previous tag has to go, above all for the last
        // row, which expects none.
        request.getHeaders().remove("x-tag");
        if (c.header != nullptr) {
            request.getHeaders().put("x-tag", c.header);
        }
        EXPECT_EQ(authorize("ruledata"), c.allowed) << (c.header ? c.header : "none");
        // A missing header ends as VX_AZN_FORBIDDEN, the same as a wrong one; the caller does not
        // see VX_AZN_MORE_RULE_DATA here.
        EXPECT_EQ(status, c.allowed ? 0u : VX_AZN_FORBIDDEN) << (c.header ? c.header : "none");
    }
}

}  // namespace
