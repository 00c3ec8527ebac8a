// plxseas as the authorization runtime loads it: started from the runtime's settings, asked
// through azn_decision_access_allowed_ext on objects whose POP names it, against the test
// decision point (tests/plxs_peer/plxs_pdp.py) over HTTP and HTTPS on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/secret.h"
#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/plxs_peer/plxs_pdp_process.h"

namespace {

namespace fs = std::filesystem;

// Objects under /Vexgard/web1/app inherit the open ACL and take the POP that names plxs. Those
// under /Vexgard/web1/closed have the same POP, but their ACL lacks the r that decide() asks for,
// so the native policy refuses them.
const char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[acl:closed]
any-other = T
unauthenticated = T

[pop:risk]
external-service = plxs

[object:/Vexgard]
acl = open

[object:/Vexgard/web1/app]
pop = risk

[object:/Vexgard/web1/closed]
acl = closed
pop = risk
)";

// A file that cannot be opened reads as an empty string, so a missing golden file or audit log
// shows up as a failed comparison in the calling test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a test varies in the configuration file. The defaults give a start that succeeds against
// the plain HTTP peer, with native policy and audit off, so start({}) is the common case.
struct Options {
    bool native = false;
    bool traceComponent = true;
    std::string audit;
    std::string cluster;  // the [plxs-cluster:pdp] lines, when not the plain HTTP peer's
    std::string contextId = "context-server-name";
    bool specialEas = false;
};

// Gives each test its own directory, policy file and running decision point. The runtime itself is
// started by the test through start(), because the settings differ and some starts must fail. A
// test that starts it more than once has to shut it down and clear started_ between rounds.
class PlxsRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/plxs_rt_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        pdp_ = std::make_unique<plxs_peer::Process>(dir_);
        ASSERT_TRUE(pdp_->start());
        std::ofstream(dir_ / "policy.conf") << kPolicy;
    }
    void TearDown() override {
        // Covers tests that end with the runtime up, including those cut short by a failed ASSERT.
        // After a refused start, or a shutdown by the test itself, there is nothing left to stop.
        if (started_) {
            azn_shutdown();
        }
        // The peer was given dir_ to work in, so it goes before the directory is removed.
        pdp_.reset();
        fs::remove_all(dir_);
    }

    // Writes the whole configuration from the options. The text in o.cluster takes the place of
    // the server line and must end with a line break, since the timeout entry follows directly.
    // The two mapping sections give the obligation otp level 2 and the obligation register a URL
    // that already has a query; the expected step-up and redirect values in the tests depend on
    // both.
    void writeConfig(const Options& o) {
        std::ofstream c(dir_ / "vexgardd.conf");
        c << "[ksauthzn]\nexternal-service = plxs " << PLXSEAS_MODULE << " -x\n\n"
          << "[plxs-eas]\n"
          << (o.traceComponent ? "trace-component = ksweb.plxs\n" : "")
          << (o.audit.empty() ? "" : "audit-log-cfg = " + o.audit + "\n")
          << "cluster-name = pdp\napply-ksx-native-policy = " << (o.native ? "true" : "false")
          << "\ncontext-id = " << o.contextId << "\n\n"
          << (o.specialEas ? "[aznapi-configuration]\nspecial-eas = plxs\n\n" : "")
          << "[plxs-cluster:pdp]\n"
          << (o.cluster.empty() ? "server = " + pdp_->url() + "\n" : o.cluster) << "timeout = 5\n\n"
          << "[vexgard-config]\nversion = 7.0\n\n[server]\nserver-name = web1\n\n"
          << "[azn-decision-info]\nHTTP_REQUEST_URI = uri\nHTTP_REQUEST_METHOD = method\n\n"
          << "[obligations-levels-mapping]\notp = 2\n\n"
          << "[obligations-urls-mapping]\nregister = http://reg.example/enrol?a=b\n";
    }

    // Starts the runtime on freshly written settings and returns its status, leaving it to the
    // test whether a failure is expected. The peer must already be the intended one, because its
    // URL goes into the file. On success info_ holds the start's answer, which a test that starts
    // again deletes first.
    azn_status_t start(const Options& o) {
        writeConfig(o);
        azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, (dir_ / "vexgardd.conf").c_str());
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir_ / "policy.conf").c_str());
        azn_status_t st = azn_initialize(init, &info_);
        azn_attrlist_delete(&init);
        // Set only on status 0, so that TearDown does not shut down a runtime that never came up.
        started_ = st == 0;
        return st;
    }

    // Credentials for one decision. The level is passed as text, not as a number, so a test can
    // also hand over one that fits no integer type. The caller deletes the handle.
    azn_creds_h_t creds(const char* user, const char* level) {
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, user);
        azn_creds_set_attr_value_string(c, 0, KSAZN_AUTHENTICATION_LEVEL, level);
        azn_creds_set_attr_value_string(c, 0, azn_cred_network_address_str, "10.1.2.3");
        return c;
    }

    // The decision on the object: its status, the permission and the permission information.
    azn_status_t decide(const char* object, int32_t* permission, azn_attrlist_h_t* perminfo,
                        const char* level = "1", const char* user = "alice") {
        azn_creds_h_t c = creds(user, level);
        azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&app);
        azn_attrlist_add_entry(app, "HTTP_REQUEST_URI", "/app/page.html?q=1");
        azn_attrlist_add_entry(app, "HTTP_REQUEST_METHOD", "GET");
        // What a runtime with rules on demand adds to every context: no request value.
        azn_attrlist_add_entry(app, azn_dynadi_target_url, "http://web1.example/app/page.html");
        *permission = 99;
        // The preset 99 is a value no test expects, so a call that left the permission untouched
        // would fail the comparison. It also means that whatever a test puts in its variable
        // beforehand has no effect.
        azn_status_t st =
            azn_decision_access_allowed_ext(c, object, "r", app, permission, perminfo);
        azn_attrlist_delete(&app);
        azn_creds_delete(&c);
        return st;
    }

    // Replaces the peer by one that speaks TLS with the PKI's server certificate and wants the
    // Basic credentials; the cluster lines that reach it, verified.
    // password: the basic-auth-passwd value as stored.
    std::string useTlsPeer(const ssltest::Pki& pki, const char* cert = "server",
                           const char* host = "127.0.0.1",
                           const std::string& password = "s3cr?t>") {
        // The stash file lets the key database be opened without its password standing in the
        // configuration. It has to exist before the start that reads these lines.
        std::string stash = pki.path("keydb.sth");
        EXPECT_EQ(0, trv_stash_write_file(stash.c_str(), ssltest::Pki::kPassword,
                                          pki.stash_key().c_str()));
        // Assigning the new process destroys the one started by SetUp, so URLs taken earlier no
        // longer lead to a running peer. The new peer expects the clear password whatever the
        // parameter holds: a sealed value is accepted only if plxseas unseals it before sending.
        pdp_ = std::make_unique<plxs_peer::Process>(dir_);
        EXPECT_TRUE(pdp_->start({"--tls", pki.path(std::string(cert) + ".pem"),
                                 pki.path(std::string(cert) + ".key"), "--basic", "eas:s3cr?t>"}));
        return "server = " + pdp_->url("https", host) + "\nssl-keyfile = " + pki.path("keydb.p12") +
               "\nssl-keyfile-stash = " + stash +
               "\nbasic-auth-user = eas\nbasic-auth-passwd = " + password + "\n";
    }

    // The first value of the attribute as a copy, with the runtime's string released. An absent
    // attribute gives "(none)", which the case tables use to demand that no header was set.
    static std::string text(azn_attrlist_h_t l, const char* name) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(l, name, 0, &v) != 0 || v == nullptr) {
            return "(none)";
        }
        std::string s = v;
        azn_release_string(&v);
        return s;
    }
    // The first value of a numeric attribute, or -1 when it is absent; -1 in the case tables
    // therefore means that the attribute must not be there.
    static long number(azn_attrlist_h_t l, const char* name) {
        azn_ulong_t v = 0;
        return azn_attrlist_get_entry_ulong_value(l, name, 0, &v) == 0 ? static_cast<long>(v) : -1;
    }

    fs::path dir_;
    std::unique_ptr<plxs_peer::Process> pdp_;
    azn_attrlist_h_t info_ = AZN_C_INVALID_HANDLE;
    // True from a successful start() until a test shuts the runtime down itself.
    bool started_ = false;
};

TEST_F(PlxsRuntime, StartsFromTheRuntimeSettingsAndReportsItsVersion) {
    ASSERT_EQ(0u, start({}));
    uint32_t n = 0;
    ASSERT_EQ(0u, azn_attrlist_name_get_num(info_, azn_svc_version, &n));
    bool found = false;
    // The attribute can hold several values, so all of them are searched and the position of the
    // plxs entry does not matter.
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        azn_attrlist_get_entry_string_value(info_, azn_svc_version, i, &v);
        found = found || std::string(v) ==
                             "Kelvani Sentrix Plexor Services External Authorization Server v1.0";
        azn_release_string(&v);
    }
    EXPECT_TRUE(found);
    azn_attrlist_delete(&info_);
}

TEST_F(PlxsRuntime, WithoutTraceComponentTheStartFails) {
    // The capture begins before the start because the message is printed during it. The test wants
    // both the exact status and a message that names the absent entry.
    testing::internal::CaptureStdout();
    Options o;
    o.traceComponent = false;
    EXPECT_EQ(azn_util_errcode(1, 0x1005b3a6), start(o));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("NTXBA0303E")) << out;
    EXPECT_NE(std::string::npos, out.find("trace-component")) << out;
}

TEST_F(PlxsRuntime, DecisionsFollowTheDecisionPoint) {
    struct Case {
        const char* control;
        const char* level;
        // 0 is permitted and 1 is refused, as the plain Permit and Deny rows show.
        int32_t permission;
        // The otp rows are judged against level 2 from the configuration: a user at level 1 is
        // refused and told to step up to 2, while users at 2 and 3 are permitted with no step-up
        // attribute.
        long stepup;  // azn_perminfo_stepup_level, -1 for none
        long code;    // HTTP_RESPONSE_CODE
        // In the register row the transaction id is put in front of the query already in the
        // mapped URL: enrol?a=b becomes enrol?TransactionId=7&a=b.
        const char* headers;
    } cases[] = {
        {R"({"decision":"Permit","obligation":null})", "1", 0, -1, -1, "(none)"},
        {R"({"decision":"Deny"})", "1", 1, -1, -1, "(none)"},
        {R"({"decision":"Indeterminate"})", "1", 1, -1, -1, "(none)"},
        {R"({"decision":"NotApplicable"})", "1", 1, -1, -1, "(none)"},
        {R"({"decision":"none"})", "1", 1, -1, -1, "(none)"},
        {R"({"decision":"deny-cdata"})", "1", 1, -1, -1, "(none)"},
        {R"({"decision":"split"})", "1", 1, -1, -1, "(none)"},
        // An obligation with a URL: a redirect carrying the transaction id.
        {R"({"decision":"Permit","obligation":"register","transid":"7"})", "1", 1, -1, 302,
         "location: http://reg.example/enrol?TransactionId=7&a=b"},
        // An obligation without URL: step-up when the user's level is below its level.
        {R"({"decision":"Permit","obligation":"otp","transid":null})", "1", 1, 2, -1, "(none)"},
        {R"({"decision":"Permit","obligation":"otp"})", "2", 0, -1, -1, "(none)"},
        {R"({"decision":"Permit","obligation":"otp"})", "3", 0, -1, -1, "(none)"},
        // An obligation the configuration knows nothing of.
        {R"({"decision":"Permit","obligation":"unknown"})", "3", 1, -1, -1, "(none)"},
    };
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    // The whole table runs once per transport, since the answer must not depend on how the
    // decision point is reached. The HTTPS round has a peer process of its own, so its request
    // count is compared with the size of the table again.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS with Basic credentials" : "HTTP");
        Options o;
        if (tls) {
            // Has to come before start(), which writes the returned lines into the configuration.
            o.cluster = useTlsPeer(pki);
        }
        ASSERT_EQ(0u, start(o));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.control) + " level " + c.level);
            pdp_->control(c.control);
            int32_t permission = 0;
            azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
            // The status must be 0 for refusals as well: it tells that the decision was made,
            // while the permission and perminfo carry the result.
            ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo, c.level));
            EXPECT_EQ(c.permission, permission);
            EXPECT_EQ(c.stepup, number(perminfo, azn_perminfo_stepup_level));
            EXPECT_EQ(c.code, number(perminfo, "HTTP_RESPONSE_CODE"));
            EXPECT_EQ(c.headers, text(perminfo, "HTTP_RESPONSE_HEADERS"));
            // Expected together with the redirect and absent in every other row.
            EXPECT_EQ(c.code == 302 ? 1 : -1, number(perminfo, "SAVE_POST_AUTH_REQ"));
            azn_attrlist_delete(&perminfo);
        }
        // Every case reached the decision point: none was a 502 for want of an answer.
        EXPECT_EQ(static_cast<int>(std::size(cases)), pdp_->stat("requests"));
        azn_attrlist_delete(&info_);
        azn_shutdown();
        // Tells TearDown that this round's runtime is already down; without it a second shutdown
        // would follow.
        started_ = false;
    }
}

// The request as the decision point received it, envelope and all, against its golden file.
TEST_F(PlxsRuntime, TheCapturedRequestMatchesItsGoldenFile) {
    ASSERT_EQ(0u, start({}));
    pdp_->control(R"({"decision":"Permit","obligation":null})");
    int32_t permission = 1;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    // The user name holds characters that XML reserves, so the comparison also proves that they
    // are escaped in the request.
    ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo, "1", "a<b&c"));
    azn_attrlist_delete(&perminfo);
    EXPECT_EQ(AZN_C_PERMITTED, permission);
    std::string body = pdp_->lastBody();
    // Needs KS_SOURCE_DIR in the environment to find the golden file in the source tree.
    fs::path golden =
        fs::path(std::getenv("KS_SOURCE_DIR")) / "rba/plxs-eas/testdata/xacml_envelope.golden.xml";
    // The golden file ends with a line break that the received body lacks, so one is added.
    EXPECT_EQ(read_file(golden), body + "\n");
    // Checks that the request is well-formed where xmllint is installed and is skipped elsewhere.
    // The temporary stream closes at the end of its statement, so the file is complete when the
    // tool reads it.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        std::ofstream(dir_ / "request.xml") << body;
        EXPECT_EQ(0, std::system(("xmllint --noout " + (dir_ / "request.xml").string()).c_str()));
    }
}

TEST_F(PlxsRuntime, TheRequestCarriesTheResourceAndMappedValues) {
    ASSERT_EQ(0u, start({}));
    pdp_->control(R"({"decision":"Permit","obligation":null})");
    int32_t permission = 0;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo));
    azn_attrlist_delete(&perminfo);
    std::string last = pdp_->last();
    // Each fragment ties an attribute name to its value in the peer's record of the request. The
    // resource id is the object without /Vexgard/web1, the uri and method come from the
    // application context through the [azn-decision-info] mapping, and web1 is the configured
    // server-name.
    for (const char* want :
         {"urn:oasis:names:tc:xacml:1.0:resource:resource-id\", [\"/app/page.html\"]",
          "urn:orvane:security:environment:http:uri\", [\"/app/page.html?q=1\"]",
          "urn:oasis:names:tc:xacml:1.0:action:action-id\", [\"GET\"]",
          "urn:orvane:security:subject:username\", [\"alice\"]",
          "urn:orvane:security:subject:ipAddress\", [\"10.1.2.3\"]", "\"ContextId\", [\"web1\"]"}) {
        EXPECT_NE(std::string::npos, last.find(want)) << want << "\n" << last;
    }
}

// With context-id "context-inherited-pop" the policy id is the object the runtime names as
// the POP's attachment, when special-eas is configured; without it the server name.
TEST_F(PlxsRuntime, ThePolicyIdCanBeThePopsAttachment) {
    // Both rounds set the same context-id and differ only in special-eas, so the change in the
    // policy id can be laid to that entry.
    struct Case {
        bool specialEas;
        const char* contextId;
    } cases[] = {{true, "/Vexgard/web1/app"}, {false, "web1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contextId);
        Options o;
        o.contextId = "context-inherited-pop";
        o.specialEas = c.specialEas;
        // Covers the start and the decision, so the warning checked below counts whichever of the
        // two prints it.
        testing::internal::CaptureStdout();
        ASSERT_EQ(0u, start(o));
        pdp_->control(R"({"decision":"Permit","obligation":null})");
        int32_t permission = 1;
        azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
        // The object lies below the attachment point, which keeps the two apart: the object's own
        // path in place of /Vexgard/web1/app would not match.
        ASSERT_EQ(0u, decide("/Vexgard/web1/app/deep/page.html", &permission, &perminfo));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(AZN_C_PERMITTED, permission);
        std::string last = pdp_->last();
        EXPECT_NE(std::string::npos,
                  last.find("\"ContextId\", [\"" + std::string(c.contextId) + "\"]"))
            << last;
        // The request names the attachment in both rounds; special-eas decides only whether it
        // also becomes the policy id.
        EXPECT_NE(std::string::npos, last.find("inherited-resource-id\", [\"/Vexgard/web1/app\"]"))
            << last;
        // The warning must appear without special-eas and must be missing with it.
        EXPECT_EQ(!c.specialEas, out.find("NTXBA0316W") != std::string::npos) << out;
        azn_attrlist_delete(&perminfo);
        azn_attrlist_delete(&info_);
        azn_shutdown();
        started_ = false;
    }
}

TEST_F(PlxsRuntime, AnUnreachableDecisionPointDeniesWithA502) {
    ASSERT_EQ(0u, start({}));
    // Stopped after the start, so that the start succeeds and the failure falls on the decision
    // itself.
    pdp_->stop();
    int32_t permission = 0;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    // A failed call to the peer is not an error of the runtime: the status stays 0, and the
    // refusal arrives as the permission with a 502 and an HTML content type.
    ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo));
    EXPECT_EQ(AZN_C_NOT_PERMITTED, permission);
    EXPECT_EQ(502, number(perminfo, "HTTP_RESPONSE_CODE"));
    EXPECT_EQ("content-type: text/html", text(perminfo, "HTTP_RESPONSE_HEADERS"));
    azn_attrlist_delete(&perminfo);
}

// The native pass permits, then the decision point cannot be asked: its permit must not stand.
TEST_F(PlxsRuntime, AnUnaskedDecisionPointDeniesAfterANativePermit) {
    Options o;
    o.native = true;
    ASSERT_EQ(0u, start(o));
    pdp_->control(R"({"decision":"Permit","obligation":null,"reset":true})");
    struct Case {
        const char* what;
        const char* level;
        // The stopped peer is not started again, so the row that stops it has to be the last.
        bool stopPdp;
    } cases[] = {
        {"a level the request cannot carry", "99999999999999999999999", false},
        {"the decision point stopped", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stopPdp) {
            pdp_->stop();
        }
        int32_t permission = 0;
        azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
        // The long level exceeds what a 64-bit integer holds. The native policy lets the object
        // through in both rows, so the refusal must come from plxseas.
        ASSERT_EQ(0u, decide("/Vexgard/web1/app/x", &permission, &perminfo, c.level));
        EXPECT_EQ(AZN_C_NOT_PERMITTED, permission);
        EXPECT_EQ(502, number(perminfo, "HTTP_RESPONSE_CODE"));
        // With the peer running, a count of 0 proves that the refusal fell before anything was
        // sent. A stopped peer is not asked for its count.
        if (!c.stopPdp) {
            EXPECT_EQ(0, pdp_->stat("requests"));
        }
        azn_attrlist_delete(&perminfo);
    }
}

TEST_F(PlxsRuntime, AFaultOfTheDecisionPointDenies) {
    ASSERT_EQ(0u, start({}));
    pdp_->control(R"({"fault":true})");
    testing::internal::CaptureStdout();
    int32_t permission = 0;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    // The peer does answer here, but with a fault in place of a decision. That must end in the
    // same 502 as no answer at all, with the reason printed on standard output.
    ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(AZN_C_NOT_PERMITTED, permission);
    EXPECT_EQ(502, number(perminfo, "HTTP_RESPONSE_CODE"));
    EXPECT_NE(std::string::npos, out.find("NTXBA0313E")) << out;
    azn_attrlist_delete(&perminfo);
}

TEST_F(PlxsRuntime, TheNativePolicyIsAskedFirst) {
    Options o;
    o.native = true;
    ASSERT_EQ(0u, start(o));
    // The peer is prepared to permit, so a refusal of the closed object can only come from the
    // native policy.
    pdp_->control(R"({"decision":"Permit","obligation":null,"reset":true})");
    int32_t permission = 0;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    // The runtime denies: the decision point hears nothing.
    ASSERT_EQ(0u, decide("/Vexgard/web1/closed/x", &permission, &perminfo));
    EXPECT_EQ(AZN_C_NOT_PERMITTED, permission);
    EXPECT_EQ(0, pdp_->stat("requests"));
    azn_attrlist_delete(&perminfo);
    // The runtime permits: the decision point is asked once (the nested call is indifferent)
    // and its answer decides.
    struct Case {
        const char* control;
        int32_t permission;
    } cases[] = {{R"({"decision":"Deny"})", AZN_C_NOT_PERMITTED},
                 {R"({"decision":"Permit"})", AZN_C_PERMITTED}};
    // The count runs on across the rows, because their control messages carry no reset: it must be
    // 1 after the first decision and 2 after the second. A nested call that reached the peer would
    // raise it further.
    int requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        pdp_->control(c.control);
        permission = 99;
        ASSERT_EQ(0u, decide("/Vexgard/web1/app/x", &permission, &perminfo));
        EXPECT_EQ(c.permission, permission);
        EXPECT_EQ(++requests, pdp_->stat("requests"));
        azn_attrlist_delete(&perminfo);
    }
}

TEST_F(PlxsRuntime, EventRecordsAreWellFormedWhateverTheUser) {
    Options o;
    fs::path log = dir_ / "audit.log";
    // Sends the audit records to a file in the test's own directory, where they can be read back
    // after the shutdown.
    o.audit = "file path=" + log.string() + ",flush=1";
    ASSERT_EQ(0u, start(o));
    pdp_->control(R"({"decision":"Permit","obligation":null})");
    int32_t permission = 0;
    azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
    // Both the object and the user hold markup characters, each of which would break the record if
    // written as it stands.
    ASSERT_EQ(0u, decide("/Vexgard/web1/app/<x>", &permission, &perminfo, "1", "a<b&c"));
    azn_attrlist_delete(&perminfo);
    // The log is read after the runtime has gone down, so that no record is still on its way to
    // the file.
    azn_shutdown();
    started_ = false;
    std::string record = read_file(log);
    // Must stop the test on failure: substr below would throw if the element were not found.
    ASSERT_NE(std::string::npos, record.find("<plxs-event>")) << record;
    EXPECT_NE(std::string::npos, record.find("<user>a&lt;b&amp;c</user>")) << record;
    EXPECT_NE(std::string::npos, record.find("<pdp-decision>Permit</pdp-decision>")) << record;
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        // Cuts off whatever the log line holds before the element, since xmllint accepts nothing
        // but the document itself.
        std::ofstream(dir_ / "event.xml") << record.substr(record.find("<plxs-event>"));
        EXPECT_EQ(0, std::system(("xmllint --noout " + (dir_ / "event.xml").string()).c_str()));
    }
}

// HTTPS members: the server's chain and name are checked against the key database, and the
// cluster's Basic credentials (stored clear or sealed) go with each call; a plain http://
// member with a Basic user is refused at the start.
TEST_F(PlxsRuntime, HttpsMembersAreVerifiedAndCarryBasicCredentials) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    fs::path key = dir_ / "obfuscation.key";
    std::ofstream(key) << std::string(64, 'c') << "\n";
    // Set before the value is sealed and kept until the loop is done, because the runtime started
    // in the second case needs the same key file to unseal the password.
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    std::string sealed;
    ASSERT_TRUE(ks_obfuscate_value("s3cr?t>", &sealed));
    struct Case {
        const char* what;
        const char* cert;
        const char* host;
        std::string password;
        int32_t permission;
    } cases[] = {
        {"a server of the trusted CA, named by its address", "server", "127.0.0.1", "s3cr?t>", 0},
        {"the password stored sealed", "server", "127.0.0.1", sealed, 0},
        {"a self-signed server", "rogue", "127.0.0.1", "s3cr?t>", 1},
        {"a certificate that does not name the host", "server", "localhost", "s3cr?t>", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options o;
        // Each case gets a new peer with its own certificate, and the configuration is written for
        // that peer. No control message is sent, so the permitted rows rest on the peer's answer
        // when left to itself.
        o.cluster = useTlsPeer(pki, c.cert, c.host, c.password);
        ASSERT_EQ(0u, start(o));
        int32_t permission = 0;
        azn_attrlist_h_t perminfo = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(0u, decide("/Vexgard/web1/app/page.html", &permission, &perminfo));
        EXPECT_EQ(c.permission, permission);
        // A permitted call carries no response code. A failed check of the certificate looks to
        // the client like a decision point that cannot be reached: refused with 502.
        EXPECT_EQ(c.permission == 0 ? -1 : 502, number(perminfo, "HTTP_RESPONSE_CODE"));
        azn_attrlist_delete(&perminfo);
        azn_attrlist_delete(&info_);
        azn_shutdown();
        started_ = false;
    }
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    // The Basic user is given here with the peer's plain URL and no key database. The start has to
    // fail, so there is no runtime to shut down afterwards.
    Options plain;
    plain.cluster = "server = " + pdp_->url() + "\nbasic-auth-user = eas\nbasic-auth-passwd = x\n";
    // This refusal is looked for on standard error, unlike the messages of the other tests, and it
    // must name the member's URL so that the faulty entry can be found.
    testing::internal::CaptureStderr();
    EXPECT_NE(0u, start(plain));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("NTXDS0403E")) << out;
    EXPECT_NE(std::string::npos, out.find(pdp_->url())) << out;
}

}  // namespace
