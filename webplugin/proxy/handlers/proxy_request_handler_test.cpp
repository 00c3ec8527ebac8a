// Whole web requests through the question handler: a sample policy, a protected and an
// unprotected virtual host served by the scripted module library, questions marshalled into a
// shared-memory segment and answers read command by command, audit records read from the
// sink files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/settings.h"
#include "platform/vraudutl/audit.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/system/install_dirs.h"
#include "tests/modules/scripted_module.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/proxy/handlers/request_handler_test_util.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace fs = std::filesystem;

// Drives a real handler, host list and module library from outside and judges them by what they
// leave behind: answer commands, audit lines, logged messages, counters and trace text. Most tests
// build a Server from configuration text, script the modules, send a request through ask and
// compare the result with a table row. The audit files, the statistics and the trace registry
// outlive a single test, so tests read the files from a remembered offset and switch back what
// they switched on. This accessor lets the audit test make a refused decision directly, without
// running an authorization.
struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make(GTWAllocator* a) { return new (a) GTWProxyDecision(a); }
    static void destroy(GTWProxyDecision* d) { delete d; }
    static void refuse(GTWProxyDecision* d, uint32_t reason) { d->setDecision(1, reason, true); }
};

namespace {

using gtw_web_test::Cmd;

using namespace gtw_request_test;

// Ties the shared Env to GoogleTest's lifetime: its SetUp runs once before the first test and its
// TearDown once after the last.
class TestEnv : public ::testing::Environment {
  public:
    void SetUp() override { env.SetUp(); }
    void TearDown() override { env.TearDown(); }
    Env env;
};
// Registered during static initialization, which is before the tests are run. GoogleTest takes
// ownership of the environment and hands the same pointer back, so the downcast is valid. The
// directory in it may be used inside tests, after SetUp has run.
Env* const g_env = &static_cast<TestEnv*>(::testing::AddGlobalTestEnvironment(new TestEnv))->env;

// Checks the load in its constructor, so a missing module library shows up as a failure of its own
// and not just as puzzling answers later.
struct Script : GTWScriptedModules {
    Script() : GTWScriptedModules(GTW_SCRIPTED_MODULE_DIR) { EXPECT_TRUE(loaded()); }
};

// The audit file with every record committed so far (the hosts' records are written behind).
std::string auditFile(const fs::path& file) {
    // Without the flush the file could be read before the background writer has put the last
    // request's record into it, and a test would miss its own line.
    VRAuditFlush();
    return readFile(file);
}

// Returns what was added to the file since the last call and moves the offset: with 120 bytes seen
// and 200 in the file it returns the last 80 and sets the offset to 200.
std::string newLines(const fs::path& file, size_t* seen) {
    const std::string all = auditFile(file);
    // The minimum keeps substr from throwing when the file is shorter than the offset.
    const std::string fresh = all.substr(std::min(*seen, all.size()));
    *seen = all.size();
    return fresh;
}

// Marks what the audit logs hold so far as seen.
void skipAuditSoFar(size_t* successSeen, size_t* failureSeen) {
    // The returned text is dropped on purpose; the call is made to move the offset.
    newLines(g_env->dir / "success.log", successSeen);
    newLines(g_env->dir / "failure.log", failureSeen);
}

TEST(WholeRequests, OverASamplePolicy) {
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    ASSERT_EQ(server.finalizeStatus, 0);
    // Both logs are shared by the tests of this process, so lines of earlier tests have to be
    // skipped before the first case is read.
    size_t successSeen = 0, failureSeen = 0;
    skipAuditSoFar(&successSeen, &failureSeen);

    struct Case {
        const char* name;
        const char* site;
        const char* method;
        const char* uri;
        const char* user;
        int code;            // the answer's response code
        const char* status;  // the last HTTP status set, "<none>" without one
        const char* subCode;
        const char* audit;   // text the new success-sink line holds; "" no record
        const char* reason;  // the reason word, "" none
    } cases[] = {
        {"no matching host", "nosuch", "GET", "/index", "Alice", gtw_continue_uninteresting,
         "<none>", "<none>", "", ""},
        {"unprotected host", "site2", "GET", "/index", "Alice", gtw_continue_uninteresting,
         "<none>", "<none>", "", ""},
        {"permitted", "site1", "GET", "/index", "Alice", gtw_continue, "<none>", "<none>",
         "\"outcome\":0", ""},
        {"ACL denial", "site1", "GET", "/index", "Bob", gtw_send_rsp_to_client, "403",
         "<none>", "\"outcome\":1", "authzRuleUnauthorized"},
        {"unauthenticated and denied", "site1", "GET", "/index", nullptr,
         gtw_send_rsp_to_client, "401", "<none>", "\"outcome\":1", "authzRuleUnauthorized"},
        {"a POP above the session's level", "site1", "GET", "/stepup", "Alice",
         gtw_send_rsp_to_client, "403", "<none>", "\"outcome\":1",
         "authnLevelUnauthorized"},
        {"too low a QoP", "site1", "GET", "/qop", "Alice", gtw_send_rsp_to_client, "403",
         "4", "\"outcome\":1", "qopUnauthorized"},
        {"warning mode", "site1", "GET", "/warn", "Alice", gtw_continue, "<none>", "<none>",
         "\"outcome\":0", ""},
        {"kind 2 URI: no decision", "site1", "GET", "/scripted/kind2", "Bob", gtw_continue,
         "<none>", "<none>", "\"outcome\":0", ""},
        // Unlisted methods are decided with the default permission ("m", which Alice lacks).
        {"PROPFIND with <default>", "site1", "PROPFIND", "/index", "Alice",
         gtw_send_rsp_to_client, "403", "<none>", "\"outcome\":1",
         "authzRuleUnauthorized"},
        {"FOO with <default>", "site1", "FOO", "/index", "Alice", gtw_send_rsp_to_client,
         "403", "<none>", "\"outcome\":1", "authzRuleUnauthorized"},
        // The object is the normalised path: /a/../private is /private.
        {"dot segments normalised", "site1", "GET", "/a/../private", "Alice",
         gtw_send_rsp_to_client, "403", "<none>", "", ""},
        {"a climb above the root refused", "site1", "GET", "/../x", "Alice",
         gtw_send_rsp_to_client, "403", "<none>", "", ""},
    };
    for (const Case& c : cases) {
        Script script;
        const std::string site = c.site;
        // The callback edits the question before it is sent. It sets the site id, and with it the
        // virtual host, apart from the Host header in the request text.
        Server::Answer a = server.ask(request(c.method, c.uri, c.user),
                                      [&](GTWWebReqQuestionMarshaller& q) {
                                          q.getServer().setVHostID(GTWStringRef(site.c_str()));
                                      });
        EXPECT_EQ(a.status, 0u) << c.name;
        EXPECT_EQ(a.code, c.code) << c.name;
        // Compares the status that was set last, because a later command replaces an earlier one.
        EXPECT_EQ(a.last(gtw_rsp_set_response_code), c.status) << c.name;
        EXPECT_EQ(a.find(gtw_rsp_set_response_sub_code), c.subCode) << c.name;
        // The trace level is expected with every answer, including those passed through.
        EXPECT_NE(a.find(gtw_rsp_set_trace_level), "<none>") << c.name;
        const std::string success = newLines(g_env->dir / "success.log", &successSeen);
        const std::string failure = newLines(g_env->dir / "failure.log", &failureSeen);
        // A denial is a decision carried out as intended, so its record goes to the success sink
        // with outcome 1. The failure sink must stay empty for every row.
        EXPECT_EQ(failure, "") << c.name;
        if (c.code == gtw_continue_uninteresting) {
            // Passed through: only the trace-level command, no module asked, no audit.
            EXPECT_EQ(a.commands.size(), 1u) << c.name;
            EXPECT_EQ(script.calls(), "") << c.name;
            EXPECT_EQ(success, "") << c.name;
            continue;
        }
        // An empty text skips this check. The pass-through rows have by then been held to an empty
        // log.
        if (*c.audit != 0) {
            EXPECT_NE(success.find(c.audit), std::string::npos) << c.name << ": " << success;
        }
        if (*c.reason != 0) {
            EXPECT_NE(success.find(c.reason), std::string::npos) << c.name << ": " << success;
        } else if (*c.audit != 0) {
            // A permitted request must carry no reason attribute at all, not merely a different
            // word.
            EXPECT_EQ(success.find("vrtrc reason"), std::string::npos) << c.name << ": " << success;
        }
        // Bob is denied on /index but let through here, because no decision is made for this URI.
        // The modules before and after authorization must still have been called.
        if (std::string(c.uri) == "/scripted/kind2") {
            EXPECT_NE(script.calls().find("s1:handlePreAuthzn"), std::string::npos);
            EXPECT_NE(script.calls().find("s1:handlePostAuthzn"), std::string::npos);
        }
    }
}

// The decision's object and action are what the request is when the decision is made: a
// method a module set on the way is decided on, and a request that was never decided on
// names no object or permission in its audit record.
TEST(WholeRequests, TheDecisionTargetsTheRequestAsItStandsThen) {
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    ASSERT_EQ(server.finalizeStatus, 0);
    size_t successSeen = 0, failureSeen = 0;
    skipAuditSoFar(&successSeen, &failureSeen);
    // The method column is what the client sends and the action column is what a module does on
    // the way, so the two can disagree: a sent PROPFIND that a module turns into GET is permitted.
    struct Case {
        const char* name;
        const char* key;  // the scripted operation, "" none
        const char* action;
        const char* method;
        const char* status;  // the HTTP status set, "<none>" without one
        bool target;         // the audit record names the object and the permission
    } cases[] = {
        {"as sent", "", "", "GET", "<none>", true},
        // PROPFIND has no entry of its own: the default permission, which Alice lacks.
        {"a method set by a transaction module", "s1:handleTransaction", "method:PROPFIND", "GET",
         "403", true},
        {"a method set back to a listed one", "s1:handleTransaction", "method:GET", "PROPFIND",
         "<none>", true},
        {"answered before any decision", "s1:getSession", "respond:503", "GET", "503", false},
    };
    for (const Case& c : cases) {
        Script script;
        // Status 0 makes the scripted operation succeed, so the outcome comes from its action and
        // not from a module failure.
        if (*c.key != 0)
            script.answer(c.key, 0, c.action);
        Server::Answer a =
            server.ask(request(c.method, "/index", "Alice"), [&](GTWWebReqQuestionMarshaller& q) {
                q.getServer().setVHostID(GTWStringRef("site1"));
            });
        EXPECT_EQ(a.status, 0u) << c.name;
        EXPECT_EQ(a.last(gtw_rsp_set_response_code), c.status) << c.name;
        // The two sinks are read together because this test is about what the record names, not
        // about where it was written.
        const std::string audit = newLines(g_env->dir / "success.log", &successSeen) +
                                  newLines(g_env->dir / "failure.log", &failureSeen);
        // Stops here when there is no record: the row that expects no target would otherwise pass
        // on an empty text.
        ASSERT_NE(audit, "") << c.name;
        // Compares presence with the expected flag, so the row answered before a decision also
        // fails if an object does appear.
        EXPECT_EQ(
            audit.find("\"vrtrc target\",\"value\":\"/KSWebGTW/www1/index\"") != std::string::npos,
            c.target)
            << c.name << ": " << audit;
        EXPECT_EQ(audit.find("vrtrc permission") != std::string::npos, c.target)
            << c.name << ": " << audit;
    }
}

// Guards against an endless loop between denial and authentication: the handler has to give up
// with a message and an answer to the client.
TEST(WholeRequests, AFutileUpgradeIsDeniedAtTheBound) {
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    Script script;
    // The module "authenticates" the unauthenticated user without changing anything, so every
    // upgrade succeeds and every retried decision denies again.
    script.answer("s1:authenticate", 0, "");
    GTWMsgCapture messages;
    Server::Answer a = server.ask(request("GET", "/index", nullptr));
    EXPECT_EQ(a.code, gtw_send_rsp_to_client);
    // The plain unauthenticated denial in the table above ends in 401. Here authentication
    // reported success, and the answer is 403.
    EXPECT_EQ(a.last(gtw_rsp_set_response_code), "403");
    EXPECT_EQ(messages.count(0x35F02117), 1u);  // QLBIC0279E: the bound was reached
    const std::string calls = script.calls();
    // Counts the calls by their text. The semicolon in the pattern ends the name, so an operation
    // whose name merely begins with "authenticate" is not counted.
    size_t rounds = 0;
    for (size_t p = calls.find("s1:authenticate;"); p != std::string::npos;
         p = calls.find("s1:authenticate;", p + 1))
        ++rounds;
    // An upper limit and not an exact count, so the bound may be lowered without breaking the
    // test.
    EXPECT_LE(rounds, 10u) << calls;
}

// A failure's error page goes out with the failure's HTTP status, not the page's 200: a denial
// (its page chosen by the denial's code) 403, a locked account 403, a failure of the server
// 500; the login success page stays 200 and a redirect configured as the page keeps its 302.
TEST(WholeRequests, ErrorPagesGoOutWithTheirFailuresStatus) {
    struct Case {
        const char* name;
        const char* pages;  // the error-pages stanza
        const char* key;    // the scripted operation, "" none
        int scripted;
        const char* uri;
        const char* user;
        const char* status;  // the last HTTP status set
        const char* shows;   // in the page's body, or in the Location header of a redirect
    } cases[] = {
        {"ACL denial", "default = errorpage.html\n", "", 0, "/index", "Bob", "403",
         "0x35F02120"},
        {"too low a QoP", "default = errorpage.html\n", "", 0, "/qop", "Alice", "403",
         "0x35F0211F"},
        {"a denial with a page of its own",
         "default = errorpage.html\n0x35F02120 = logout.html\n", "", 0, "/index", "Bob", "403",
         "<title>Logout</title>"},
        {"a locked account", "default = errorpage.html\n", "s1:authenticate", 0x35F02188,
         "/index", "Alice", "403", "0x35F02188"},
        {"a post-authorization failure on a permitted request", "default = errorpage.html\n",
         "s1:handlePostAuthzn", 0x35F0200C, "/index", "Alice", "500", "0x35F0200C"},
        {"the login success page", "default = errorpage.html\n", "s1:authenticate", 0x35F0205D,
         "/index", "Alice", "200", "<title>Request failed</title>"},
        {"a redirect as the page", "default = /failed?code=%ERROR_CODE%\n", "", 0, "/index",
         "Bob", "302", "/failed?code=0x35F02120"},
    };
    for (const Case& c : cases) {
        // The pages are part of the configuration, so each row needs a server of its own. kPerms
        // is repeated because a configuration without method permissions fails to start, as the
        // VirtualHostList test shows.
        Server server(kHosts, std::string(kPerms) + "[error-pages:www1]\n" + c.pages);
        ASSERT_EQ(server.status, 0) << c.name;
        Script script;
        // Rows without a key get their failure from the policy itself; the others have a module
        // return the given status.
        if (*c.key != 0)
            script.answer(c.key, c.scripted, "");
        Server::Answer a = server.ask(request("GET", c.uri, c.user));
        EXPECT_EQ(a.status, 0u) << c.name;
        // Even the login success page and the redirect count as answers to the client: the request
        // does not go on to the application.
        EXPECT_EQ(a.code, gtw_send_rsp_to_client) << c.name;
        EXPECT_EQ(a.last(gtw_rsp_set_response_code), c.status) << c.name;
        std::string location;
        for (const Cmd& cmd : a.commands)
            if (cmd.id == gtw_rsp_set_header && cmd.a == "Location")
                location = cmd.b;
        // A redirect has its error code in the Location header and not in a page, so that header
        // is searched for the 302 row and the body for the others.
        const std::string shown = std::string(c.status) == "302" ? location : a.body();
        EXPECT_NE(shown.find(c.shows), std::string::npos) << c.name << ": " << shown;
    }
}

// Runs the same four requests twice, first with counting off and then with it on, so the
// difference comes from the switch alone.
TEST(WholeRequests, StatisticsCountOnlyWhenSwitchedOn) {
    GTWStatsMgr* stats = GTWStatsMgr::create();
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    // Uses the name of the server's protected host. The count of three requests below relies on
    // both meaning the same statistics entry.
    GTWStatsVHost* host = stats->vhost(stats->addVHost("www1"));
    ASSERT_NE(host, nullptr);
    auto reset = [&] {
        stats->authn().reset();
        stats->authz().reset();
        host->reset();
    };
    // A permit, an ACL denial, an unauthenticated denial and the unprotected host.
    auto run = [&] {
        Script script;
        server.ask(request("GET", "/index", "Alice"));
        server.ask(request("GET", "/index", "Bob"));
        server.ask(request("GET", "/index", nullptr));
        server.ask(request("GET", "/index", "Alice"), [](GTWWebReqQuestionMarshaller& q) {
            q.getServer().setVHostID(GTWStringRef("site2"));
        });
    };
    struct Counts {
        uint64_t authnOk, authnFail, authzPass, authzFail, requests;
    };
    // Index 0 holds the successes and index 1 the failures, for authentication and authorization
    // alike.
    auto counts = [&] {
        return Counts{stats->authn().count(0), stats->authn().count(1), stats->authz().count(0),
                      stats->authz().count(1), host->requests()};
    };

    reset();
    run();
    Counts off = counts();
    // The counters are unsigned, so none can cancel out another in the sum. It also means that the
    // second run starts from zero without a reset.
    EXPECT_EQ(off.authnOk + off.authnFail + off.authzPass + off.authzFail + off.requests, 0u);

    stats->authn().enable(true);
    stats->authz().enable(true);
    host->enable(true);
    run();
    Counts on = counts();
    // Alice and Bob log in; the unauthenticated user's credential counts no authentication.
    EXPECT_EQ(on.authnOk, 2u);
    EXPECT_EQ(on.authnFail, 0u);
    // Alice's request is the one permit. Bob and the unauthenticated user make the two denials,
    // and the request to the unprotected host is not decided on.
    EXPECT_EQ(on.authzPass, 1u);
    EXPECT_EQ(on.authzFail, 2u);
    // Three requests reach the protected host; the unprotected one is not timed.
    EXPECT_EQ(on.requests, 3u);
    // Compares the two values with each other because real times vary; it holds even if each
    // request took 0 milliseconds.
    EXPECT_GE(host->totalMilliseconds(), host->maxMilliseconds());
    // The statistics are not local to this test, so counting is switched off again for the tests
    // that follow.
    stats->authn().enable(false);
    stats->authz().enable(false);
    host->enable(false);
}

// Checks start-up alone and sends no request: which configurations are accepted, which message a
// refused one logs, and how many hosts are listed afterwards.
TEST(VirtualHostList, IdsProtocolsAndStartFailures) {
    struct Case {
        const char* name;
        std::string hosts;
        std::string extra;
        int status;
        int finalizeStatus;
        uint32_t message;
        uint32_t listed;
    } cases[] = {
        {"one id on HTTP and on HTTPS",
         "virtual-host = a\nvirtual-host = b\n[a]\nid = s\nprotocols = http\n"
         "[b]\nid = s\nprotocols = https\n",
         kPerms, 0, 0, 0, 2},
        {"overlapping protocols",
         "virtual-host = a\nvirtual-host = b\n[a]\nid = s\nprotocols = both\n"
         "[b]\nid = s\nprotocols = https\n",
         kPerms, 0x35F0212D, -1, 0x35F0212C, 1},
        {"no http-method-perms", "virtual-host = a\n[a]\nid = s\n", "", 0x35F02444, -1,
         0x35F02447, 0},
        {"a permission the policy rejects", "virtual-host = a\n[a]\nid = s\n",
         "[http-method-perms]\n<default> = r\nGET = [NoSuchGroup]q\n", 0, 0x35F02445, 0, 1},
    };
    for (const Case& c : cases) {
        // Set up before the server, because the messages come while it is being constructed.
        GTWMsgCapture messages;
        // Keeps expected start-up errors out of the test output. GoogleTest allows one capture of
        // stderr at a time, so it has to be ended in the same round even though the text is not
        // used.
        testing::internal::CaptureStderr();
        Server server(c.hosts, c.extra);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.status, c.status) << c.name;
        // Finalizing has a meaning only after a successful start. The -1 in the table marks rows
        // where it is not compared.
        if (c.status == 0) {
            EXPECT_EQ(server.finalizeStatus, c.finalizeStatus) << c.name;
        }
        if (c.message != 0) {
            EXPECT_EQ(messages.count(c.message), 1u) << c.name;
        }
        // Checked for failed starts too: with overlapping protocols the first host stays listed
        // and the second is left out, which gives 1.
        EXPECT_EQ(server.list.entries(), c.listed) << c.name;
    }
}

TEST(UnmatchedRequests, WarnedAtOnceThenEveryThirtySeconds) {
    Server server(kHosts);
    int64_t now = 1000;
    // The clock reads the local variable by reference, so the test moves time by changing it and
    // does not have to sleep.
    server.handler.setClock([&] { return now; });
    GTWMsgCapture messages;
    auto unmatched = [&](bool https) {
        server.ask(request("GET", "/x", nullptr), [&](GTWWebReqQuestionMarshaller& q) {
            q.getServer().setVHostID(GTWStringRef("elsewhere"));
            if (https)
                q.setSSLSessionPresent();
        });
    };
    // At 1000 the new record's last warning is 0, and 1000 - 0 >= 30 makes the first request warn.
    unmatched(false);
    ASSERT_EQ(messages.count(0x35F0212F), 1u);
    // The space before the 1 keeps a count such as 11 from matching.
    EXPECT_NE(messages.find(0x35F0212F)->text.find(" 1 requests"), std::string::npos)
        << messages.find(0x35F0212F)->text;
    for (int i = 0; i < 9; ++i)
        unmatched(false);
    // Nine more requests in the same second are counted but not reported.
    EXPECT_EQ(messages.count(0x35F0212F), 1u);
    // The same site over HTTPS is a record of its own.
    unmatched(true);
    EXPECT_EQ(messages.count(0x35F0212F), 2u);
    // 1030 - 1000 is exactly 30, so this also pins the limit as inclusive.
    now += 30;
    unmatched(false);
    ASSERT_EQ(messages.count(0x35F0212F), 3u);
    // Ten are the nine silent requests and the one that triggers the warning. The HTTPS request is
    // missing from the sum because it has its own record.
    EXPECT_NE(messages.messages().back().text.find("10 requests"), std::string::npos)
        << messages.messages().back().text;
}

// Calls the host's audit and error page methods directly, so that statuses can be tried without
// finding a request that causes them.
TEST(RequestAudit, ReasonWordsAndSinks) {
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    ASSERT_EQ(server.finalizeStatus, 0);
    GTWVirtualHost* host = nullptr;
    ASSERT_EQ(server.list.findByName(GTWStringRef("www1"), &host), 0);
    // Host names are matched with regard to case. The lookup is repeated afterwards, since the
    // failed one was given the same pointer to write to.
    EXPECT_EQ(server.list.findByName(GTWStringRef("WWW1"), &host), 0x35F02002);
    ASSERT_EQ(server.list.findByName(GTWStringRef("www1"), &host), 0);
    struct Case {
        uint32_t status;
        uint32_t reason;  // the decision's
        const char* sink;
        const char* outcome;
        const char* word;
    } cases[] = {
        {0x35F02120, 0, "failure.log", "\"outcome\":3", "authzRuleUnauthorized"},
        {0x35F02034, 0, "failure.log", "\"outcome\":3", "unauthorized"},
        {0x35F0211E, 0, "failure.log", "\"outcome\":3", "authnLevelUnauthorized"},
        {0x35F0211F, 0, "failure.log", "\"outcome\":3", "qopUnauthorized"},
        {0x35F02121, 0, "failure.log", "\"outcome\":3", "reauthnUnauthorized"},
        {0x35F02188, 0, "failure.log", "\"outcome\":3", "accountLockedOutMaxLoginFail"},
        {0x35F021BE, 0, "failure.log", "\"outcome\":3", "accountLockedOutRetryViolation"},
        {0x35F02099, 0, "failure.log", "\"outcome\":3", "application specific"},
        // A refused decision with no failure: the decision's reason, on the success sink.
        {0, 0x35F02034, "success.log", "\"outcome\":1", "unauthorized"},
    };
    for (const Case& c : cases) {
        // The offset is taken from the sink this row expects. A record written to the other sink
        // leaves the new text empty, and the row fails.
        size_t seen = auditFile(g_env->dir / c.sink).size();
        gtw_web_test::Txn txn(request("GET", "/index", nullptr));
        GTWProxyDecision* d = GTWProxyDecisionTestAccess::make(nullptr);
        // The decision is refused in every row. A failure status nevertheless takes precedence and
        // gives outcome 3; with status 0 the decision's own reason is recorded with outcome 1.
        GTWProxyDecisionTestAccess::refuse(d, c.reason);
        host->audit(txn.transaction.get(), c.status, d);
        GTWProxyDecisionTestAccess::destroy(d);
        const std::string line = newLines(g_env->dir / c.sink, &seen);
        EXPECT_NE(line.find(c.outcome), std::string::npos) << std::hex << c.status << line;
        // Matches the attribute up to its closing quote, so a longer word that contains the
        // expected one does not pass.
        EXPECT_NE(line.find("\"vrtrc reason\",\"value\":\"" + std::string(c.word) + "\""),
                  std::string::npos)
            << std::hex << c.status << line;
    }

    // A status without a page of its own gets the default page, filled with the code.
    gtw_web_test::Txn txn(request("GET", "/index", nullptr));
    EXPECT_EQ(host->buildErrorPage(txn.transaction.get(), 0x35F02099, nullptr), 0);
    // The page may arrive in several body commands. Joining them first finds the code even where
    // it is split between two.
    std::string body;
    for (const Cmd& c : txn.commands())
        if (c.id == gtw_rsp_set_body)
            body += c.a;
    EXPECT_NE(body.find("0x35F02099"), std::string::npos) << body;
}

// Captures trace lines.
class CaptureLog : public GTWLog {
  public:
    std::string text;

  protected:
    // Copies by length, so the text need not be terminated. The added newline lets the test cut
    // out a single trace line.
    void logImpl(int, const char*, int, const char*, const GTWStringRefT<char>& t) override {
        text.append(t.getData(), static_cast<size_t>(t.getLen()));
        text += '\n';
    }
};

TEST(RequestTrace, CredentialsNeverReachTheTrace) {
    Server server(kHosts);
    ASSERT_EQ(server.status, 0);
    Script script;
    CaptureLog log;
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    for (const char* name : {"kswebgtw.request", "kswebgtw.azn"}) {
        // The handler registers the request trace under the same name; the test relies on getting
        // that very trace, so that its level and log take effect in the handler.
        GTWTrace* t = registry->add(name);
        // Level 9 is the one at which the handler prints the request text, which is where
        // credentials could show up.
        t->setLevel(9);
        t->setLog(&log, false);
    }
    server.ask("GET /index?x=1 HTTP/1.1\r\nHost: www.example.com\r\nX-Test-User: Alice\r\n"
               "Authorization: Basic YWxcN1T6w3LerkR7\r\nProxy-Authorization: Basic cXE=\r\n"
               "Cookie: GTWTESTSESSION=abc; other=1\r\n\r\n",
               [](GTWWebReqQuestionMarshaller& q) {
                   q.setClientIPAddress(GTWStringRef("192.0.2.7"));
               });
    // The log is a local variable while the traces live on in the registry, so they must be
    // detached before it goes out of scope. This comes before the checks, since a failed ASSERT
    // leaves the test early.
    for (const char* name : {"kswebgtw.request", "kswebgtw.azn"}) {
        registry->get(name)->setLevel(0);
        registry->get(name)->setLog(nullptr, false);
    }
    const size_t handling = log.text.find("Handling request: GET ");
    ASSERT_NE(handling, std::string::npos) << log.text;
    // The request's lines name its virtual host and its client.
    EXPECT_NE(log.text.find("[www1] [192.0.2.7] Handling request: GET "), std::string::npos)
        << log.text;
    // Looks at this one line only: the level 9 print of the request still shows the query.
    EXPECT_EQ(log.text.substr(handling, log.text.find('\n', handling) - handling).find("x=1"),
              std::string::npos);
    EXPECT_NE(log.text.find("Authorization: ***"), std::string::npos) << log.text;
    // Searches the text of both traces for the header values themselves, so a value printed in
    // some other place is found as well.
    for (const char* secret : {"YWxcN1T6w3LerkR7", "cXE=", "GTWTESTSESSION=abc"})
        EXPECT_EQ(log.text.find(secret), std::string::npos) << secret;
    // Shows that the authorization trace did write something; without it, finding no credentials
    // there would prove nothing.
    EXPECT_NE(log.text.find("Authorization decision:"), std::string::npos);
}

}  // namespace
