/*
 * Exercises policy decisions end to end: a policy text is written to a temporary directory, the
 * library is started on it, credentials are built by hand, and the answers are compared with
 * tables of expected results. Both fixtures start the library in SetUp and shut it down in
 * TearDown, so the started library is state shared by all of a test's calls and the tests must not
 * overlap. Two further groups need no running library: policy text is parsed directly for its
 * error messages, and attribute lists are used while a thread exits. Handles, strings and buffers
 * that the calls hand out are released by the test that asked for them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksauthzn/policy_store.h"

namespace {

// Several tests count on details of this text. The reload test searches for "any-other = Tr"
// directly followed by the unauthenticated line, which matches in the web ACL and not in root,
// where the entry is a bare T. The query test counts the objects at and below /KSWebGTW/www, so a
// new object there changes its numbers. The closed ACL grants alice r but no T, which is what
// blocks her on the way to /KSWebGTW/hidden/inner.
const char kPolicy[] = R"(# sample policy
[action-groups]
KSWebGTW = rmdNRMp

[acl:root]
any-other = T
unauthenticated = T

[acl:web]
user:alice = Tr[KSWebGTW]rm
group:staff = Trx
group:ops = T[KSWebGTW]d
any-other = Tr
unauthenticated = T

[acl:closed]
user:alice = r

[pop:stepup]
auth-level = 2
audit-level = deny
qop = privacy
attr.REAUTH = yes

[pop:warn]
warning-mode = yes

[pop:lan]
ip-auth = 192.168.0.0/16 forbidden
ip-auth = 10.0.0.0/8 0

[rule:staff-or-strong]
rule = (AZN_CRED_GROUPS in ["Staff", "admins"] and not channel == "bad") or AUTHENTICATION_LEVEL >= 3
reason = staff only

[object:/KSWebGTW]
acl = root

[object:/KSWebGTW/www/rules]
rule = staff-or-strong

[object:/KSWebGTW/www]
acl = web
attr.HTTP-Tag-Value = attr=header

[object:/KSWebGTW/www/secure]
pop = stepup

[object:/KSWebGTW/www/test]
acl = closed
pop = warn

[object:/KSWebGTW/www/lan]
pop = lan

[object:/KSWebGTW/hidden]
acl = closed

[object:/KSWebGTW/hidden/inner]
acl = web
)";

// Builds a credential and hands its handle to the caller, who must delete it. A null user gives
// the unauthenticated kind, and groups is then ignored. Statuses are not checked here, so a failed
// step shows up later as a wrong decision. The level is passed as text, as the attribute stores a
// string.
azn_creds_h_t make(const char* user, std::initializer_list<const char*> groups, const char* level,
                   const char* addr = nullptr) {
    azn_creds_h_t c = 0;
    azn_creds_create(&c);
    if (user == nullptr) {
        azn_buffer_desc empty{0, nullptr};
        azn_id_get_creds2(nullptr, KQ_UNAUTH, &empty, &c);
    } else {
        azn_attrlist_h_t l = 0;
        azn_attrlist_create(&l);
        azn_attrlist_add_entry(l, azn_cred_principal_name, user);
        for (const char* g : groups) {
            azn_attrlist_add_entry(l, azn_cred_groups, g);
        }
        // The modify call writes its result to a second handle, so the base credential has to be
        // deleted separately before c takes over the new one.
        azn_creds_h_t m = 0;
        azn_creds_modify(c, 0, l, &m);
        azn_creds_delete(&c);
        azn_attrlist_delete(&l);
        c = m;
    }
    // Set for both kinds of credential, after the branch, because the modified credential replaces
    // the one created first and an earlier setting would have to survive that exchange.
    azn_creds_set_attr_value_string(c, 0, KSAZN_AUTHENTICATION_LEVEL, level);
    if (addr != nullptr) {
        azn_creds_set_attr_value_string(c, 0, azn_cred_network_address_str, addr);
    }
    return c;
}

// Runs each test against its own copy of the sample policy in a fresh directory, so a test that
// rewrites the file does not affect the next one.
class DecisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksauthzn_decision_XXXXXX";
        // mkdtemp replaces the X characters in place and returns the same buffer, which is why the
        // template is a writable array and not a pointer to a literal.
        dir = mkdtemp(tmpl);
        path = dir + "/policy.conf";
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before azn_initialize reads it.
        std::ofstream(path) << kPolicy;
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, path.c_str());
        // Registers REAUTH as a POP attribute to be returned with a decision. The stepup POP
        // carries it, and the table test looks for it in the perminfo.
        azn_attrlist_add_entry(init, azn_init_set_perminfo_attrs, "REAUTH");
        // The settings are in place before azn_initialize. The short poll interval lets the reload
        // test see a changed file quickly. They stay set in the process after TearDown, but each
        // SetUp overwrites them, so the audit log always points into the current directory.
        setenv("KS_KSAUTHZN_POLICY_POLL_MS", "20", 1);
        setenv("KS_KSAUTHZN_DECISION_AUDIT_SINK", "authz", 1);
        setenv("KS_AUDIT_SINKS_AUTHZ", (dir + "/authz.log").c_str(), 1);
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
    }
    void TearDown() override {
        // The library is shut down before its policy file and audit log are removed. The
        // error_code overload keeps a failed removal from throwing out of TearDown.
        azn_shutdown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string path;
};

TEST_F(DecisionTest, TableOverSamplePolicy) {
    // Names and groups are deliberately spelled in another case than the policy: "Alice" must
    // match user:alice, "Staff" group:staff and "OPS" group:ops.
    azn_creds_h_t alice = make("Alice", {}, "1");
    azn_creds_h_t bob = make("bob", {"Staff"}, "1");
    azn_creds_h_t carol = make("carol", {}, "3");
    azn_creds_h_t unauth = make(nullptr, {}, "0");
    azn_creds_h_t lan = make("dave", {}, "1", "192.168.1.5");
    azn_creds_h_t wan = make("erin", {}, "1", "10.1.2.3");
    azn_creds_h_t both = make("frank", {"Staff", "OPS"}, "1");
    azn_creds_h_t ops = make("grace", {"ops"}, "1");
    // One expected decision. A permission of 0 means permitted and 1 denied; stepup and
    // fail_reason are 0 when the perminfo has no such entry, and warning tells whether the
    // warning-mode entry is present. Example for groups: frank has Trx from staff and T[KSWebGTW]d
    // from ops, so x[KSWebGTW]d passes by the union while m is in neither. Grace, in ops alone, is
    // refused r although any-other has it, since a matching group entry takes the place of
    // any-other.
    struct Case {
        const char* what;
        azn_creds_h_t creds;
        const char* object;
        const char* op;
        int32_t permission;
        uint32_t stepup;
        uint32_t fail_reason;
        bool warning;
    } cases[] = {
        {"user entry permits", alice, "/KSWebGTW/www/index.html", "r", 0, 0, 0, false},
        {"user entry denies a letter it lacks", alice, "/KSWebGTW/www/a", "x", 1, 0, 0, false},
        {"group entry", bob, "/KSWebGTW/www/a", "x", 0, 0, 0, false},
        {"any-other", carol, "/KSWebGTW/www/a", "r", 0, 0, 0, false},
        {"any-other lacks x", carol, "/KSWebGTW/www/a", "x", 1, 0, 0, false},
        {"unauthenticated gets its own entry, not any-other", unauth, "/KSWebGTW/www/a", "r", 1, 0,
         0, false},
        {"unauthenticated traverse", unauth, "/KSWebGTW/www/a", "T", 0, 0, 0, false},
        {"action-group letter", alice, "/KSWebGTW/www/a", "[KSWebGTW]m", 0, 0, 0, false},
        {"action-group letter not granted", bob, "/KSWebGTW/www/a", "[KSWebGTW]m", 1, 0, 0, false},
        {"two groups' entries together", both, "/KSWebGTW/www/a", "x[KSWebGTW]d", 0, 0, 0, false},
        {"a letter in neither group", both, "/KSWebGTW/www/a", "x[KSWebGTW]dm", 1, 0, 0, false},
        {"one group lacks the other's letter", ops, "/KSWebGTW/www/a", "x", 1, 0, 0, false},
        {"a group entry, not any-other", ops, "/KSWebGTW/www/a", "r", 1, 0, 0, false},
        {"nearest attached ancestor", alice, "/KSWebGTW/www/deep/er/file", "Tr", 0, 0, 0, false},
        {"POP demands a higher level", alice, "/KSWebGTW/www/secure/x", "r", 1, 2,
         KSAZN_FAIL_REASON_INSUFFICIENT_AUTHN, false},
        {"level is enough", carol, "/KSWebGTW/www/secure/x", "r", 0, 0, 0, false},
        {"warning mode permits a denial", bob, "/KSWebGTW/www/test", "r", 0, 0, 0, true},
        {"traverse above fails", alice, "/KSWebGTW/hidden/inner/x", "r", 1, 0, 0, false},
        {"forbidden network", lan, "/KSWebGTW/www/lan", "r", 1, 0, KSAZN_FAIL_REASON_IP_FORBIDDEN,
         false},
        {"allowed network", wan, "/KSWebGTW/www/lan", "r", 0, 0, 0, false},
        {"trailing slash folds", alice, "/KSWebGTW/www/", "r", 0, 0, 0, false},
        {"no ACL above the object", alice, "/Other/thing", "T", 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        // Starts at a value that is neither permitted nor denied, so an answer the call never
        // wrote cannot pass for a real one.
        int32_t perm = -5;
        azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_decision_access_allowed_ext(c.creds, c.object, c.op, 0, &perm, &info), 0u)
            << c.what;
        EXPECT_EQ(perm, c.permission) << c.what;
        azn_ulong_t v = 0;
        azn_status_t st = azn_attrlist_get_entry_ulong_value(info, azn_perminfo_stepup_level, 0, &v);
        // An absent entry counts as 0. The status has to be tested because v is shared by the
        // three lookups and may still hold the value of an earlier one.
        EXPECT_EQ(st == 0 ? v : 0, c.stepup) << c.what;
        st = azn_attrlist_get_entry_ulong_value(info, azn_perminfo_fail_reason, 0, &v);
        EXPECT_EQ(st == 0 ? v : 0, c.fail_reason) << c.what;
        st = azn_attrlist_get_entry_ulong_value(info, azn_perminfo_warningmode_ulong, 0, &v);
        EXPECT_EQ(st == 0, c.warning) << c.what;
        int32_t plain = -5;
        // The plain call must agree with the extended one. It also makes every row decide twice,
        // which the audit count below relies on.
        ASSERT_EQ(azn_decision_access_allowed(c.creds, c.object, c.op, &plain), 0u) << c.what;
        EXPECT_EQ(plain, c.permission) << c.what;
        azn_attrlist_delete(&info);
    }

    // The one denial under the audited POP was recorded, once per call.
    std::ifstream audit(dir + "/authz.log");
    std::string line;
    int lines = 0;
    while (std::getline(audit, line)) {
        ++lines;
        EXPECT_NE(line.find("\"object\",\"value\":\"/KSWebGTW/www/secure/x\""), std::string::npos);
        EXPECT_NE(line.find("\"value\":\"deny\""), std::string::npos);
    }
    // Two records come from one row: alice at level 1 on /KSWebGTW/www/secure/x, where the POP
    // wants 2, asked once by each of the two calls. Carol's permitted access to the same object
    // adds none, as the POP audits denials. Another denied row under that POP would raise this
    // number by two.
    EXPECT_EQ(lines, 2);

    // QoP and the registered POP attribute travel in the perminfo; unregistered ones do not.
    int32_t perm = 0;
    // Here the list exists before the decision call, while the table above passes in an invalid
    // handle. Both ways the entries are read back through the same variable.
    azn_attrlist_h_t info = 0;
    azn_attrlist_create(&info);
    ASSERT_EQ(azn_decision_access_allowed_ext(carol, "/KSWebGTW/www/secure", "r", 0, &perm, &info),
              0u);
    azn_ulong_t qop = 9;
    EXPECT_EQ(azn_attrlist_get_entry_ulong_value(info, azn_perminfo_qop_ulong, 0, &qop), 0u);
    EXPECT_EQ(qop, azn_perminfo_qop_value_privacy);
    azn_string_t s = nullptr;
    EXPECT_EQ(azn_attrlist_get_entry_string_value(info, "REAUTH", 0, &s), 0u);
    azn_release_string(&s);
    azn_attrlist_delete(&info);

    // A failed call is not a denial.
    struct Bad {
        const char* object;
        const char* op;
        uint32_t major;
    } bad[] = {
        {"/KSWebGTW/www", "q", AZN_S_INVALID_OPERATION},      // not a defined letter
        {"/KSWebGTW/www", "[Nope]r", AZN_S_INVALID_OPERATION},
        {"/KSWebGTW/www", "[KSWebGTW]x", AZN_S_INVALID_OPERATION},
        {"/KSWebGTW/www", "r!", AZN_S_INVALID_OPERATION},
        {"/KSWebGTW/www", "!", AZN_S_INVALID_OPERATION},      // one byte, not a letter
        {"/KSWebGTW/www", "[", AZN_S_INVALID_OPERATION},
        {"/KSWebGTW/www", "", AZN_S_INVALID_OPERATION},
        {"KSWebGTW/www", "r", AZN_S_INVALID_PROTECTED_RESOURCE},
    };
    for (const auto& b : bad) {
        int32_t p = -5;
        EXPECT_EQ(azn_error_major(azn_decision_access_allowed(alice, b.object, b.op, &p)), b.major)
            << b.op;
        // On an error the output keeps its old value, so a caller must look at the status before
        // the permission.
        EXPECT_EQ(p, -5);
    }
    // Object and operation are valid here, which leaves the unknown credential handle as the sole
    // reason to fail.
    EXPECT_EQ(azn_error_major(azn_decision_access_allowed(12345, "/KSWebGTW", "T", &perm)),
              AZN_S_INVALID_CREDS_HDL);
    for (azn_creds_h_t h : {alice, bob, carol, unauth, lan, wan}) {
        azn_creds_delete(&h);
    }
}

// Decisions one after the other on one object (as a thread's requests make them): each
// answer is the one for its own credential and letters, also after a credential changed.
TEST_F(DecisionTest, RepeatedDecisionsFollowCredentialAndLetters) {
    azn_creds_h_t alice = make("alice", {}, "1");
    azn_creds_h_t bob = make("bob", {"Staff"}, "1");
    azn_creds_h_t carol = make("carol", {}, "1");
    azn_creds_h_t unauth = make(nullptr, {}, "0");
    azn_creds_h_t carolCopy = 0;
    // Taken before the steps run, since one of them changes carol's group. The copy has to go on
    // answering as carol without a group.
    ASSERT_EQ(azn_creds_copy(carol, &carolCopy), 0u);
    const char* object = "/KSWebGTW/www/page.html";
    // Steps run in order and build on each other: once a row sets a group, the credential keeps it
    // for the rows after it. Carol is first refused x by any-other = Tr, then allowed it through
    // staff = Trx, while her earlier copy is still refused.
    struct Step {
        const char* what;
        azn_creds_h_t* creds;
        const char* op;
        int32_t permission;
        const char* group;  // set as the credential's only group before the step (null: none)
    } steps[] = {
        {"alice reads", &alice, "r", AZN_C_PERMITTED, nullptr},
        {"alice, a letter she lacks", &alice, "x", AZN_C_NOT_PERMITTED, nullptr},
        {"bob, the same letter, by his group", &bob, "x", AZN_C_PERMITTED, nullptr},
        {"alice again", &alice, "x", AZN_C_NOT_PERMITTED, nullptr},
        {"carol by any-other", &carol, "r", AZN_C_PERMITTED, nullptr},
        {"carol lacks x", &carol, "x", AZN_C_NOT_PERMITTED, nullptr},
        {"carol in staff now", &carol, "x", AZN_C_PERMITTED, "Staff"},
        {"carol's earlier copy keeps its groups", &carolCopy, "x", AZN_C_NOT_PERMITTED, nullptr},
        {"unauthenticated", &unauth, "r", AZN_C_NOT_PERMITTED, nullptr},
        {"an action group's letter", &alice, "[KSWebGTW]m", AZN_C_PERMITTED, nullptr},
        {"the same for bob", &bob, "[KSWebGTW]m", AZN_C_NOT_PERMITTED, nullptr},
        {"alice reads again", &alice, "r", AZN_C_PERMITTED, nullptr},
    };
    for (const auto& step : steps) {
        if (step.group != nullptr) {
            ASSERT_EQ(azn_creds_set_attr_value_string(*step.creds, 0, azn_cred_groups, step.group),
                      0u);
        }
        int32_t perm = -5;
        ASSERT_EQ(azn_decision_access_allowed(*step.creds, object, step.op, &perm), 0u)
            << step.what;
        EXPECT_EQ(perm, step.permission) << step.what;
        // Another object in between, then the same again.
        int32_t other = -5;
        // Only the status matters for this decision. It puts a different object between two equal
        // questions, so an answer carried over from the previous object would show in the check
        // that follows.
        ASSERT_EQ(azn_decision_access_allowed(*step.creds, "/KSWebGTW/hidden/x", "r", &other), 0u);
        ASSERT_EQ(azn_decision_access_allowed(*step.creds, object, step.op, &perm), 0u);
        EXPECT_EQ(perm, step.permission) << step.what << ", asked again";
    }
    for (azn_creds_h_t h : {alice, bob, carol, unauth, carolCopy}) {
        azn_creds_delete(&h);
    }
}

// Threads deciding on copies of one credential (as workers on one session's copies do)
// while the credential changes: each copy's answer is the one for the groups it holds (run
// under TSan too).
TEST_F(DecisionTest, ThreadsDecideOnCopiesOfAChangingCredential) {
    azn_creds_h_t session = make("dave", {"Staff"}, "1");
    azn_creds_set_attr_value_string(session, 0, azn_cred_mech_id, "ksweb_mech");
    std::atomic<bool> stop{false};
    std::atomic<int> decided{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            // Workers go on until the writer has finished and at least 400 decisions have been
            // made in total. Waiting for the writer alone could end the test with hardly any
            // decisions if the threads start late.
            while (!stop.load() || decided.load() < 400) {
                azn_creds_h_t copy = 0;
                if (azn_creds_copy(session, &copy) != 0) {
                    // Reports the failure and ends this worker; the others carry on and the joins
                    // still return.
                    ADD_FAILURE() << "copy";
                    return;
                }
                azn_string_t group = nullptr;
                azn_creds_get_attr_value_string(copy, 0, azn_cred_groups, &group);
                // Read from the copy, not from the session, which may have changed since. With
                // Staff the entry Trx grants x; with Other the credential falls back to any-other
                // = Tr, which does not.
                const bool staff = group != nullptr && std::string(group) == "Staff";
                azn_release_string(&group);
                int32_t perm = -5;
                EXPECT_EQ(azn_decision_access_allowed(copy, "/KSWebGTW/www/page.html", "x", &perm),
                          0u);
                EXPECT_EQ(perm, staff ? AZN_C_PERMITTED : AZN_C_NOT_PERMITTED);
                azn_string_t name = nullptr;
                EXPECT_EQ(ksazn_creds_get_principal(copy, &name), 0u);
                EXPECT_STREQ(name, "dave");
                azn_release_string(&name);
                azn_creds_delete(&copy);
                decided.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 400; ++i) {
        // Even rounds set Other and odd ones Staff, so the group differs from the previous round's
        // each time and the first change already takes the initial Staff away.
        azn_creds_set_attr_value_string(session, 0, azn_cred_groups,
                                        i % 2 == 0 ? "Other" : "Staff");
    }
    stop.store(true);
    // The workers use the session and the counters by reference, so they must all have ended
    // before the session is deleted and the locals go out of scope.
    for (auto& w : workers) {
        w.join();
    }
    azn_creds_delete(&session);
}

// The object inherits the web ACL, which grants r to all three users, so the rule alone decides
// here.
TEST_F(DecisionTest, RulesOverCredentialAndContext) {
    azn_creds_h_t alice = make("alice", {}, "1");
    azn_creds_h_t bob = make("bob", {"Staff"}, "1");
    azn_creds_h_t carol = make("carol", {}, "3");
    azn_attrlist_h_t bad = 0;
    azn_attrlist_create(&bad);
    azn_attrlist_add_entry(bad, "channel", "bad");
    // Traced through the rule: bob passes by his group when no channel is given, since an absent
    // channel does not equal "bad". With channel bad that half fails and his level 1 is below 3,
    // so he is denied. Carol has no group but passes by level 3 whatever the channel. Alice meets
    // neither half.
    struct Case {
        azn_creds_h_t creds;
        azn_attrlist_h_t ctx;
        int32_t permission;
    } cases[] = {{bob, 0, 0}, {bob, bad, 1}, {carol, bad, 0}, {alice, 0, 1}};
    for (const auto& c : cases) {
        int32_t perm = -5;
        azn_attrlist_h_t info = 0;
        ASSERT_EQ(azn_decision_access_allowed_ext(c.creds, "/KSWebGTW/www/rules/a", "r", c.ctx,
                                                  &perm, &info),
                  0u);
        EXPECT_EQ(perm, c.permission);
        azn_string_t reason = nullptr;
        azn_status_t st =
            azn_attrlist_get_entry_string_value(info, azn_perminfo_reason_rule_failed, 0, &reason);
        // The reason text must be present exactly when the rule denied, and absent when access was
        // permitted.
        EXPECT_EQ(st == 0, c.permission == 1);
        if (st == 0) {
            EXPECT_STREQ(reason, "staff only");
        }
        azn_release_string(&reason);
        azn_attrlist_delete(&info);
    }
    azn_attrlist_delete(&bad);
    for (azn_creds_h_t h : {alice, bob, carol}) {
        azn_creds_delete(&h);
    }
}

// The ACL gives Tr to everybody, so a denial under /KSWebGTW/data can come only from the rule. The
// compared text contains < and & so that the unescaping of the supplied elements is tested too.
const char kDataPolicy[] = R"([acl:all]
any-other = Tr
unauthenticated = Tr

[rule:request-data]
rule = VRVX_hd_x == "a<b&c" and VRVX_qs_id in ["5", "6"]

[object:/KSWebGTW]
acl = all

[object:/KSWebGTW/data]
rule = request-data
)";

// Starts the library on the rule policy and, unlike the other fixture, keeps the list that
// azn_initialize returns, because the test reads the offered services from it.
class RulesDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksauthzn_rulesdata_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/policy.conf";
        std::ofstream(path) << kDataPolicy;
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, path.c_str());
        ASSERT_EQ(azn_initialize(init, &info), 0u);
        azn_attrlist_delete(&init);
    }
    void TearDown() override {
        azn_attrlist_delete(&info);
        azn_shutdown();
        unlink(path.c_str());
        // rmdir removes only an empty directory, so the policy file has to be unlinked first.
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string path;
    azn_attrlist_h_t info = 0;
};

// A failed rule names the request-data containers it lacks; the caller adds them as elements.
TEST_F(RulesDataTest, RulesAskForRequestData) {
    azn_creds_h_t alice = make("alice", {}, "1");
    // The context holds name and value pairs, and a repeated name gives several values: with 7 and
    // 6 for VRVX_qs_id, the 6 is enough to satisfy the list. The asked names are those missing
    // from the context, in the order the rule uses them. With an empty context both are expected,
    // so the evaluation must not stop asking after the first one it lacks.
    struct Case {
        std::vector<std::pair<const char*, const char*>> context;
        int32_t permission;
        std::vector<std::string> asked;
    } cases[] = {
        {{}, AZN_C_NOT_PERMITTED, {"VRVX_hd_x", "VRVX_qs_id"}},
        {{{"VRVX_hd_x", "<VRVX_hd_x>a&lt;b&amp;c</VRVX_hd_x>"}}, AZN_C_NOT_PERMITTED, {"VRVX_qs_id"}},
        {{{"VRVX_hd_x", "<VRVX_hd_x>a&lt;b&amp;c</VRVX_hd_x>"},
          {"VRVX_qs_id", "<VRVX_qs_id>7</VRVX_qs_id>"},
          {"VRVX_qs_id", "<VRVX_qs_id>6</VRVX_qs_id>"}},
         AZN_C_PERMITTED,
         {}},
        // Present but not satisfied: nothing more to ask for.
        {{{"VRVX_hd_x", "<VRVX_hd_x>a</VRVX_hd_x>"}, {"VRVX_qs_id", "<VRVX_qs_id>5</VRVX_qs_id>"}},
         AZN_C_NOT_PERMITTED,
         {}},
        // An element of another name is compared as it stands.
        {{{"VRVX_hd_x", "<VRVX_qs_id>a&lt;b&amp;c</VRVX_qs_id>"},
          {"VRVX_qs_id", "<VRVX_qs_id>5</VRVX_qs_id>"}},
         AZN_C_NOT_PERMITTED,
         {}},
    };
    for (const auto& c : cases) {
        azn_attrlist_h_t ctx = 0;
        azn_attrlist_create(&ctx);
        for (const auto& [name, value] : c.context) {
            azn_attrlist_add_entry(ctx, name, value);
        }
        int32_t perm = -5;
        // Hides the fixture's member of the same name inside the loop. After the loop, info means
        // the list from azn_initialize again.
        azn_attrlist_h_t info = 0;
        ASSERT_EQ(azn_decision_access_allowed_ext(alice, "/KSWebGTW/data", "r", ctx, &perm,
                                                  &info),
                  0u);
        EXPECT_EQ(perm, c.permission) << c.context.size();
        uint32_t n = 0;
        // The status is not checked: when the decision asks for nothing, n is expected to stay 0,
        // the loop is skipped and the result is an empty vector.
        azn_attrlist_name_get_num(info, azn_perminfo_rules_adi_request, &n);
        std::vector<std::string> asked;
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            azn_attrlist_get_entry_string_value(info, azn_perminfo_rules_adi_request, i, &v);
            asked.emplace_back(v);
            azn_release_string(&v);
        }
        EXPECT_EQ(asked, c.asked) << c.context.size();
        azn_attrlist_delete(&info);
        azn_attrlist_delete(&ctx);
    }
    azn_creds_delete(&alice);
    // The runtime offers the service.
    uint32_t n = 0;
    azn_attrlist_name_get_num(info, azn_svc_version, &n);
    bool dyn = false;
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        azn_attrlist_get_entry_string_value(info, azn_svc_version, i, &v);
        // The attribute can have several values, so each is looked at and one match is enough.
        dyn = dyn || std::string(v) == "dynADI";
        azn_release_string(&v);
    }
    EXPECT_TRUE(dyn);
}

TEST_F(DecisionTest, EntitlementsAndQuery) {
    azn_attrlist_h_t in = 0;
    azn_attrlist_create(&in);
    azn_attrlist_add_entry(in, "OBJ", "/KSWebGTW/www");
    azn_attrlist_h_t out = 0;
    // Object attributes are requested with the object's name under "OBJ" and no credential.
    ASSERT_EQ(azn_entitlement_get_entitlements(0, KSAZN_ENT_EXT_ATTR, in, &out), 0u);
    azn_string_t s = nullptr;
    ASSERT_EQ(azn_attrlist_get_entry_string_value(out, "HTTP-Tag-Value", 0, &s), 0u);
    EXPECT_STREQ(s, "attr=header");
    azn_release_string(&s);
    azn_attrlist_delete(&out);
    azn_attrlist_delete(&in);

    azn_attrlist_create(&in);
    azn_attrlist_add_entry(in, "POP", "/KSWebGTW/www/index.html");
    // With this entry a missing POP becomes an error: neither /KSWebGTW/www/index.html nor
    // anything above it has one. Without it the same kind of question succeeds with an empty list,
    // as the "POP" rows of the repeated-query test show.
    azn_attrlist_add_entry(in, "MUST_EXIST", "1");
    EXPECT_EQ(azn_error_minor(azn_entitlement_get_entitlements(0, KSAZN_ENT_EXT_ATTR, in, &out)),
              KSAZN_E_NO_POP);
    azn_attrlist_delete(&in);

    azn_attrlist_create(&in);
    azn_attrlist_add_entry(in, azn_query_resources, "1");
    azn_attrlist_add_entry(in, azn_subtree, "/KSWebGTW/www");
    ASSERT_EQ(azn_query_policy(0, nullptr, in, nullptr, &out), 0u);
    uint32_t n = 0;
    ASSERT_EQ(azn_attrlist_name_get_num(out, azn_query_policy_element, &n), 0u);
    // The named object counts as part of its own subtree, while /KSWebGTW/hidden lies outside it.
    EXPECT_EQ(n, 5u);  // www, lan, rules, secure, test
    azn_buffer_t b = nullptr;
    // Index 3 depends on the elements being sorted by name. The policy text lists these objects in
    // another order, where the fourth would be test.
    ASSERT_EQ(azn_attrlist_get_entry_buffer_value(out, azn_query_policy_element, 3, &b), 0u);
    uint32_t flags = 0;
    // Each element is four bytes of flags in native byte order followed by the object name without
    // a terminator. The name is therefore built from the length less 4. memcpy avoids reading an
    // integer through a pointer that may not be aligned.
    memcpy(&flags, b->value, 4);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(std::string(static_cast<char*>(b->value) + 4, b->length - 4), "/KSWebGTW/www/secure");
    azn_release_buffer(&b);
    azn_attrlist_delete(&out);
    azn_attrlist_delete(&in);
}

// The extended attributes of an object ("OBJ") or of its POP ("POP") as "name=value;...".
std::string extended_attrs(const char* kind, const char* object) {
    azn_attrlist_h_t in = 0;
    azn_attrlist_create(&in);
    azn_attrlist_add_entry(in, kind, object);
    azn_attrlist_h_t out = 0;
    std::string text;
    if (azn_entitlement_get_entitlements(0, KSAZN_ENT_EXT_ATTR, in, &out) != 0) {
        text = "<failed>";
    }
    azn_string_t* names = nullptr;
    if (out != AZN_C_INVALID_HANDLE && azn_attrlist_get_names(out, &names) == 0) {
        // The array of names ends with a null pointer; no count comes with it.
        for (azn_string_t* n = names; *n != nullptr; ++n) {
            uint32_t count = 0;
            azn_attrlist_name_get_num(out, *n, &count);
            for (uint32_t i = 0; i < count; ++i) {
                azn_string_t v = nullptr;
                azn_attrlist_get_entry_string_value(out, *n, i, &v);
                text += std::string(*n) + "=" + (v != nullptr ? v : "<none>") + ";";
                azn_release_string(&v);
            }
        }
        azn_release_strings(&names);
    }
    azn_attrlist_delete(&out);
    azn_attrlist_delete(&in);
    return text;
}

// Queries one after the other (as a thread's requests make them): each answer is its own
// object's, whichever was asked before.
TEST_F(DecisionTest, RepeatedExtendedAttributeQueries) {
    // The rows show that the two kinds differ in reach. An attribute of the object itself is not
    // passed down, so /KSWebGTW/www/x has none, while a POP also covers what lies below it, so
    // secure/x reports REAUTH. Rows alternate between objects and kinds so that a leftover answer
    // would be noticed.
    struct Case {
        const char* kind;
        const char* object;
        const char* want;
    } cases[] = {
        {"OBJ", "/KSWebGTW/www", "HTTP-Tag-Value=attr=header;"},
        {"OBJ", "/KSWebGTW/www/x", ""},
        {"OBJ", "/KSWebGTW/www", "HTTP-Tag-Value=attr=header;"},
        {"POP", "/KSWebGTW/www/secure/x", "REAUTH=yes;"},
        {"POP", "/KSWebGTW/www", ""},
        {"OBJ", "/KSWebGTW/www/secure", ""},
        {"POP", "/KSWebGTW/www/secure", "REAUTH=yes;"},
        {"OBJ", "/KSWebGTW/www", "HTTP-Tag-Value=attr=header;"},
    };
    // The last row equals the first, so the second round also asks the same question twice in a
    // row.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            EXPECT_EQ(extended_attrs(c.kind, c.object), c.want) << c.kind << " " << c.object;
        }
    }
}

// Runs while the test thread merely sleeps and polls, hence on another thread; the counter has to
// be atomic.
void bump(void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

TEST_F(DecisionTest, ChangedPolicyIsPickedUpAndCallbackRuns) {
    std::atomic<int> calls{0};
    azn_handle_t h = 0;
    // The library is given a pointer to a local counter, so the callback is unregistered before
    // the test returns.
    ASSERT_EQ(azn_register_for_policy_update(0, 0, &calls, bump, &h), 0u);
    azn_creds_h_t carol = make("carol", {}, "1");
    int32_t perm = 0;
    ASSERT_EQ(azn_decision_access_allowed(carol, "/KSWebGTW/www/a", "x", &perm), 0u);
    EXPECT_EQ(perm, AZN_C_NOT_PERMITTED);

    std::string text = kPolicy;
    // Replaces the 14 characters of "any-other = Tr" and leaves the rest of the match alone. This
    // gives carol, who has no entry of her own, the x she was just refused.
    text.replace(text.find("any-other = Tr\nunauth"), 14, "any-other = Trx");
    {
        // The inner block closes the stream, so the text is complete on disk before the rename.
        std::ofstream(path + ".new") << text;
    }
    // Renaming within one directory swaps the file in a single step; a poll sees either the old
    // policy or the new one, never a half-written text.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    // Waits at most 250 times 20 ms, about 5 seconds, and stops as soon as the callback has run.
    for (int i = 0; i < 250 && calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(calls.load(), 1);
    ASSERT_EQ(azn_decision_access_allowed(carol, "/KSWebGTW/www/a", "x", &perm), 0u);
    EXPECT_EQ(perm, AZN_C_PERMITTED);

    // A broken change is not taken: decisions go on with the last good policy.
    int before = calls.load();
    {
        std::ofstream(path + ".new") << "[acl:x]\nuser:a = Q\n";
    }
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    // Ten poll intervals of 20 ms, time enough for the broken file to be noticed. There is no
    // event to wait for, as the point is that no callback comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), before);
    ASSERT_EQ(azn_decision_access_allowed(carol, "/KSWebGTW/www/a", "x", &perm), 0u);
    EXPECT_EQ(perm, AZN_C_PERMITTED);
    EXPECT_EQ(azn_unregister_for_policy_update(&h), 0u);
    EXPECT_EQ(h, AZN_C_INVALID_HANDLE);
    azn_creds_delete(&carol);
}

// Parses each text from memory under the name p.conf; no such file is opened. The number in a
// message is the line of the offending entry: the broken rule after a reason line is reported at
// 3, and an unknown ACL at the line that refers to it.
TEST(PolicyReaderTest, ErrorsNameFileAndLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[acl:a]\nuser:x = Tq\n", "p.conf:2: unknown action 'q'"},
        {"[acl:a]\nuser:x = [G]r\n", "p.conf:2: unknown action group 'G'"},
        {"[object:/a]\nacl = missing\n", "p.conf:2: unknown ACL 'missing'"},
        {"[pop:p]\nqop = strong\n", "p.conf:2: qop must be"},
        {"[pop:p]\ntod-access = mon 0800-2500\n", "p.conf:2: tod-access: the time range"},
        {"[pop:p]\nip-auth = 10.0.0.0/33 1\n", "p.conf:2: bad prefix length"},
        {"\n[thing]\n", "p.conf:2: unknown stanza [thing]"},
        {"x = 1\n", "p.conf:1: entry before the first stanza"},
        {"[object:a]\n", "p.conf:1: object name 'a' does not start with '/'"},
        {"[acl:a]\n[acl:a]\n", "p.conf:2: ACL 'a' is defined twice"},
        {"[rule:r]\nreason = x\nrule = a == \n", "p.conf:3: rule 'r': an attribute"},
        {"[rule:r]\nrule = (a == 1\n", "p.conf:2: rule 'r': ')' expected"},
        {"[rule:r]\nrule = a in [1, 2\n", "p.conf:2: rule 'r': ']' expected"},
        {"[rule:r]\nrule = a == \"open\n", "p.conf:2: rule 'r': unterminated text"},
        {"[rule:r]\nrule = a b\n", "p.conf:2: rule 'r': a comparison or 'in' expected"},
        {"[object:/a]\nrule = nope\n", "p.conf:2: unknown rule 'nope'"},
        {"[action-groups]\nprimary =\n", "p.conf:2: action group 'primary' needs letters"},
        {"[action-groups]\nG = r\n[action-info:G]\nx = HTTP\n",
         "p.conf:4: 'x' is no action of the group 'G'"},
        {"[action-info:H]\n", "p.conf:1: unknown action group 'H'"},
        {"[object:/a]\nobject-space = maybe\n", "p.conf:2: object-space must be yes or no"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ksazn::read_policy_text(c.text, "p.conf", &error), nullptr) << c.text;
        // rfind with position 0 can match only at the start, so this is a prefix test. The table
        // can leave out the end of a longer message.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(PolicyReaderTest, SamplePolicyReads) {
    std::string error;
    // The environment must provide KS_SOURCE_DIR, the root of the source tree, because this reads
    // a policy file kept there.
    auto snap = ksazn::read_policy_file(std::string(std::getenv("KS_SOURCE_DIR")) +
                                            "/data/security/ks-policy.conf",
                                        &error);
    ASSERT_NE(snap, nullptr) << error;
    bool exact = false;
    // nearest gives the attachments in force for a name, with the ACL as an index into the
    // snapshot's acls. The page is expected to get its ACL this way under the name below.
    EXPECT_EQ(snap->acls[snap->nearest("/KSWebGTW/www/index.html", &exact).eff_acl].name,
              "default-kswebgtw");
}

// A start that fails must leave the library unstarted. The statuses inside make are not looked at;
// what counts is that the decision reports the uninitialized state and not a permission.
TEST(PolicyStartTest, UnreadablePolicyStopsTheStart) {
    azn_attrlist_h_t init = 0;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, "/nonexistent/policy.conf");
    azn_status_t st = azn_initialize(init, nullptr);
    EXPECT_EQ(azn_error_minor(st), KSAZN_E_POLICY_FILE);
    azn_creds_h_t c = make("alice", {}, "1");
    int32_t perm = 0;
    EXPECT_EQ(azn_error_major(azn_decision_access_allowed(c, "/a", "T", &perm)),
              AZN_S_API_UNINITIALIZED);
    azn_creds_delete(&c);
    azn_attrlist_delete(&init);
}

}  // namespace

// Another thread-local's destructor may make and drop lists at thread exit, after the thread's
// spare lists are gone (the request log's kept query does): those lists are made new and freed.
TEST(AttrListTest, ListsMadeAndDroppedAtThreadExit) {
    // A separate thread is used because its thread-local destructors have run by the time join
    // returns, so their checks still belong to this test.
    std::thread([] {
        struct Holder {
            azn_attrlist_h_t list = 0;
            // Uses EXPECT and not ASSERT, since the return statement inside a failing ASSERT is
            // not allowed in a destructor.
            ~Holder() {
                azn_attrlist_h_t made = 0;
                EXPECT_EQ(azn_attrlist_create(&made), AZN_S_COMPLETE);
                EXPECT_EQ(azn_attrlist_add_entry(made, "k", "v"), AZN_S_COMPLETE);
                EXPECT_EQ(azn_attrlist_delete(&made), AZN_S_COMPLETE);
                EXPECT_EQ(azn_attrlist_delete(&list), AZN_S_COMPLETE);
            }
        };
        thread_local Holder holder;  // made before the spares, so destroyed after them
        azn_attrlist_h_t first = 0;
        ASSERT_EQ(azn_attrlist_create(&first), AZN_S_COMPLETE);
        ASSERT_EQ(azn_attrlist_delete(&first), AZN_S_COMPLETE);  // a spare kept
        // This list outlives the lambda, because holder lasts until the thread ends, and is
        // deleted in the destructor after the spare lists are gone.
        ASSERT_EQ(azn_attrlist_create(&holder.list), AZN_S_COMPLETE);
    }).join();
}
