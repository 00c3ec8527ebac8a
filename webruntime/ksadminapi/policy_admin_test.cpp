// The policy store's objects and server registration through the administration API, over a
// registry and policy file in a temporary directory: what the calls store is what decisions
// then follow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/policy_store.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/trvkit/trv_stash.h"
#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/ksadminapi/seam.h"

namespace {

// Gives each test its own directory with a registry and a policy, and two logged-in contexts.
// Admin is in kq-admin, which alone has "m" on /Management, so m_admin may change the policy; bob
// is in staff and gets only T there, so m_bob serves for calls that must be refused or that need
// no right beyond a login. Tests change the policy through the API and then judge the stored file.
class PolicyAdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksadminapi_policyXXXXXX";
        m_dir = mkdtemp(tmpl);
        std::ofstream(m_dir + "/registry.conf")
            << "[user:admin]\npassword = " << ksreg::hash_password("adm-pw", 1000)
            << "\ngroup = kq-admin\n[user:bob]\npassword = "
            << ksreg::hash_password("bob-pw", 1000)
            << "\ngroup = staff\n[group:kq-admin]\n[group:staff]\n";
        // The comment line and the mode set below are there to be found again after changes. The
        // primary letters cover the ones that the tests grant; "q" is left out, which makes "Tq"
        // an undeclared permission.
        std::ofstream(policy()) << "# kept across changes\n[action-groups]\n"
                                   "primary = TrmxldcsbvagWBRNMp\n[acl:root]\nany-other = T\n"
                                   "[acl:mgmt]\ngroup:kq-admin = Tm\nany-other = T\n"
                                   "[object:/]\nacl = root\n[object:/Management]\nacl = mgmt\n";
        chmod(policy().c_str(), 0640);
        setenv("KS_KSIRA_REGISTRY_FILE", (m_dir + "/registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", policy().c_str(), 1);
        // The variables have to be set before the reset, and the reset has to come before the
        // logins, which check the passwords against this registry.
        ksreg::reset_registry();
        ASSERT_EQ(kqadmin_context_create3("admin", "adm-pw", "Default", "UTF8", 0, 0, 0, 0, 0,
                                          &m_admin, nullptr),
                  1);
        ASSERT_EQ(kqadmin_context_createdefault2("bob", "bob-pw", "Default", &m_bob, nullptr), 1);
    }
    void TearDown() override {
        // Turns the seam off first, so that the contexts are deleted with the server answering and
        // a test that stopped halfway does not spoil the next one.
        ksadmin::set_unreachable_after(-1);
        for (kqadmin_context c : {m_admin, m_bob}) {
            kqadmin_context_delete(c, nullptr);
            kqadmin_free(c);
        }
        // Drops the registry loaded from this directory before the directory is removed.
        ksreg::reset_registry();
        unsetenv("KS_KSIRA_REGISTRY_FILE");
        unsetenv("KS_KSAUTHZN_POLICY_FILE");
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string policy() const { return m_dir + "/policy.conf"; }
    std::string policy_text() const {
        std::ostringstream o;
        o << std::ifstream(policy()).rdbuf();
        return o.str();
    }
    // The answer's first code, or 0 for success; the response is freed.
    // (The response is taken by reference: it is read after the call has filled it.)
    static uint32_t code_of(int ok, kqadmin_response& resp, int* reason = nullptr) {
        // The code and the reason are read before the response is freed. Clearing the pointer lets
        // the same variable serve the next call without pointing at freed memory.
        uint32_t code = ok == 1 ? 0 : kqadmin_response_getcode(resp, 0);
        if (reason != nullptr) {
            *reason = kqadmin_response_getreason(resp);
        }
        kqadmin_free(resp);
        resp = nullptr;
        return code;
    }
    static std::vector<std::string> take(uint32_t n, char** texts) {
        std::vector<std::string> out;
        // Copies each text before freeing it, and frees the array after its last element has been
        // read.
        for (uint32_t i = 0; i < n; ++i) {
            out.emplace_back(texts[i]);
            kqadmin_free(texts[i]);
        }
        kqadmin_free(texts);
        return out;
    }
    // Whether the user with these groups may do the actions on the object, by the stored file.
    int permits(const char* user, std::vector<std::string> groups, const char* object,
                const char* actions) const {
        std::string error;
        // The file is read anew on each call, so the decision rests on what was stored and not on
        // what a context may remember. An unreadable policy gives -2, which none of the expected
        // decisions use.
        auto snap = ksazn::read_policy_file(policy(), &error);
        EXPECT_NE(snap, nullptr) << error;
        return snap == nullptr ? -2
                               : ksazn::principal_acl_permits(*snap, user, groups, object, actions);
    }

    std::string m_dir;
    kqadmin_context m_admin = nullptr;
    kqadmin_context m_bob = nullptr;
};

// The objects a web-server plug-in sets up, made one call after another as its configuration
// makes them; decisions then follow the ACL, and each creation made again answers reason 1.
TEST_F(PolicyAdminTest, MadeObjectsDecideAndRepeatsAnswerReasonOne) {
    kqadmin_response r = nullptr;
    // The order matters, since each call is checked against the file as it then stands: the action
    // group and its letters come before the ACL entries that use them, and the ACL comes before it
    // is attached.
    ASSERT_EQ(code_of(kqadmin_action_group_create(m_admin, "KSWebGTW", &r), r), 0u);
    for (const char* a : {"r", "m", "p"}) {
        ASSERT_EQ(code_of(kqadmin_action_create_in_group(m_admin, a, "Read it", "HTTP", "KSWebGTW",
                                                         &r),
                          r),
                  0u)
            << a;
    }
    ASSERT_EQ(code_of(kqadmin_acl_create(m_admin, "default-kswebgtw", &r), r), 0u);
    struct Entry {
        int (*set)(kqadmin_context, const char*, const char*, const char*, kqadmin_response*);
        const char* subject;
        const char* perms;
    } entries[] = {
        {kqadmin_acl_setgroup, "KQ-Admin", "BRTabcdmsv[KSWebGTW]r"},
        {kqadmin_acl_setgroup, "kq-admin", "BRTabcdmsv[KSWebGTW]rm"},  // replaces the first
        {kqadmin_acl_setuser, "Carol", "T[KSWebGTW]p"},
    };
    for (const Entry& e : entries) {
        ASSERT_EQ(code_of(e.set(m_admin, "default-kswebgtw", e.subject, e.perms, &r), r), 0u)
            << e.subject;
    }
    ASSERT_EQ(code_of(kqadmin_acl_setanyother(m_admin, "default-kswebgtw", "T[KSWebGTW]r", &r), r),
              0u);
    ASSERT_EQ(code_of(kqadmin_acl_setunauth(m_admin, "default-kswebgtw", "T", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_objectspace_create(m_admin, "/KSWebGTW", 0, "root", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_protobj_attachacl(m_admin, "/KSWebGTW", "default-kswebgtw", &r), r),
              0u);
    // This space gets no ACL of its own. The decisions below are asked for index.html under it,
    // which is not declared either, so they come from the ACL attached to /KSWebGTW. The name also
    // shows that a blank inside is kept.
    ASSERT_EQ(code_of(kqadmin_objectspace_create(m_admin, "/KSWebGTW/www one", 0, "vh", &r), r),
              0u);

    struct Decision {
        const char* user;
        std::vector<std::string> groups;
        const char* actions;
        int permitted;
    } decisions[] = {
        {"admin", {"kq-admin"}, "[KSWebGTW]m", 1},
        {"bob", {"staff"}, "[KSWebGTW]r", 1},
        {"bob", {"staff"}, "[KSWebGTW]m", 0},
        {"carol", {}, "[KSWebGTW]p", 1},
        {"carol", {}, "[KSWebGTW]r", 0},  // her user entry decides, not any-other
    };
    for (const Decision& d : decisions) {
        EXPECT_EQ(permits(d.user, d.groups, "/KSWebGTW/www one/index.html", d.actions),
                  d.permitted)
            << d.user << " " << d.actions;
    }
    // "d" is a primary action, but the group KSWebGTW has only r, m and p, so the question cannot
    // be decided and the answer is neither 0 nor 1.
    EXPECT_EQ(permits("x", {}, "/KSWebGTW", "[KSWebGTW]d"), -1);  // no such action

    uint32_t n = 0;
    char** list = nullptr;
    // Bob may not change the policy, yet both lists are given to him. The actions come in the
    // order in which they were created.
    ASSERT_EQ(kqadmin_action_list_in_group(m_bob, "KSWebGTW", &n, &list, nullptr), 1);
    EXPECT_EQ(take(n, list), (std::vector<std::string>{"r", "m", "p"}));
    ASSERT_EQ(kqadmin_objectspace_list(m_bob, &n, &list, nullptr), 1);
    EXPECT_EQ(take(n, list), (std::vector<std::string>{"/KSWebGTW", "/KSWebGTW/www one"}));

    struct Repeat {
        const char* what;
        int ok;
        uint32_t code;
    };
    // The table below makes its calls while it is being filled, before any answer is read, so each
    // call needs a response of its own.
    kqadmin_response r1 = nullptr, r2 = nullptr, r3 = nullptr, r4 = nullptr;
    Repeat repeats[] = {
        {"action group", kqadmin_action_group_create(m_admin, "KSWebGTW", &r1), KQADMIN_E_EXISTS},
        {"action", kqadmin_action_create_in_group(m_admin, "m", "", "HTTP", "KSWebGTW", &r2),
         KQADMIN_E_EXISTS},
        {"ACL", kqadmin_acl_create(m_admin, "default-kswebgtw", &r3), KQADMIN_E_EXISTS},
        {"object space", kqadmin_objectspace_create(m_admin, "/KSWebGTW", 0, "", &r4),
         KQADMIN_E_OBJSPACE_EXISTS},
    };
    kqadmin_response* rs[] = {&r1, &r2, &r3, &r4};
    for (size_t i = 0; i < std::size(repeats); ++i) {
        int reason = 0;
        EXPECT_EQ(repeats[i].ok, 0) << repeats[i].what;
        EXPECT_EQ(code_of(repeats[i].ok, *rs[i], &reason), repeats[i].code) << repeats[i].what;
        EXPECT_EQ(reason, 1) << repeats[i].what;
    }
    std::string text = policy_text();
    // A match at position 0 means that the comment is still the first line after all the changes.
    EXPECT_EQ(text.rfind("# kept across changes\n", 0), 0u);
    EXPECT_NE(text.find("r = HTTP Read it"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(policy().c_str(), &st), 0);
    // The file has been replaced several times by now and must still have the mode set at the
    // start, or the servers' group could lose its access.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Refusals leave the file as it was: no right to manage, a change that would break the
// policy, unknown names, names the file cannot hold.
TEST_F(PolicyAdminTest, RefusedChangesLeaveThePolicyAlone) {
    kqadmin_response r = nullptr;
    // Builds what the cases below try to break: the ACL web is attached to /web, and its any-other
    // entry uses the action x of the group G.
    ASSERT_EQ(code_of(kqadmin_acl_create(m_admin, "web", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_protobj_create(m_admin, "/web", 0, "", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_protobj_attachacl(m_admin, "/web", "web", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_action_group_create(m_admin, "G", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_action_create_in_group(m_admin, "x", "", "T", "G", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_acl_setanyother(m_admin, "web", "T[G]x", &r), r), 0u);
    // Taken after the preparation. The cases are compared with it together at the end, so a change
    // that any one of them stored would show.
    std::string before = policy_text();

    struct Case {
        const char* what;
        // Called with admin's context first and bob's second. The lambdas capture nothing, which
        // is what lets them be kept as plain function pointers.
        int (*call)(kqadmin_context, kqadmin_context, kqadmin_response*);
        uint32_t code;
    } cases[] = {
        {"no right", [](kqadmin_context, kqadmin_context bob, kqadmin_response* rp) {
             return kqadmin_acl_create(bob, "other", rp);
         }, KQADMIN_E_NOT_PERMITTED},
        {"ACL still attached", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             // The ACL exists and admin may delete it; what stops the call is /web, which would
             // name an ACL that is gone. The policy reader finds this, hence KQADMIN_E_POLICY.
             return kqadmin_acl_delete(a, "web", rp);
         }, KQADMIN_E_POLICY},
        {"group still used", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             // The same kind of refusal: the entry "T[G]x" of the ACL web would refer to a group
             // that is no longer there.
             return kqadmin_action_group_delete(a, "G", rp);
         }, KQADMIN_E_POLICY},
        {"unknown letter", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_acl_setgroup(a, "web", "staff", "Tq", rp);
         }, KQADMIN_E_POLICY},
        {"missing ACL", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_acl_delete(a, "gone", rp);
         }, KQADMIN_E_NO_ACL},
        {"attach missing ACL", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_protobj_attachacl(a, "/web", "gone", rp);
         }, KQADMIN_E_NO_ACL},
        {"missing action group", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_action_group_delete(a, "H", rp);
         }, KQADMIN_E_NO_ACTION_GROUP},
        {"not an object space", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             // /web does exist, but it was made by kqadmin_protobj_create and so is not marked as
             // an object space.
             return kqadmin_objectspace_delete(a, "/web", rp);
         }, KQADMIN_E_NO_OBJECT},
        {"stanza in a name", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             // Written as it stands, this name would close its own line and open another ACL
             // stanza.
             return kqadmin_acl_setuser(a, "web", "x]\n[acl:evil", "T", rp);
         }, KQADMIN_E_BAD_ARGUMENT},
        {"entry in permissions", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             // The line break would turn one value into two entries, the second one for a user
             // that the call does not name.
             return kqadmin_acl_setuser(a, "web", "x", "T\nuser:y = T", rp);
         }, KQADMIN_E_BAD_ARGUMENT},
        {"relative object", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_objectspace_create(a, "KSWebGTW", 0, "", rp);
         }, KQADMIN_E_BAD_ARGUMENT},
        {"trailing slash", [](kqadmin_context a, kqadmin_context, kqadmin_response* rp) {
             return kqadmin_protobj_create(a, "/web/", 0, "", rp);
         }, KQADMIN_E_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of(c.call(m_admin, m_bob, &r), r), c.code) << c.what;
    }
    EXPECT_EQ(policy_text(), before);
}

// Deleting an object space takes the objects below it, not those that only share its
// beginning; the ACL can go once nothing names it.
TEST_F(PolicyAdminTest, DeletingAnObjectSpaceTakesWhatIsBelowIt) {
    kqadmin_response r = nullptr;
    ASSERT_EQ(code_of(kqadmin_acl_create(m_admin, "web", &r), r), 0u);
    // The space to delete, a space below it, and one whose name merely begins with the same
    // letters.
    for (const char* space : {"/KSWebGTW", "/KSWebGTW/a", "/KSWebGTWx"}) {
        ASSERT_EQ(code_of(kqadmin_objectspace_create(m_admin, space, 0, "", &r), r), 0u);
    }
    // A plain object two levels down, with an ACL attached, shows that the deletion goes by name
    // and does not stop at object spaces.
    ASSERT_EQ(code_of(kqadmin_protobj_create(m_admin, "/KSWebGTW/a/page", 5, "", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_protobj_attachacl(m_admin, "/KSWebGTW/a/page", "web", &r), r), 0u);
    ASSERT_EQ(code_of(kqadmin_objectspace_delete(m_admin, "/KSWebGTW", &r), r), 0u);
    uint32_t n = 0;
    char** list = nullptr;
    ASSERT_EQ(kqadmin_objectspace_list(m_admin, &n, &list, nullptr), 1);
    EXPECT_EQ(take(n, list), std::vector<std::string>{"/KSWebGTWx"});
    EXPECT_EQ(policy_text().find("/KSWebGTW/a/page"), std::string::npos);
    // This would be refused while the page still named the ACL, so its success proves that the
    // attachment went with the page.
    EXPECT_EQ(code_of(kqadmin_acl_delete(m_admin, "web", &r), r), 0u);
}

// The seam: after the given number of calls the policy server stops answering, and each call
// then says so.
TEST_F(PolicyAdminTest, ServerThatStopsAnsweringGivesNoServerOnEachCall) {
    kqadmin_response r = nullptr;
    // With 1, the first call is still answered and the second one is not.
    ksadmin::set_unreachable_after(1);
    EXPECT_EQ(code_of(kqadmin_acl_create(m_admin, "one", &r), r), 0u);
    EXPECT_EQ(code_of(kqadmin_acl_create(m_admin, "two", &r), r), KQADMIN_E_NO_SERVER);
    uint32_t n = 0;
    char** list = nullptr;
    EXPECT_EQ(code_of(kqadmin_objectspace_list(m_admin, &n, &list, &r), r), KQADMIN_E_NO_SERVER);
    // A login is refused like the other calls, and the context pointer must stay null.
    kqadmin_context c = nullptr;
    EXPECT_EQ(code_of(kqadmin_context_create3("admin", "adm-pw", "Default", "UTF8", 0, 0, 0, 0, 0,
                                              &c, &r),
                      r),
              KQADMIN_E_NO_SERVER);
    EXPECT_EQ(c, nullptr);
    ksadmin::set_unreachable_after(-1);
    // The name is free, so the refused attempt above stored nothing.
    EXPECT_EQ(code_of(kqadmin_acl_create(m_admin, "two", &r), r), 0u);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file. The tests that
// ask whether a file exists therefore use ls.
std::string file_text(const std::string& path) {
    std::ostringstream o;
    o << std::ifstream(path).rdbuf();
    return o.str();
}

// Returns 0 when the command succeeds. In a pipeline the status is that of the last command, and
// the redirection applies to that command only.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A registration makes the server's record, its key database (which the openssl program
// opens with the password of the stash), the identity as a registry user in the groups and
// in its configuration file; a second one changes nothing; one refused leaves no file and
// no user behind; unconfiguration takes the user and its memberships out again.
TEST_F(PolicyAdminTest, RegisteredServerHasItsKeysAndIdentity) {
    std::string conf = m_dir + "/kswebgtw.conf";
    // The slash at the end lets file names be appended directly; the other registration test
    // passes its directory without one.
    std::string keys = m_dir + "/keytab/";
    ASSERT_EQ(run("mkdir " + keys), 0);
    std::ofstream(conf) << "[aznapi-configuration]\n# kept\nazn-app-host = web1\n";
    chmod(conf.c_str(), 0600);
    // The test does not create this directory; the registration has to make it for its records.
    setenv("KS_KSADMINAPI_SERVER_DIR", (m_dir + "/servers").c_str(), 1);
    const char* groups[] = {"SecurityGroup", "kswebgtw-servers", nullptr};
    auto reg = [&](kqadmin_context ctx, const char* file, const char* host, int* reason) {
        kqadmin_response r = nullptr;
        int ok = kqadmin_cfg_configureserver3(ctx, file, keys.c_str(), "KSWebGTW", host, 1, 0, 1,
                                              7237, 1, 0, 0, 0, 2, groups, "the server", &r);
        return code_of(ok, r, reason);
    };
    int reason = 0;
    // The stash is sealed: without the obfuscation key nothing is made.
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    // The settings are reloaded after each change of the key variable, so that the next
    // registration goes by the new value.
    ks_settings_reload();
    EXPECT_EQ(reg(m_admin, conf.c_str(), "web1", &reason), KQADMIN_E_FILE);
    std::ofstream(m_dir + "/obf.key") << std::string(64, 'e') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (m_dir + "/obf.key").c_str(), 1);
    ks_settings_reload();
    EXPECT_EQ(reg(m_bob, conf.c_str(), "web1", &reason), KQADMIN_E_NOT_PERMITTED);
    EXPECT_EQ(reg(m_admin, (m_dir + "/missing.conf").c_str(), "web1", &reason), KQADMIN_E_FILE);
    // Looked at after the refusals for the key, the right and the configuration file, so it covers
    // the three of them.
    EXPECT_NE(run("ls " + keys + "KSWebGTW.kdb"), 0) << "a failed registration left its keys";
    ksreg::Registry* registry = ksreg::registry();
    ASSERT_NE(registry, nullptr);
    ksreg::User user;
    // Groups the identity is to join must exist; one missing takes back the user already in
    // the others, the keys and the record.
    ASSERT_EQ(registry->save_group("SecurityGroup", ""), 0u);
    // SecurityGroup exists and kswebgtw-servers does not, so the failure comes at the second
    // group, when there is already something to take back.
    EXPECT_EQ(reg(m_admin, conf.c_str(), "web1", &reason), KQADMIN_E_NO_GROUP);
    EXPECT_EQ(registry->find_user("KSWebGTW/web1", &user), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_NE(run("ls " + keys + "KSWebGTW.kdb"), 0);
    EXPECT_NE(run("ls " + m_dir + "/servers/KSWebGTW@web1.registration"), 0);
    ASSERT_EQ(registry->save_group("kswebgtw-servers", ""), 0u);
    // A user of the identity's name is somebody else's: it is neither taken over nor put into
    // the groups.
    ASSERT_EQ(registry->create_user("KSWebGTW/web1", ""), 0u);
    EXPECT_EQ(reg(m_admin, conf.c_str(), "web1", &reason), KQADMIN_E_EXISTS);
    ASSERT_EQ(registry->find_user("KSWebGTW/web1", &user), 0u);
    EXPECT_TRUE(user.groups.empty());
    EXPECT_NE(run("ls " + m_dir + "/servers/KSWebGTW@web1.registration"), 0);
    // Removes the foreign user again, since the registration that follows has to create the
    // identity itself.
    ASSERT_EQ(registry->delete_user("KSWebGTW/web1"), 0u);

    ASSERT_EQ(reg(m_admin, conf.c_str(), "web1", &reason), 0u);
    ASSERT_EQ(registry->find_user("KSWebGTW/web1", &user), 0u);
    // Sorted before the comparison, so the test does not depend on the order in which the groups
    // are reported.
    std::sort(user.groups.begin(), user.groups.end());
    EXPECT_EQ(user.groups, (std::vector<std::string>{"SecurityGroup", "kswebgtw-servers"}));
    std::string users = file_text(m_dir + "/registry.conf");
    size_t at = users.find("[user:KSWebGTW/web1]");
    ASSERT_NE(at, std::string::npos) << users;
    // Cuts out the identity's stanza, up to the next line that begins with "[". If it is the last
    // one, find returns npos and the length is still larger than what remains, so substr runs to
    // the end of the file.
    std::string stanza = users.substr(at, users.find("\n[", at + 1) - at);
    // This call was given no password, so the identity must have no password entry in the
    // registry.
    EXPECT_EQ(stanza.find("password"), std::string::npos) << stanza;

    std::string text = file_text(conf);
    EXPECT_NE(text.find("ks-user-name = KSWebGTW/web1"), std::string::npos) << text;
    EXPECT_NE(text.find("ssl-keyfile = " + keys + "KSWebGTW.kdb"), std::string::npos) << text;
    EXPECT_NE(text.find("# kept"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    // The configuration file has been rewritten with the new entries and must keep the mode it
    // had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string record = file_text(m_dir + "/servers/KSWebGTW@web1.registration");
    EXPECT_NE(record.find("group = kswebgtw-servers"), std::string::npos) << record;
    EXPECT_NE(record.find("admin-port = 7237"), std::string::npos) << record;

    char password[256];
    // The password is needed in the clear for openssl; the check further down then makes sure that
    // the stash file does not contain it in that form.
    ASSERT_EQ(trv_stash_read_file((keys + "KSWebGTW.sth").c_str(), password), 0);
    // The status is grep's: the key database has to open with the stash's password and hold an
    // entry labelled with the server's name.
    EXPECT_EQ(run("openssl pkcs12 -in " + keys + "KSWebGTW.kdb -nokeys -passin pass:" +
                  password + " | grep -q 'friendlyName: KSWebGTW'"),
              0);
    EXPECT_EQ(file_text(keys + "KSWebGTW.sth").find(password), std::string::npos);

    std::string kdb = file_text(keys + "KSWebGTW.kdb");
    EXPECT_EQ(reg(m_admin, conf.c_str(), "web1", &reason), KQADMIN_E_EXISTS);
    EXPECT_EQ(reason, 1);
    // The contents are compared and not just the file's presence, so a key database made anew
    // would be noticed. EXPECT_TRUE keeps the binary data out of a failure message.
    EXPECT_TRUE(file_text(keys + "KSWebGTW.kdb") == kdb);
    // The keys of the server on this host exist: another host's registration into the same
    // directory is refused and takes nothing with it.
    EXPECT_EQ(reg(m_admin, conf.c_str(), "web2", &reason), KQADMIN_E_FILE);
    EXPECT_TRUE(file_text(keys + "KSWebGTW.kdb") == kdb);
    // The stash must still have content, because the key database cannot be opened without its
    // password.
    EXPECT_EQ(run("test -s " + keys + "KSWebGTW.sth"), 0);
    EXPECT_NE(run("ls " + m_dir + "/servers/KSWebGTW@web2.registration"), 0);

    kqadmin_response r = nullptr;
    EXPECT_EQ(code_of(kqadmin_cfg_unconfigureserver(m_admin, conf.c_str(), "KSWebGTW", "web1", &r),
                      r),
              0u);
    EXPECT_EQ(registry->find_user("KSWebGTW/web1", &user), ksreg::REG_NO_SUCH_OBJECT);
    // No mention of the identity may remain in the registry file, which covers its own stanza as
    // well as its memberships.
    EXPECT_EQ(file_text(m_dir + "/registry.conf").find("KSWebGTW/web1"), std::string::npos);
    // The record went with the first call, so a repeat finds no server to take out.
    EXPECT_EQ(code_of(kqadmin_cfg_unconfigureserver(m_admin, conf.c_str(), "KSWebGTW", "web1", &r),
                      r),
              KQADMIN_E_NO_SUCH_SERVER);
    unsetenv("KS_KSADMINAPI_SERVER_DIR");
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
}

// A registration with a password of the server's own stores it sealed in the configuration
// file, where the obfuscation key opens it again and nothing holds it in the clear; the group
// count bounds the list; no password refuses the call before anything is made.
TEST_F(PolicyAdminTest, RegistrationWithPasswordStoresItSealed) {
    std::string conf = m_dir + "/vexgardd-web1.conf";
    std::string keys = m_dir + "/keytab-web1";
    ASSERT_EQ(run("mkdir " + keys), 0);
    // The entry is present only as a comment, which does not count as a value; the registration
    // has to write a real one.
    std::ofstream(conf) << "[aznapi-configuration]\n#ks-user-pwd =\n";
    setenv("KS_KSADMINAPI_SERVER_DIR", (m_dir + "/servers").c_str(), 1);
    std::ofstream(m_dir + "/obf.key") << std::string(64, 'c') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (m_dir + "/obf.key").c_str(), 1);
    ks_settings_reload();
    ksreg::Registry* registry = ksreg::registry();
    ASSERT_NE(registry, nullptr);
    ASSERT_EQ(registry->save_group("securitygroup", ""), 0u);
    ASSERT_EQ(registry->save_group("vexgard-servers", ""), 0u);
    // The third name lies past the count: a group that does not exist is never looked at.
    const char* groups[] = {"securitygroup", "vexgard-servers", "no-such-group", nullptr};
    auto reg = [&](const char* password) {
        kqadmin_response r = nullptr;
        int ok = kqadmin_cfg_configureserver4(m_admin, conf.c_str(), keys.c_str(),
                                              "web1-vexgardd", "host1", 1, password, 1, 7236, 1,
                                              183, 7200, 0, 2, groups, "the server", &r, 1);
        return code_of(ok, r);
    };
    // A null password and an empty one are refused alike, and the missing key database shows that
    // this happens before any key is made.
    EXPECT_EQ(reg(nullptr), KQADMIN_E_BAD_ARGUMENT);
    EXPECT_EQ(reg(""), KQADMIN_E_BAD_ARGUMENT);
    EXPECT_NE(run("ls " + keys + "/web1-vexgardd.kdb"), 0);
    ASSERT_EQ(reg("Ab3dE5gH9z"), 0u);
    std::string text = file_text(conf);
    EXPECT_EQ(text.find("Ab3dE5gH9z"), std::string::npos) << text;
    // Read through the stanza reader and not by searching the text, so that the commented line
    // cannot be taken for the entry.
    ZStanzaFileProperties props(conf.c_str());
    const char* stored = props.getProperty("aznapi-configuration", "ks-user-pwd");
    ASSERT_NE(stored, nullptr);
    std::string clear;
    // Needs the key file that the registration used, so the variable naming it is unset only at
    // the end of the test.
    ASSERT_TRUE(ks_deobfuscate_value(stored, &clear));
    EXPECT_EQ(clear, "Ab3dE5gH9z");
    ksreg::User user;
    // The identity is built as server name, slash, host, the same way as without a password.
    ASSERT_EQ(registry->find_user("web1-vexgardd/host1", &user), 0u);
    std::sort(user.groups.begin(), user.groups.end());
    EXPECT_EQ(user.groups, (std::vector<std::string>{"securitygroup", "vexgard-servers"}));
    unsetenv("KS_KSADMINAPI_SERVER_DIR");
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
}

}  // namespace
