// Registry groups through the administration API against a test directory (slapd): what the
// calls change is what the directory then holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/slapd_suite.h"
#include "webruntime/ksadminapi/ksadminapi.h"

namespace {

// Suite whose server, registry settings and directory entries are set up once and shared by its
// tests, so a change one test makes stays in the directory for the next.
class GroupAdminTest : public kstest::SlapdSuite<GroupAdminTest> {
  protected:
    // The order matters: the server's directory must exist before the policy file is written
    // there, and the environment variables must be set before the reload.
    static void SetUpTestSuite() {
        if (!start_server()) {
            return;
        }
        // The ACL hangs on /Management while group changes ask for "m" on /Management/Groups, so
        // the test relies on the ACL reaching objects below it.
        std::ofstream(server->dir() + "/policy.conf")
            << "[acl:mgmt]\ngroup:kq-admin = Tm\n[object:/Management]\nacl = mgmt\n";
        setenv("KS_SETTINGS_FILE", (server->dir() + "/none.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", (server->dir() + "/policy.conf").c_str(), 1);
        ks_settings_reload();
        point_registry_at_server();
        std::string out;
        // Parents precede children, as ldapadd adds entries in order. The user sec is in both
        // groups: in kq-admin to gain "m", and in SecurityGroup so that a member remains once srv
        // is removed, since groupOfNames requires one.
        ok = server->add("dn: ou=groups,o=example\nobjectClass: organizationalUnit\nou: groups\n\n"
                         "dn: uid=sec,o=example\nobjectClass: inetOrgPerson\nuid: sec\ncn: sec\n"
                         "sn: S\nuserPassword: sec-pw\n\n"
                         "dn: uid=srv,o=example\nobjectClass: inetOrgPerson\nuid: srv\ncn: srv\n"
                         "sn: S\n\n"
                         "dn: cn=kq-admin,ou=groups,o=example\nobjectClass: groupOfNames\n"
                         "cn: kq-admin\nmember: uid=sec,o=example\n\n"
                         "dn: cn=SecurityGroup,ou=groups,o=example\nobjectClass: groupOfNames\n"
                         "cn: SecurityGroup\nmember: uid=sec,o=example\n"
                         "member: uid=srv,o=example\n",
                         &out);
        if (!ok) {
            why = "ldapadd: " + out;
        }
    }
    // This function hides the base suite's one of the same name, so the base version has to be
    // called explicitly.
    static void TearDownTestSuite() {
        unsetenv("KS_KSAUTHZN_POLICY_FILE");
        kstest::SlapdSuite<GroupAdminTest>::TearDownTestSuite();
    }
    // Takes the response by reference because the API call that fills it is an argument of the
    // same expression; its value is read only here, after that call has finished. Success gives 0,
    // and the response is freed and cleared for reuse.
    static uint32_t code_of(int ok, kqadmin_response& resp, int* reason = nullptr) {
        uint32_t code = ok == 1 ? 0 : kqadmin_response_getcode(resp, 0);
        if (reason != nullptr) {
            *reason = kqadmin_response_getreason(resp);
        }
        kqadmin_free(resp);
        resp = nullptr;
        return code;
    }
    // Takes over the block: the text is copied before the free, and null becomes an empty string
    // because std::string cannot be built from null.
    static std::string text_of(char* text) {
        std::string s = text != nullptr ? text : "";
        kqadmin_free(text);
        return s;
    }
};

// A group made below the administrator group's container, found, described, emptied and
// deleted; made or imported again it answers reason 1; a directory that went away answers
// "no server".
TEST_F(GroupAdminTest, GroupsLiveInTheDirectory) {
    kqadmin_context ctx = nullptr;
    kqadmin_response r = nullptr;
    ASSERT_EQ(kqadmin_context_create3("sec", "sec-pw", "Default", "UTF8", 0, 0, 0, 0, 0, &ctx, &r),
              1)
        << kqadmin_response_getmessage(r, 0);
    kqadmin_free(r);
    char* text = nullptr;
    ASSERT_EQ(kqadmin_group_getdn(ctx, "kq-admin", &text, nullptr), 1);
    EXPECT_EQ(text_of(text), "cn=kq-admin,ou=groups,o=example");

    const char* dn = "cn=kswebgtw-servers,ou=groups,o=example";
    ASSERT_EQ(code_of(kqadmin_group_create2(ctx, "kswebgtw-servers", dn, "kswebgtw-servers", 0, &r),
                      r),
              0u);
    ASSERT_EQ(code_of(kqadmin_group_setdescription(ctx, "kswebgtw-servers", "All servers.", &r), r),
              0u);
    // Reading through the registry instead of the API shows that the two calls really stored the
    // group and its description.
    ksreg::Group g;
    ASSERT_EQ(ksreg::registry()->find_group("kswebgtw-servers", &g), 0u);
    EXPECT_EQ(g.dn, dn);
    EXPECT_EQ(g.description, "All servers.");
    // Asked for in another letter case, the group still answers with its stored spelling.
    ASSERT_EQ(kqadmin_group_getid(ctx, "KSWEBGTW-servers", &text, nullptr), 1);
    EXPECT_EQ(text_of(text), "kswebgtw-servers");

    // All three calls run while the table is being built, before the loop checks the first, so
    // each needs a response of its own.
    kqadmin_response r1 = nullptr, r2 = nullptr, r3 = nullptr;
    struct Again {
        const char* what;
        int ok;
        kqadmin_response* resp;
        uint32_t code;
        int reason;
    } again[] = {
        {"create", kqadmin_group_create2(ctx, "kswebgtw-servers", dn, "", 0, &r1), &r1,
         KQADMIN_E_EXISTS, 1},
        {"import", kqadmin_group_import2(ctx, "kswebgtw-servers", dn, 0, &r2), &r2,
         KQADMIN_E_EXISTS, 1},
        {"import unknown", kqadmin_group_import2(ctx, "nothere", "cn=nothere,o=example", 0, &r3),
         &r3, KQADMIN_E_NO_GROUP, 0},
    };
    for (Again& a : again) {
        int reason = -1;
        EXPECT_EQ(code_of(a.ok, *a.resp, &reason), a.code) << a.what;
        EXPECT_EQ(reason, a.reason) << a.what;
    }

    const char* members[] = {"srv", nullptr};
    ASSERT_EQ(code_of(kqadmin_group_removemembers(ctx, "SecurityGroup", members, &r), r), 0u);
    // Removing a user who is no longer a member still counts as success.
    ASSERT_EQ(code_of(kqadmin_group_removemember(ctx, "SecurityGroup", "srv", &r), r), 0u);
    ksreg::User u;
    ASSERT_EQ(ksreg::registry()->find_user("srv", &u), 0u);
    EXPECT_TRUE(u.groups.empty());
    ASSERT_EQ(ksreg::registry()->find_user("sec", &u), 0u);
    EXPECT_EQ(u.groups.size(), 2u);

    // With 1 as the last argument the entry itself is deleted; with 0 it would stay and the lookup
    // below would find it.
    ASSERT_EQ(code_of(kqadmin_group_delete2(ctx, "kswebgtw-servers", 1, &r), r), 0u);
    EXPECT_EQ(ksreg::registry()->find_group("kswebgtw-servers", &g), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_EQ(code_of(kqadmin_group_delete2(ctx, "kswebgtw-servers", 1, &r), r),
              KQADMIN_E_NO_GROUP);

    // Stopped last, since the steps above need the directory. The permission check still passes,
    // because it uses the policy and the groups kept from the login, so the failure comes from the
    // registry.
    server->stop();
    EXPECT_EQ(code_of(kqadmin_group_create2(ctx, "later", "cn=later,o=example", "", 0, &r), r),
              KQADMIN_E_NO_SERVER);
    // Closing and freeing are separate steps: the first ends use of the context, the second
    // releases its memory.
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
}

}  // namespace
