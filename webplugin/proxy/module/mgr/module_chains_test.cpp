// The per-transaction chains against the scripted module library: three modules (s1, s2, s3)
// of every kind, each answering what the test scripts.
#include <gtest/gtest.h>

#include <string>

#include "tests/modules/scripted_module.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/mgr/module_mgr_test_util.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/web/proxy_response.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using namespace gtw_module_test;
// GoogleTest takes ownership of the environment. The pointer exists only so that the registration
// runs during static initialization, before the tests start.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new FrameworkEnv);

// These values serve both as scripted module answers and as the results expected of the chain. A
// status renumbered in the server has to be changed here as well.
constexpr int kNotSupported = 0x35F02001;
constexpr int kNotMine = 0x35F02002;
constexpr int kDenied = 0x35F02034;
constexpr int kChallenge = 0x35F0205C;
constexpr int kFailed = 0x35F02183;

// s1 comes first in every list, so a test scripts s1 and looks at s2 to see whether the chain went
// on. Only the authentication list has a third module, and s1 alone handles sessions and
// transactions.
const char kModules[] =
    "[module-mgr]\npath = @SCRIPTDIR@, @UNAUTHDIR@\n"
    "[common-modules]\nauthentication = s1, s2, s3\nsession = s1\npre-authzn = s1, s2\n"
    "post-authzn = s1, s2\nresponse = s1, s2\ntransaction = s1\n";

// The check in the constructor is an EXPECT, because a fatal ASSERT cannot be used in a
// constructor. A library that fails to load is therefore reported, but the test body still runs.
struct Script : GTWScriptedModules {
    Script() : GTWScriptedModules(GTW_SCRIPTED_MODULE_DIR) { EXPECT_TRUE(loaded()); }
};

// host is built from conf, so conf has to stay declared first: members are constructed in
// declaration order and destroyed in reverse. The ASSERT in SetUp keeps a test body from running
// on a manager that did not start.
struct Chains : ::testing::Test {
    Chains() : conf(kModules, false), host(conf) {}
    void SetUp() override { ASSERT_EQ(host.status, 0); }
    GTWModuleMgr& mgr() { return host.mgr; }
    Conf conf;
    Host host;
};

const char kGet[] = "GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
// With this header and no scripted answer the authentication chain logs Alice in, so tests that
// merely need a session use this request. kGet differs only in lacking the header.
const char kAlice[] = "GET /x HTTP/1.1\r\nHost: www.example.com\r\nX-Test-User: Alice\r\n\r\n";

TEST_F(Chains, AuthenticationStatusesAndTheirMeaningToTheChain) {
    // Each row scripts s1's answer alone; s2 and s3 keep their unscripted behaviour, which accepts
    // the Alice header. A row with s2Asked true therefore ends in 0 with a session.
    struct Case {
        const char* name;
        const char* s1;  // s1's authenticate answer: status, action
        int s1Status;
        const char* s1Action;
        bool reauthenticating;
        int result;
        bool s2Asked;
        bool session;
    } cases[] = {
        {"not supported ends the chain", "s1:authenticate", kNotSupported, "", false,
         kNotSupported, false, false},
        {"not supported passes on when re-authenticating", "s1:authenticate", kNotSupported, "",
         true, 0, true, true},
        {"not mine asks the next module", "s1:authenticate", kNotMine, "", false, 0, true, true},
        {"a failure answered with a login page ends as 0", "s1:authenticate", kFailed,
         "respond:200", false, 0, false, false},
        {"a plain failure is the result", "s1:authenticate", kFailed, "", false, kFailed, false,
         false},
    };
    for (const Case& c : cases) {
        Script script;
        script.answer(c.s1, c.s1Status, c.s1Action);
        gtw_web_test::Txn txn(kAlice);
        GTWSessionRef ref;
        if (c.reauthenticating) {
            // A session that already holds Alice's credential and is re-authenticating.
            GTWStringRef user("Alice");
            // The session has to exist before it can be marked as re-authenticating.
            // buildCredential is called directly on the interface of handle 1, outside the chain,
            // and leaves the session in ref.
            azn_creds_h_t creds = 0;
            unsigned long api = 0;
            ASSERT_EQ(mgr().authHandle(1)->moduleIF()->buildCredential(
                          txn.transaction.get(), &user, &ref, GTW_AUTHN_FM, true, false, &creds,
                          &api),
                      0);
            ref.getSession()->setReauthenticating(true);
        }
        EXPECT_EQ(mgr().authenticate(txn.transaction.get(), &ref, nullptr), c.result) << c.name;
        EXPECT_EQ(script.called("s2:authenticate"), c.s2Asked) << c.name << script.calls();
        EXPECT_EQ(ref.getSession() != nullptr, c.session) << c.name;
        // Only the "not mine" row gets here. s1 declines and s2 authenticates, so the session
        // carries module ID 2, the place of s2 in the authentication list.
        if (c.session && !c.reauthenticating) {
            EXPECT_EQ(ref.getAuthModuleID(), 2) << c.name;
            EXPECT_TRUE(ref.getSession()->justAuthenticated()) << c.name;
            // The other kinds heard of the result; response modules never do.
            EXPECT_TRUE(script.called("s1:authenticationResult")) << c.name;
        }
        // Runs for rows that ended without a session too, so each pass leaves ref empty before the
        // next one builds a new Script.
        ref.destroySession();
    }
}

// s1 issues the challenge itself, so only the modules after it are asked to add theirs. s2's
// kNotSupported would end an authentication chain, but here s3 is still asked and the result stays
// kChallenge.
TEST_F(Chains, HTTPChallengeAsksEveryLaterModuleForItsOwn) {
    Script script;
    script.answer("s1:authenticate", kChallenge, "respond:401");
    script.answer("s2:generateHTTPAuthRequest", kNotSupported);
    script.answer("s3:generateHTTPAuthRequest", kChallenge);
    gtw_web_test::Txn txn(kGet);
    GTWSessionRef ref;
    EXPECT_EQ(mgr().authenticate(txn.transaction.get(), &ref, nullptr), kChallenge);
    EXPECT_FALSE(script.called("s1:generateHTTPAuthRequest"));
    EXPECT_TRUE(script.called("s2:generateHTTPAuthRequest"));
    EXPECT_TRUE(script.called("s3:generateHTTPAuthRequest"));
    EXPECT_FALSE(script.called("s2:authenticate"));
}

// s2 tries to replace the successful result 0 with 0x35F02099 while being told of it. The chain
// keeps 0 and the session, and logs a message for every such attempt.
TEST_F(Chains, AChangedAuthenticationResultIsOverruled) {
    Script script;
    script.answer("s1:authenticate", 0, "user:Alice");
    script.answer("s2:authenticationResult", 0x35F02099);  // an unrelated status
    // Constructed before authenticate so that it is already in place when the chain logs.
    GTWMsgCapture messages;
    gtw_web_test::Txn txn(kGet);
    GTWSessionRef ref;
    EXPECT_EQ(mgr().authenticate(txn.transaction.get(), &ref, nullptr), 0);
    // QLBIC0426E once for each of s2's interfaces told (pre- and post-authorization); s2's
    // authentication interface did not authenticate and is not told.
    ASSERT_EQ(messages.count(0x35F021AA), 2u);
    EXPECT_NE(messages.find(0x35F021AA)->text.find("s2"), std::string::npos)
        << messages.find(0x35F021AA)->text;
    ASSERT_NE(ref.getSession(), nullptr);
    ref.destroySession();
}

// The first login runs on the unscripted modules and yields Alice at level 1. Only then is s1
// scripted to answer Bob, so the step-up meets a session with a different user and must fail
// without touching it.
TEST_F(Chains, AStepUpToAnotherUserKeepsTheFirstCredential) {
    Script script;
    gtw_web_test::Txn txn(kAlice);
    GTWSessionRef ref;
    ASSERT_EQ(mgr().authenticate(txn.transaction.get(), &ref, nullptr), 0);
    ASSERT_NE(ref.getSession(), nullptr);
    ASSERT_EQ(ref.getSession()->getAuthnLevel(), 1u);
    script.answer("s1:authenticate", 0, "user:Bob");
    GTWMsgCapture messages;
    EXPECT_EQ(mgr().upgradeSession(txn.transaction.get(), &ref, 1, false, false, 0), 0x35F0213A);
    EXPECT_EQ(messages.count(0x35F02139), 1u);  // QLBIC0313W
    // The length is checked on its own because the next line builds its string from exactly five
    // characters. A longer name beginning with "Alice" would otherwise pass.
    EXPECT_EQ(ref.getSession()->userName().getLen(), 5);
    EXPECT_EQ(std::string(ref.getSession()->userName().getData(), 5), "Alice");
    ref.destroySession();
}

// A pending response does not stop this chain, unlike the post-authorization and response chains.
// In the last row s1 answers 0 with a 302, s2 is still asked, and its kNotMine leaves the result
// at 0.
TEST_F(Chains, PreAuthorizationErrorsEndTheChainAndPendingResponsesDoNot) {
    struct Case {
        const char* name;
        int s1;
        const char* s1Action;
        int s2;
        int result;
        bool s2Asked;
    } cases[] = {
        {"an error then a 0 stays an error", 0x35F02099, "", 0, 0x35F02099, false},
        {"not mine then an error", kNotMine, "", 0x35F02099, 0x35F02099, true},
        {"denied stops at once", kDenied, "", 0, kDenied, false},
        {"a pending response goes on", 0, "respond:302", kNotMine, 0, true},
    };
    for (const Case& c : cases) {
        Script script;
        script.answer("s1:handlePreAuthzn", c.s1, c.s1Action);
        // s2 is scripted even in rows where it must not be asked. In the first row its 0 would be
        // the tempting wrong result if the chain went on after s1's error.
        script.answer("s2:handlePreAuthzn", c.s2);
        gtw_web_test::Txn txn(kGet);
        // The ref stays empty: pre-authorization modules are asked without a session, whereas
        // post-authorization modules are not.
        GTWSessionRef ref;
        EXPECT_EQ(mgr().handlePreAuthzn(txn.transaction.get(), &ref, nullptr), c.result)
            << c.name;
        EXPECT_EQ(script.called("s2:handlePreAuthzn"), c.s2Asked) << c.name;
    }
}

TEST_F(Chains, PendingResponsesEndThePostAuthorizationAndResponseChains) {
    Script script;
    gtw_web_test::Txn txn(kAlice);
    GTWSessionRef ref;
    // Without a session no post-authorization module is asked.
    EXPECT_EQ(mgr().handlePostAuthzn(txn.transaction.get(), &ref, nullptr), 0);
    EXPECT_FALSE(script.called("s1:handlePostAuthzn"));
    ASSERT_EQ(mgr().authenticate(txn.transaction.get(), &ref, nullptr), 0);

    script.answer("s1:handlePostAuthzn", 0, "respond:302");
    // The result is 0 although s2 was skipped, so the status alone does not tell a caller that the
    // chain was cut short by a pending response.
    EXPECT_EQ(mgr().handlePostAuthzn(txn.transaction.get(), &ref, nullptr), 0);
    EXPECT_FALSE(script.called("s2:handlePostAuthzn"));

    // A fresh transaction, so that the 302 left pending on the first one cannot be what ends the
    // response chain. Here s1's error status is also the result.
    gtw_web_test::Txn second(kAlice);
    script.answer("s1:handleResponse", 0x35F02099, "respond:500");
    EXPECT_EQ(mgr().handleResponse(second.transaction.get(), &ref), 0x35F02099);
    EXPECT_FALSE(script.called("s2:handleResponse"));
    ref.destroySession();
}

TEST_F(Chains, ALoggedOutSessionCannotBeFoundAgain) {
    // The first pass finds the session through the session module by its cookie, the second
    // directly by its id. Logout has to end the session for good on both routes.
    for (bool foundByID : {false, true}) {
        Script script;
        gtw_web_test::Txn login(kAlice);
        GTWSessionRef ref;
        ASSERT_EQ(mgr().authenticate(login.transaction.get(), &ref, nullptr), 0);
        ASSERT_TRUE(mgr().shouldStoreSession(login.transaction.get(), &ref));
        ASSERT_EQ(mgr().storeSession(login.transaction.get(), &ref), 0);
        GTWSession* session = ref.getSession();
        GTWStringRef idRef;
        ASSERT_EQ(session->getSessionID(idRef), 0);
        // The id is copied into a std::string before the ref is released, because the cookie and
        // the direct lookups below are built from it.
        const std::string id = str(idRef);
        // Released, not destroyed: the session has to live on so that the next request can find
        // it.
        ref.releaseSession();

        const std::string cookie = "GET /x HTTP/1.1\r\nHost: www.example.com\r\nCookie: "
                                   "GTWTESTSESSION=" + id + "\r\n\r\n";
        gtw_web_test::Txn again(cookie);
        GTWSessionRef found;
        if (foundByID) {
            // Found by id: no session index, so no session module to remove it.
            GTWSession* s = nullptr;
            ASSERT_EQ(GTWSession::locateSession(GTWStringRef(id.c_str()), &s), 0);
            found.setSession(s);
        } else {
            ASSERT_EQ(mgr().getSession(again.transaction.get(), &found), 0);
            // Index 0 stands for s1, the only configured session module, and tells logout which
            // module has to remove the session.
            ASSERT_EQ(found.getSessionIdx(), 0);
        }
        ASSERT_EQ(found.getSession(), session);
        EXPECT_EQ(mgr().logoutSession(again.transaction.get(), &found), 0) << foundByID;
        EXPECT_EQ(found.getSession(), nullptr);
        EXPECT_TRUE(script.called("s1:logout") && script.called("s2:logout")) << script.calls();
        EXPECT_EQ(session->getTerminateReason(), GTWSession::userLoggedOut);

        // The lookup's status is ignored on purpose of the check: located starts as null and has
        // to stay null.
        GTWSession* located = nullptr;
        GTWSession::locateSession(GTWStringRef(id.c_str()), &located);
        EXPECT_EQ(located, nullptr) << foundByID;
        gtw_web_test::Txn later(cookie);
        GTWSessionRef none;
        // The old cookie now gives 0x35F02180, the same status the manager returns when no session
        // module is configured at all.
        EXPECT_EQ(mgr().getSession(later.transaction.get(), &none), 0x35F02180) << foundByID;
        EXPECT_EQ(none.getSession(), nullptr);
    }
}

// When the session module refuses, logoutSession has to pass its status on, leave the session in
// the ref and not tell the other modules of a logout. A later logout must still be able to finish
// the job.
TEST_F(Chains, ALogoutTheSessionModuleCouldNotEndKeepsTheSession) {
    gtw_web_test::Txn login(kAlice);
    GTWSessionRef ref;
    std::string cookie;
    GTWSession* session = nullptr;
    {
        // The inner blocks end each Script before the next is built, so the refusal scripted for
        // the first logout does not reach the last one.
        Script script;
        ASSERT_EQ(mgr().authenticate(login.transaction.get(), &ref, nullptr), 0);
        ASSERT_EQ(mgr().storeSession(login.transaction.get(), &ref), 0);
        session = ref.getSession();
        GTWStringRef idRef;
        ASSERT_EQ(session->getSessionID(idRef), 0);
        cookie = "GET /x HTTP/1.1\r\nHost: www.example.com\r\nCookie: GTWTESTSESSION=" +
                 str(idRef) + "\r\n\r\n";
        ref.releaseSession();
    }
    {
        // The session module's store did not take the end: it answered 503.
        Script script;
        script.answer("s1:logoutSession", static_cast<int>(GTW_S_SESSION_NOT_ENDED), "respond:503");
        gtw_web_test::Txn logout(cookie);
        GTWSessionRef found;
        ASSERT_EQ(mgr().getSession(logout.transaction.get(), &found), 0);
        EXPECT_EQ(mgr().logoutSession(logout.transaction.get(), &found),
                  static_cast<int>(GTW_S_SESSION_NOT_ENDED));
        EXPECT_EQ(found.getSession(), session);
        EXPECT_FALSE(session->terminated());
        EXPECT_FALSE(script.called("s1:logout") || script.called("s2:logout")) << script.calls();
        EXPECT_NE(session->getTerminateReason(), GTWSession::userLoggedOut);
        // Only the ref is let go, so the same cookie can find the session again below.
        found.releaseSession();
    }
    // Still served, and ended by the next logout that its store takes.
    Script script;
    gtw_web_test::Txn again(cookie);
    GTWSessionRef found;
    ASSERT_EQ(mgr().getSession(again.transaction.get(), &found), 0);
    EXPECT_EQ(found.getSession(), session);
    EXPECT_EQ(mgr().logoutSession(again.transaction.get(), &found), 0);
    EXPECT_EQ(found.getSession(), nullptr);
    EXPECT_TRUE(script.called("s1:logout")) << script.calls();
    gtw_web_test::Txn later(cookie);
    GTWSessionRef none;
    EXPECT_EQ(mgr().getSession(later.transaction.get(), &none), 0x35F02180);
}

// Authentication works without session modules, but its session lives only in the ref:
// storeSession answers 0x35F02182 and both lookups answer 0x35F02180.
TEST(ChainsWithoutSessionModules, NoSessionAndNothingStored) {
    Conf conf("[module-mgr]\npath = @SCRIPTDIR@, @UNAUTHDIR@\n"
              "[common-modules]\nauthentication = s1\n",
              false);
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    gtw_web_test::Txn txn(kAlice);
    GTWSessionRef ref, secondary;
    EXPECT_EQ(host.mgr.getSession(txn.transaction.get(), &ref), 0x35F02180);
    EXPECT_EQ(host.mgr.getSecondarySession(txn.transaction.get(), &ref, &secondary), 0x35F02180);
    ASSERT_EQ(host.mgr.authenticate(txn.transaction.get(), &ref, nullptr), 0);
    EXPECT_EQ(host.mgr.storeSession(txn.transaction.get(), &ref), 0x35F02182);
    // A HEAD request is refused re-authentication and gets no step-up.
    gtw_web_test::Txn head("HEAD /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n", {}, true);
    // The same HEAD transaction gets two different answers: re-authentication is an outright
    // denial, while a step-up gives kNotMine, the status by which a module passes a request on.
    EXPECT_EQ(host.mgr.reauthenticate(head.transaction.get(), &ref, false), kDenied);
    EXPECT_EQ(host.mgr.upgradeSession(head.transaction.get(), &ref, 1, false, false, 0), kNotMine);
    ref.destroySession();
}

}  // namespace
