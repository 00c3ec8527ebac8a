/*
 * Tests the administration API through its C functions, once with a local context that reads
 * configuration values and once with login contexts that check access and change groups. Each test
 * writes its own input files under /tmp; the login test also points the registry and the policy at
 * its files through environment variables. Calls hand their results back through out parameters,
 * so a response has to be freed before the same variable is used for the next answer. A context is
 * first deleted, which closes it, and then freed.
 */
#include "webruntime/ksadminapi/ksadminapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>

#include "platform/ksira/registry.h"

TEST(Ksadminapi, LocalContextReadsEveryValueOfAKey) {
    char tmpl[] = "/tmp/ksadminapi_testXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // The two bind-pwd lines have another key between them, so the read has to gather both, in
    // file order.
    std::ofstream(tmpl) << "[ldap]\nbind-pwd = one\nother = x\nbind-pwd = two\nempty =\n";

    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    EXPECT_EQ(kqadmin_context_createlocal("", "", "", "remote", &ctx, &resp), 0);
    EXPECT_EQ(kqadmin_response_getok(resp), 0);
    EXPECT_EQ(kqadmin_response_getcount(resp), 1u);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_BAD_ARGUMENT);
    kqadmin_free(resp);
    ASSERT_EQ(durivid_context_createlocal("", "", "", "local", &ctx, &resp), 1);
    EXPECT_EQ(kqadmin_response_getok(resp), 1);
    kqadmin_free(resp);

    uint32_t n = 0;
    char** values = nullptr;
    ASSERT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", "bind-pwd", &n, &values, &resp), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(values[0], "one");
    EXPECT_STREQ(values[1], "two");
    // The strings and the array that holds them are separate allocations; the array goes last
    // because it is needed to reach the strings.
    for (uint32_t i = 0; i < n; ++i) {
        kqadmin_free(values[i]);
    }
    kqadmin_free(values);
    kqadmin_free(resp);
    // A key without a value and a key that is absent look alike to the caller: success, count 0
    // and a null array, which leaves only the response to free.
    for (const char* key : {"empty", "missing"}) {
        ASSERT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", key, &n, &values, &resp), 1);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(values, nullptr);
        kqadmin_free(resp);
    }
    EXPECT_EQ(kqadmin_cfg_getvalue(ctx, "/nonexistent", "ldap", "x", &n, &values, &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_FILE);
    EXPECT_NE(kqadmin_response_getmessage(resp, 0), nullptr);
    EXPECT_EQ(kqadmin_response_getmessage(resp, 1), nullptr);
    kqadmin_free(resp);

    // Deleting closes the context but keeps its memory, so the handle can still be passed in and
    // is refused; a second delete answers 0 too.
    EXPECT_EQ(kqadmin_context_delete(ctx, &resp), 1);
    kqadmin_free(resp);
    EXPECT_EQ(kqadmin_cfg_getvalue(ctx, tmpl, "ldap", "bind-pwd", &n, &values, nullptr), 0);
    EXPECT_EQ(kqadmin_context_delete(ctx, nullptr), 0);
    kqadmin_free(ctx);
    kqadmin_free(nullptr);
    unlink(tmpl);
}

// A login context checks the password against the registry and the user's rights against the
// policy; only a user with "m" on /Management/Groups changes groups, and a group that exists
// is not created again.
TEST(Ksadminapi, LoginContextChecksAccessAndManagesGroups) {
    char tmpl[] = "/tmp/ksadminapi_loginXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Bob has no group, so on /Management he falls to any-other with T alone, while admin gets Tm
    // through kq-admin.
    std::ofstream(dir + "/registry.conf")
        << "[user:admin]\npassword = " << ksreg::hash_password("adm-pw", 1000)
        << "\ngroup = kq-admin\n[user:bob]\npassword = " << ksreg::hash_password("bob-pw", 1000)
        << "\n[group:kq-admin]\n";
    std::ofstream(dir + "/policy.conf")
        << "[action-groups]\nprimary = Tm\n[acl:root]\nany-other = T\n[acl:mgmt]\n"
           "group:kq-admin = Tm\nany-other = T\n[object:/]\nacl = root\n"
           "[object:/Management]\nacl = mgmt\n";
    setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
    setenv("KS_KSAUTHZN_POLICY_FILE", (dir + "/policy.conf").c_str(), 1);
    // The reset comes after both variables are set, so that the next use of the registry reads the
    // file they name.
    ksreg::reset_registry();

    kqadmin_context admin = nullptr;
    kqadmin_context bob = nullptr;
    kqadmin_response resp = nullptr;
    // Each case spoils one part of a good login: the password, the user, the domain. The code is
    // the same for the three.
    for (auto [user, pw, domain] : {std::tuple{"admin", "wrong", "Default"},
                                    std::tuple{"nobody", "adm-pw", "Default"},
                                    std::tuple{"admin", "adm-pw", "Other"}}) {
        EXPECT_EQ(kqadmin_context_createdefault2(user, pw, domain, &admin, &resp), 0) << user;
        EXPECT_EQ(admin, nullptr);
        EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_LOGIN);
        kqadmin_free(resp);
    }
    ASSERT_EQ(kqadmin_context_createdefault2("admin", "adm-pw", "Default", &admin, nullptr), 1);
    ASSERT_EQ(kqadmin_context_createdefault2("bob", "bob-pw", "default", &bob, nullptr), 1);

    // The call succeeds for both users; the decision is in the result, where 0 means permitted and
    // 1 denied.
    for (auto [ctx, denied] : {std::pair{admin, 0}, std::pair{bob, 1}}) {
        kqadmin_accessOutdata out = nullptr;
        ASSERT_EQ(kqadmin_protobj_access(ctx, "/Management/Config", "m", &out, nullptr), 1);
        EXPECT_EQ(kqadmin_accessOutdata_getAccessResult(out), denied);
        kqadmin_free(out);
    }
    kqadmin_accessOutdata out = nullptr;
    // An action letter that the policy does not declare makes the call itself fail, which is
    // different from a denial.
    EXPECT_EQ(kqadmin_protobj_access(admin, "/Management/Config", "z", &out, &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_POLICY);
    kqadmin_free(resp);

    EXPECT_EQ(kqadmin_group_create2(bob, "su-admins", "", "", 0, &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_NOT_PERMITTED);
    kqadmin_free(resp);
    EXPECT_EQ(kqadmin_group_get(admin, "su-admins", nullptr), 0);
    EXPECT_EQ(kqadmin_group_setdescription(admin, "su-admins", "d", &resp), 0);
    EXPECT_EQ(kqadmin_response_getcode(resp, 0), KQADMIN_E_NO_GROUP);
    kqadmin_free(resp);
    ASSERT_EQ(kqadmin_group_create2(admin, "su-admins", "", "", 0, nullptr), 1);
    // The other spelling meets the same group, so group names are compared without regard to case.
    EXPECT_EQ(kqadmin_group_create2(admin, "SU-Admins", "", "", 0, &resp), 0);
    EXPECT_EQ(kqadmin_response_getreason(resp), 1);
    kqadmin_free(resp);
    ASSERT_EQ(kqadmin_group_setdescription(admin, "su-admins", "may switch", nullptr), 1);
    EXPECT_EQ(kqadmin_group_get(bob, "su-admins", nullptr), 1);
    // Dropping the loaded registry makes the lookup read the file again, which proves that the
    // description was stored.
    ksreg::reset_registry();
    ksreg::Group g;
    ASSERT_EQ(ksreg::registry()->find_group("su-admins", &g), 0u);
    EXPECT_EQ(g.description, "may switch");

    for (kqadmin_context c : {admin, bob}) {
        EXPECT_EQ(kqadmin_context_delete(c, nullptr), 1);
        kqadmin_free(c);
    }
    ksreg::reset_registry();
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSAUTHZN_POLICY_FILE");
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
