// Password logins and registry look-ups against a test directory server.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/otp.h"
#include "platform/ksira/ksira.h"
#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_suite.h"

namespace {

// Starts one directory server for the whole suite, loads its users, group and token card, and
// checks logins, look-ups and password changes against it through the library's public calls. The
// registry is pointed at that server during set-up, so the tests name users and never the server
// itself. Directory entries outlive a single test: the password change test gives "old" a new
// password, so the outcomes test, which expects that user's "secret" to be expired, has to run
// before it. The token test replaces the process-wide mechanism configuration and puts the
// built-in one back at its end.
class LdapAuthnTest : public kstest::SlapdSuite<LdapAuthnTest> {
  protected:
    static void SetUpTestSuite() {
        if (!start_server()) {
            return;
        }
        std::ofstream(server->dir() + "/key") << std::string(64, 'c') << "\n";
        // The key's path goes into the environment before the seed is sealed, because the card
        // entry must later open under the same key.
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (server->dir() + "/key").c_str(), 1);
        std::string sealed;
        if (!ksreg::encrypt_secret(kSeed, &sealed)) {
            why = "cannot seal the seed";
            return;
        }
        std::string out;
        // Alice is the only member of "staff", which is why her credential must list exactly that
        // group. The card's "6 30" are the digits and the step in seconds that the token test uses
        // to compute its passcode.
        ok = server->add(std::string(kstest::kPolicyUsersLdif) +
                             "dn: cn=staff,o=example\nobjectClass: groupOfNames\ncn: staff\n"
                             "member: uid=alice,o=example\n\n"
                             "dn: cn=token-card,uid=alice,o=example\nobjectClass: applicationProcess\n"
                             "cn: token-card\ndescription: totp sha1 6 30 " + sealed + "\n",
            &out);
        why = out;
        point_registry_at_server();
    }
    static constexpr char kSeed[] = "12345678901234567890";
};

// The same request runs for each row, and both the status and the presence of a credential are
// compared. An unknown user gives the same status as a wrong password. The names with "*" and
// parentheses must be taken literally: as search filter text they could match a real user whose
// password is "secret".
TEST_F(LdapAuthnTest, PasswordOutcomesDiffer) {
    struct Case {
        const char* user;
        const char* password;
        uint32_t status;
        bool creds;
    } cases[] = {
        {"alice", "secret", 0, true},
        {"alice", "wrong", KQAUTHN_E_FAILED, false},
        {"alice", "", KQAUTHN_E_EMPTY_PASSWORD, false},
        {"old", "secret", KQAUTHN_E_PASSWORD_EXPIRED, true},
        {"held", "secret", KQAUTHN_E_LOCKOUT, false},
        {"nobody", "secret", KQAUTHN_E_FAILED, false},
        {"*)(uid=*", "secret", KQAUTHN_E_FAILED, false},
        {"*", "secret", KQAUTHN_E_FAILED, false},
    };
    for (const auto& c : cases) {
        kqauthn_password_data_t pw{c.user, c.password};
        kqauthn_info_t info{};
        info.data = &pw;
        azn_creds_h_t creds = 0;
        uint32_t st = 1;
        EXPECT_EQ(kqauthn_authenticate("password", &info, &creds, &st), c.status) << c.user;
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, c.creds) << c.user;
        // An expired password also yields a credential, but its attributes are not examined here;
        // only alice's row gets this far.
        if (c.creds && c.status == 0) {
            azn_string_t v = nullptr;
            ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, azn_cred_registry_id, &v), 0u);
            EXPECT_STREQ(v, "uid=alice,o=example");
            azn_release_string(&v);
            ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, azn_cred_groups, &v), 0u);
            EXPECT_STREQ(v, "staff");
            azn_release_string(&v);
            ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, azn_cred_group_uuids, &v), 0u);
            // The identifier itself is not known in advance, so only its text length is checked:
            // 32 hex digits and 4 hyphens make 36.
            EXPECT_EQ(std::string(v).size(), 36u);
            azn_release_string(&v);
        }
        azn_creds_delete(&creds);
    }
}

// The token card of a directory user is the "cn=token-card" entry below the user's entry.
TEST_F(LdapAuthnTest, TokenCardFromTheDirectory) {
    std::string conf = server->dir() + "/authn.conf";
    // A state file in the server's directory keeps the spent step apart from the default state.
    std::ofstream(conf) << "[token-card]\nstate-file = " << server->dir() << "/token.state\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    // Computed once and used for every row, so the second login presents a passcode already spent.
    // If the clock enters the next 30-second step before the first login, the default window of
    // one step either side still accepts it.
    std::string passcode = ksauthn::otp_text(
        ksauthn::hotp(kSeed, ksauthn::totp_step(time(nullptr), 30), 6), 6);
    for (const auto& [user, status] : {std::pair<const char*, uint32_t>{"alice", 0},
                                       {"alice", KQAUTHN_E_FAILED},  // taken
                                       {"old", KQAUTHN_E_FAILED}}) {  // no card
        kqauthn_token_data_t data{user, nullptr, passcode.c_str()};
        kqauthn_info_t info{};
        info.data = &data;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(kqauthn_authenticate("token-card", &info, &creds, &st), status) << user;
        if (status == 0) {
            azn_string_t v = nullptr;
            ASSERT_EQ(azn_creds_get_attr_value_string(creds, 0, azn_cred_registry_id, &v), 0u);
            EXPECT_STREQ(v, "uid=alice,o=example");
            azn_release_string(&v);
        }
        azn_creds_delete(&creds);
    }
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
}

TEST_F(LdapAuthnTest, IraLookUps) {
    char* dn = nullptr;
    ASSERT_EQ(ira_get_dn_utf8(0, "alice", &dn), 0u);
    EXPECT_STREQ(dn, "uid=alice,o=example");
    ira_entry* e = nullptr;
    const char* names[] = {"mail", nullptr};
    ASSERT_EQ(ira_get_user_attrs(dn, names, &e), 0u);
    EXPECT_STREQ(ira_get_attr_first_value(e, "mail"), "alice@example.com");
    ira_free_entry2(e);
    free(dn);
    // Cleared so that the check after the failing look-up shows that no name was handed out.
    dn = nullptr;
    EXPECT_EQ(ira_get_dn_utf8(0, "*)(objectClass=*", &dn), 32u);
    EXPECT_EQ(dn, nullptr);
    uint32_t st = 1;
    ira_group* g = ira_dn_to_group2("Default", "cn=staff,o=example", &st, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "staff");
    ira_free_group(g);
}

// Whether the user binds with the password (ldapwhoami, as a client would).
bool binds(const std::string& uri, const std::string& dn, const std::string& password) {
    // The password goes through a file, not the command line.
    std::string file = "/tmp/ldap_authn_test_pw_" + std::to_string(getpid());
    // No newline is added, since ldapwhoami -y takes the whole file as the password. The temporary
    // stream closes at the end of this statement, so the text is on disk before the command
    // starts.
    std::ofstream(file) << password;
    // The address and the name stand in single quotes for the shell, so neither may contain one.
    std::string cmd = "ldapwhoami -x -H '" + uri + "' -D '" + dn + "' -y '" + file +
                      "' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    unlink(file.c_str());
    // True only for a normal exit with code 0; a shell that could not start or a refused bind
    // gives false.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Password changes with the Password Modify operation, under the directory's password policy.
TEST_F(LdapAuthnTest, PasswordChangeUnderThePolicy) {
    std::string out;
    ASSERT_TRUE(server->add("dn: cn=strict,ou=policies,o=example\nobjectClass: device\n"
                            "objectClass: pwdPolicy\ncn: strict\npwdAttribute: userPassword\n"
                            "pwdMinLength: 8\npwdCheckQuality: 2\npwdInHistory: 2\n\n"
                            "dn: uid=carol,o=example\nobjectClass: inetOrgPerson\nuid: carol\n"
                            "cn: carol\nsn: C\nuserPassword: secret12\n"
                            "pwdPolicySubentry: cn=strict,ou=policies,o=example\n\n",
                            &out))
        << out;
    // The rows build on each other. Carol's first two attempts fail and leave "secret12" valid,
    // the third replaces it, and the later ones therefore give "long-enough-1" as the old
    // password. "short" has 5 characters against a minimum of 8, and "secret12" is refused
    // afterwards because the policy remembers 2 earlier passwords.
    struct Case {
        const char* user;
        const char* old_password;
        const char* new_password;
        uint32_t status;
    } cases[] = {
        {"carol", "wrong", "long-enough-1", KQAUTHN_E_FAILED},
        {"carol", "secret12", "short", KQAUTHN_E_POLICY_LENGTH},
        {"carol", "secret12", "long-enough-1", 0},
        {"carol", "long-enough-1", "secret12", KQAUTHN_E_POLICY_HISTORY},  // used before
        {"nobody", "secret", "long-enough-1", KQAUTHN_E_FAILED},
        {"carol", "long-enough-1", "", KQAUTHN_E_EMPTY_PASSWORD},
        {"held", "secret", "long-enough-1", KQAUTHN_E_LOCKOUT},
        // An expired password cannot bind, but it can be changed.
        {"old", "secret", "renewed-pw", 0},
    };
    for (const auto& c : cases) {
        // Starts non-zero so that a successful change must write the 0 itself.
        uint32_t st = 1;
        EXPECT_EQ(kqauthn_change_domain_password("password", c.user, c.old_password,
                                                 c.new_password, "Default", &st),
                  c.status)
            << c.user << " " << c.new_password;
        EXPECT_EQ(st, c.status);
    }
    // A separate client confirms that the directory holds the new password and that the replaced
    // one no longer binds.
    EXPECT_TRUE(binds(server->uri(), "uid=carol,o=example", "long-enough-1"));
    EXPECT_FALSE(binds(server->uri(), "uid=carol,o=example", "secret12"));
    EXPECT_TRUE(binds(server->uri(), "uid=old,o=example", "renewed-pw"));
    // The new password logs in; a "failover-" method is the same method.
    kqauthn_password_data_t pw{"old", "renewed-pw"};
    kqauthn_info_t info{};
    info.data = &pw;
    azn_creds_h_t creds = 0;
    uint32_t st = 1;
    EXPECT_EQ(kqauthn_authenticate("password", &info, &creds, &st), 0u);
    azn_creds_delete(&creds);
    EXPECT_EQ(kqauthn_change_domain_password("failover-password", "old", "renewed-pw",
                                             "renewed-pw-2", "Default", &st),
              0u);
    // The old password given is the current one after the previous change, so the refusal comes
    // from the method alone.
    EXPECT_EQ(kqauthn_change_domain_password("token-card", "old", "renewed-pw-2", "x", "Default",
                                             &st),
              KQAUTHN_E_UNKNOWN_METHOD);
}

}  // namespace
