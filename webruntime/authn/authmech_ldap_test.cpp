// Tag/value attributes and the time-of-day check of the mechanism utilities against a test
// directory server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_suite.h"
#include "webruntime/authn/authmech.h"

namespace {

// Suite setup runs once and every test shares its server, so the test that stops the server has to
// stay last in the file.
class AuthMechLdap : public kstest::SlapdSuite<AuthMechLdap> {
  protected:
    static void SetUpTestSuite() {
        if (!start_server()) {
            return;
        }
        // Alice has two descriptions, one mail and no telephone number, while bob has none of the
        // three, so multiple, single and absent values are all covered.
        ok = server->add(
            "dn: uid=alice,o=example\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\n"
            "description: a\ndescription: b\nmail: alice@example.com\nuserPassword: secret\n\n"
            "dn: uid=bob,o=example\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\n",
            &why);
        std::string root = server->dir() + "/root";
        mkdir(root.c_str(), 0700);
        mkdir((root + "/etc").c_str(), 0700);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the mechanism code first reads it. That must hold because the tag configuration is read
        // once per process.
        std::ofstream(root + "/etc/ks.conf")
            << "[ldap-ext-cred-tags-41]\ndesc = description\nphone = telephoneNumber\n"
               "mail = mail\n";
        setenv("KS_INSTALL_ROOT", root.c_str(), 1);
        point_registry_at_server();
    }
    // These tests fail, rather than skip, when the directory cannot be set up.
    void SetUp() override {
        ASSERT_TRUE(ok) << why;
    }
};

// Flattens the list to "name=value;" in list order. A list left null gives an empty string, which
// is how the refused identities are compared.
std::string tags_of(const char* identity, uint32_t* status) {
    authmech_tagvalue_list* list = nullptr;
    authmech_add_extcred_tags(identity, &list, status);
    std::string out;
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        out += std::string(list->attrs[i].name) + "=" + list->attrs[i].value + ";";
    }
    authmech_tagvalue_list_free(list);
    return out;
}

TEST_F(AuthMechLdap, TagValuesFromTheUsersEntry) {
    // The order follows the configuration: two descriptions are joined with "::", and a missing
    // telephone number still yields an entry, with NOT_FOUND as its value.
    const std::string expected =
        "tagvalue_desc=a::b;tagvalue_phone=NOT_FOUND;tagvalue_mail=alice@example.com;";
    struct {
        const char* identity;
        const char* tags;
        bool ok;
    } cases[] = {
        {"alice", expected.c_str(), true},
        {"uid=alice,o=example", expected.c_str(), true},
        {"UID=Alice, O=Example", expected.c_str(), true},
        // Not under the directory's suffix: a user name, which no user has.
        {"uid=alice,o=elsewhere", "", false},
        {"alice)(uid=*", "", false},
        {"bob", "tagvalue_desc=NOT_FOUND;tagvalue_phone=NOT_FOUND;tagvalue_mail=NOT_FOUND;", true},
    };
    for (const auto& c : cases) {
        // Starts non-zero so that a success has to write the 0 itself.
        uint32_t st = 1;
        EXPECT_EQ(tags_of(c.identity, &st), c.tags) << c.identity;
        EXPECT_EQ(st == 0, c.ok) << c.identity << " " << std::hex << st;
    }
}

TEST_F(AuthMechLdap, TimeOfDayCheckFailsClosedWithoutTheDirectory) {
    EXPECT_EQ(authmech_check_tod_access("alice"), 0u);
    EXPECT_EQ(authmech_check_tod_access("nobody"), 0x132120CEu);
    // Alice passed the check a moment ago, so the refusal below comes from the lost directory and
    // not from her entry. An unknown user gets the same status.
    server->stop();
    ksreg::reset_registry();
    testing::internal::CaptureStderr();
    EXPECT_EQ(authmech_check_tod_access("alice"), 0x132120CEu);
    testing::internal::GetCapturedStderr();
}

}  // namespace
