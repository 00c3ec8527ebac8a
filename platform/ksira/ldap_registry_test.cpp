// Changes of users and memberships in the directory registry, against a slapd of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_fixture.h"

namespace {

// A user made is a person with no password where the caller says; joining a group twice or
// leaving one twice passes; a missing group or user is told apart from success; a deleted
// user is gone with the entries below it.
TEST(DirectoryRegistry, UsersMadeJoinedAndDeleted) {
    kstest::Slapd server;
    std::string why;
    if (!server.start(&why)) {
        GTEST_SKIP() << why;
    }
    std::string out;
    ASSERT_TRUE(server.add("dn: ou=groups,o=example\nobjectClass: organizationalUnit\nou: groups\n\n"
                           "dn: uid=sec,o=example\nobjectClass: inetOrgPerson\nuid: sec\ncn: sec\n"
                           "sn: S\n\n"
                           "dn: cn=staff,ou=groups,o=example\nobjectClass: groupOfNames\n"
                           "cn: staff\nmember: uid=sec,o=example\n",
                           &out))
        << out;
    server.use_as_registry();
    ksreg::reset_registry();
    ksreg::Registry* r = ksreg::registry();
    ASSERT_NE(r, nullptr);

    const std::string dn = "cn=srv/host1,ou=groups,o=example";
    struct {
        const char* name;
        std::string dn;
        uint32_t status;
    } const makes[] = {
        {"srv/host1", dn, 0},
        {"SRV/HOST1", "cn=other,o=example", ksreg::REG_ALREADY_EXISTS},
        {"other", dn, ksreg::REG_ALREADY_EXISTS},
        {"nodn", "", ksreg::REG_UNWILLING},
    };
    for (const auto& m : makes) {
        EXPECT_EQ(r->create_user(m.name, m.dn), m.status) << m.name;
    }
    ksreg::User u;
    ASSERT_EQ(r->find_user("srv/host1", &u), 0u);
    EXPECT_EQ(u.dn, dn);
    EXPECT_EQ(r->password_login("srv/host1", "").status, ksreg::REG_INVALID_CREDENTIALS);
    std::vector<ksreg::Registry::Entry> entries;
    ASSERT_EQ(r->search(dn, 0, "(objectClass=person)", {"userPassword"}, 0, &entries), 0u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].attrs.empty());

    struct {
        const char* what;
        bool add;
        const char* group;
        std::vector<std::string> users;
        uint32_t status;
        std::vector<std::string> groups_after;  // of srv/host1
    } const steps[] = {
        {"join", true, "staff", {"srv/host1"}, 0, {"staff"}},
        {"join again", true, "staff", {"srv/host1"}, 0, {"staff"}},
        {"no such group", true, "nogroup", {"srv/host1"}, ksreg::REG_NO_SUCH_OBJECT, {"staff"}},
        {"no such user", true, "staff", {"nobody"}, ksreg::REG_NO_SUCH_OBJECT, {"staff"}},
        {"leave", false, "staff", {"srv/host1"}, 0, {}},
        {"leave again", false, "staff", {"srv/host1"}, 0, {}},
    };
    for (const auto& s : steps) {
        uint32_t st = s.add ? r->add_group_members(s.group, s.users)
                            : r->remove_group_members(s.group, s.users);
        EXPECT_EQ(st, s.status) << s.what;
        ksreg::User after;
        ASSERT_EQ(r->find_user("srv/host1", &after), 0u) << s.what;
        EXPECT_EQ(after.groups, s.groups_after) << s.what;
    }
    ksreg::User other;
    ASSERT_EQ(r->find_user("sec", &other), 0u);
    EXPECT_EQ(other.groups, std::vector<std::string>{"staff"}) << "another member was touched";

    EXPECT_EQ(r->delete_user("srv/host1"), 0u);
    EXPECT_EQ(r->find_user("srv/host1", &u), ksreg::REG_NO_SUCH_OBJECT);
    EXPECT_EQ(r->delete_user("srv/host1"), ksreg::REG_NO_SUCH_OBJECT);
    for (const char* name : {"KS_KSIRA_TYPE", "KS_KSIRA_LDAP_URI", "KS_KSIRA_LDAP_SUFFIX",
                             "KS_KSIRA_LDAP_BIND_DN", "KS_KSIRA_LDAP_BIND_PWD_FILE"}) {
        unsetenv(name);
    }
    ksreg::reset_registry();
}

// A user in more groups than one search of a single entry returns lists every one of them.
TEST(DirectoryRegistry, UserInManyGroupsHasThemAll) {
    kstest::Slapd server;
    std::string why;
    if (!server.start(&why)) {
        GTEST_SKIP() << why;
    }
    std::string ldif =
        "dn: ou=groups,o=example\nobjectClass: organizationalUnit\nou: groups\n\n"
        "dn: uid=sec,o=example\nobjectClass: inetOrgPerson\nuid: sec\ncn: sec\n"
        "sn: S\n\n";
    std::vector<std::string> names = {"g1", "g2", "g3", "g4"};
    for (const std::string& g : names) {
        ldif += "dn: cn=" + g + ",ou=groups,o=example\nobjectClass: groupOfNames\ncn: " + g +
                "\nmember: uid=sec,o=example\n\n";
    }
    std::string out;
    ASSERT_TRUE(server.add(ldif, &out)) << out;
    server.use_as_registry();
    ksreg::reset_registry();
    ksreg::User u;
    ASSERT_EQ(ksreg::registry()->find_user("sec", &u), 0u);
    std::sort(u.groups.begin(), u.groups.end());
    EXPECT_EQ(u.groups, names);
    for (const char* name : {"KS_KSIRA_TYPE", "KS_KSIRA_LDAP_URI", "KS_KSIRA_LDAP_SUFFIX",
                             "KS_KSIRA_LDAP_BIND_DN", "KS_KSIRA_LDAP_BIND_PWD_FILE"}) {
        unsetenv(name);
    }
    ksreg::reset_registry();
}

}  // namespace
