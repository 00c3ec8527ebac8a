/*
 * Runs the authentication library end to end against a throwaway registry file and checks the
 * statuses, credentials, lockout and configuration it yields. The suite's set-up writes that file
 * once, and most tests log in through one helper that returns the major status. The registry, its
 * failure counts and the loaded configuration outlive a single test, so tests that lock a user out
 * or change a password use names of their own. Tests that need add-ons or levels write a
 * configuration file into the same directory and initialise the library from it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/creds_test_util.h"
#include "platform/ksira/registry.h"

namespace {

class AuthnTest : public ::testing::Test {
  protected:
    // Builds the users once for the whole suite, one for each account state under test. Expiry
    // times lie ten seconds in the past, so they have already passed when the first login runs.
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/ksauthnv2_XXXXXX";
        dir = mkdtemp(tmpl);
        // The 1000 iterations are the figure that the hash-work test later expects for each try.
        std::string hash = ksreg::hash_password("secret", 1000);
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the registry can be pointed at the file.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\npassword = " << hash
            << "\ngroup = staff\n"
            << "[user:old]\npassword = " << hash << "\npassword-expires = " << time(nullptr) - 10
            << "\n[user:held]\npassword = " << hash << "\nlocked = yes\n"
            << "[user:gone]\npassword = " << hash << "\nenabled = no\n"
            << "[user:lapsed]\npassword = " << hash << "\naccount-expires = " << time(nullptr) - 10
            << "\n"
            << "[user:tries]\npassword = " << hash << "\n"
            << "[user:tess]\npassword = " << hash << "\n"
            << "[user:nopw]\n"
            << "[user:night]\npassword = " << hash << "\ntod-access = any 0000-0000 utc\n"
            << "# the password change's user\n[user:changer]\npassword = " << hash
            << "\npassword-expires = " << time(nullptr) - 10 << "\ngroup = staff\n"
            << "[group:staff]\ndn = cn=staff,o=example\n";
        // File and variables are in place before the reset, so the registry opened after it finds
        // both. The limit of 3 makes the third wrong password the one that locks.
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KSIRA_MAX_LOGIN_FAILURES", "3", 1);
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        // With an error code the removal reports failure without throwing, so a leftover directory
        // does not fail the suite.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static std::string dir;

    // Returns the major status and checks that the minor one is 0 whatever the outcome, refusals
    // included. Both start at 1, so a call that leaves them unwritten shows up. The quality of
    // protection and address set here are what the credential attributes are compared with later.
    static uint32_t login(const char* user, const char* password, azn_creds_h_t* creds,
                          const char* mech = "password") {
        kqauthn_password_data_t pw{user, password};
        kqauthn_info_t info{};
        info.data = &pw;
        info.qop = "privacy";
        info.address = "10.1.2.3";
        info.family = 2;
        uint32_t major = 1;
        uint32_t minor = 1;
        kqauthn_authenticate2(mech, &info, creds, &major, &minor);
        EXPECT_EQ(minor, 0u);
        return major;
    }
};
std::string AuthnTest::dir;

using azntest::attr;

// Each account state has its own status, and credentials come only with success or an expired
// password: there the password was right, and the caller gets both the status and a handle.
TEST_F(AuthnTest, PasswordOutcomesDiffer) {
    struct Case {
        const char* user;
        const char* password;
        uint32_t status;
        bool creds;
    } cases[] = {
        {"ALICE", "secret", 0, true},
        {"alice", "wrong", KQAUTHN_E_FAILED, false},
        {"nobody", "secret", KQAUTHN_E_FAILED, false},
        {"alice", "", KQAUTHN_E_EMPTY_PASSWORD, false},
        {"alice", nullptr, KQAUTHN_E_EMPTY_PASSWORD, false},
        {"old", "secret", KQAUTHN_E_PASSWORD_EXPIRED, true},
        {"held", "secret", KQAUTHN_E_LOCKOUT, false},
        {"gone", "secret", KQAUTHN_E_ACCOUNT_DISABLED, false},
        {"lapsed", "secret", KQAUTHN_E_ACCOUNT_DISABLED, false},
        {"night", "secret", KQAUTHN_E_TIME_OF_DAY, false},  // an empty window
    };
    for (const auto& c : cases) {
        // 99 is a marker: a refused login must overwrite it with the invalid handle, not leave the
        // caller's old value standing.
        azn_creds_h_t creds = 99;
        EXPECT_EQ(login(c.user, c.password, &creds), c.status) << c.user;
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, c.creds) << c.user;
        if (creds != AZN_C_INVALID_HANDLE) {
            EXPECT_EQ(attr(creds, azn_cred_auth_method), "password");
            EXPECT_EQ(attr(creds, KSAZN_AUTHENTICATION_LEVEL), "<none>");  // the caller's
            azn_creds_delete(&creds);
        }
    }
    azn_creds_h_t creds = 0;
    ASSERT_EQ(login("alice", "secret", &creds), 0u);
    // The name is the registry's spelling and the other identity attributes come from alice's
    // entry; the last two echo what the login helper put in the request.
    EXPECT_EQ(attr(creds, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(creds, azn_cred_registry_id), "cn=alice,o=example");
    EXPECT_EQ(attr(creds, azn_cred_groups), "staff");
    EXPECT_EQ(attr(creds, azn_cred_qop_info), "privacy");
    EXPECT_EQ(attr(creds, azn_cred_network_address_str), "10.1.2.3");
    azn_creds_delete(&creds);
}

// With a limit of 3, tries one and two answer failed, and the third already answers locked out.
// The fourth has the right password and is refused too, so the lock is not lifted by a correct
// login.
TEST_F(AuthnTest, RepeatedFailuresLockTheAccountOut) {
    azn_creds_h_t creds = 0;
    EXPECT_EQ(login("tries", "x", &creds), KQAUTHN_E_FAILED);
    EXPECT_EQ(login("tries", "x", &creds), KQAUTHN_E_FAILED);
    EXPECT_EQ(login("tries", "x", &creds), KQAUTHN_E_LOCKOUT);
    EXPECT_EQ(login("tries", "secret", &creds), KQAUTHN_E_LOCKOUT);
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
}

// A name the registry does not know fails, and is locked out, as a user's name is, and every
// try of either costs the same password-hash work: the answers tell nothing of which names
// exist. Locked and disabled users and users without a password cost that work too.
TEST_F(AuthnTest, AnUnknownNameFailsAndLocksOutAsAUserDoes) {
    // Gives the status and the hash iterations this one login cost, taken as the difference of a
    // running counter. The counter is read before the login, so work done by earlier tests does
    // not count.
    auto attempt = [](const char* user, const char* password) {
        azn_creds_h_t creds = 0;
        const uint64_t before = ksreg::password_hash_work();
        uint32_t st = login(user, password, &creds);
        EXPECT_EQ(creds, AZN_C_INVALID_HANDLE) << user;
        return std::make_pair(st, ksreg::password_hash_work() - before);
    };
    const uint32_t expected[] = {KQAUTHN_E_FAILED, KQAUTHN_E_FAILED, KQAUTHN_E_LOCKOUT,
                                 KQAUTHN_E_LOCKOUT};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // The last try of the user has the right password: locked out all the same.
        const auto user = attempt("tess", i + 1 < std::size(expected) ? "x" : "secret");
        // This name is used in no other test, so its failure count starts at zero along with that
        // of tess and the two stay in step.
        const auto unknown = attempt("nobody-at-all", "x");
        EXPECT_EQ(user.first, expected[i]);
        EXPECT_EQ(unknown.first, expected[i]);
        EXPECT_EQ(user.second, 1000u);  // the users' hashes' iterations
        EXPECT_EQ(unknown.second, user.second);
    }
    // Here the password is right, yet the lock decides the status, and the hash is still computed.
    EXPECT_EQ(attempt("held", "secret"), std::make_pair(KQAUTHN_E_LOCKOUT, uint64_t{1000}));
    // A disabled account's failure reads as a wrong password on the login page: it costs the
    // same work too.
    EXPECT_EQ(attempt("gone", "x"), std::make_pair(KQAUTHN_E_ACCOUNT_DISABLED, uint64_t{1000}));
    EXPECT_EQ(attempt("lapsed", "x"), std::make_pair(KQAUTHN_E_ACCOUNT_DISABLED, uint64_t{1000}));
    EXPECT_EQ(attempt("nopw", "x"), std::make_pair(KQAUTHN_E_FAILED, uint64_t{1000}));
}

// The unauthenticated mechanism takes the user from the request record and needs no password data,
// but still gives real credentials.
TEST_F(AuthnTest, UnauthenticatedAndUnknownMechanisms) {
    kqauthn_info_t info{};
    info.user = "unauthenticated";
    info.browser_info = "curl/8";
    azn_creds_h_t creds = 0;
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_authenticate("unauthenticated", &info, &creds, &st), 0u);
    EXPECT_EQ(attr(creds, azn_cred_mech_id), KQ_UNAUTH);
    EXPECT_EQ(attr(creds, azn_cred_browser_info), "curl/8");
    azn_creds_delete(&creds);
    EXPECT_EQ(kqauthn_authenticate("no-such-mech", &info, &creds, &st), KQAUTHN_E_UNKNOWN_METHOD);
    kqpam_mech_t m = nullptr;
    // A mechanism the library knows but has no module for answers "not configured", whereas a name
    // it does not know gets "unknown method" above. The status is both returned and stored.
    EXPECT_EQ(kqpam_mech_select("certificate", &m, &st), KQAUTHN_E_NOT_CONFIGURED);
    EXPECT_EQ(st, KQAUTHN_E_NOT_CONFIGURED);
    EXPECT_EQ(kqpam_mech_select("password", &m, &st), 0u);
}

// Counts clean-up calls. It is a global because the callback is a plain function that ignores its
// arguments and cannot capture a local.
int g_cleanups = 0;
void count_cleanup(ks_pam_handle_t*, void*, int) { ++g_cleanups; }

TEST_F(AuthnTest, HandlesKeepItemsAndData) {
    ks_pam_handle_t* h = nullptr;
    ASSERT_EQ(ks_pam_start(nullptr, nullptr, nullptr, &h), 0);
    const void* v = nullptr;
    // No authentication has run on this handle yet, so there is no status to fetch.
    EXPECT_EQ(ks_pam_get_data(h, KQ_STATUS, &v), KS_PAM_NO_MODULE_DATA);
    ASSERT_EQ(ks_pam_set_item(h, KS_PAM_KQ_METHOD, "password"), 0);
    ASSERT_EQ(ks_pam_get_item(h, KS_PAM_KQ_METHOD, &v), 0);
    EXPECT_STREQ(static_cast<const char*>(v), "password");
    EXPECT_EQ(ks_pam_set_item(h, 99, "x"), KS_PAM_BAD_ITEM);
    g_cleanups = 0;
    ks_pam_set_data(h, "x", &g_cleanups, count_cleanup);
    ks_pam_set_data(h, "x", nullptr, count_cleanup);  // replacing runs the old clean-up
    // The first value's clean-up has run once. The null value that replaced it has a clean-up as
    // well, which is still due.
    EXPECT_EQ(g_cleanups, 1);

    kqauthn_password_data_t pw{"alice", "secret"};
    kqauthn_info_t info{};
    info.data = &pw;
    // The handle keeps the pointer, not a copy, so info and pw must outlive its use. There is no
    // clean-up because both are on the stack.
    ASSERT_EQ(ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr), 0);
    ASSERT_EQ(ks_pam_authenticate(h, 0), 0);
    ASSERT_EQ(ks_pam_get_data(h, KQ_STATUS, &v), 0);
    // The status is stored as the pointer value itself; it must be cast back, never dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v), 0u);
    ASSERT_EQ(ks_pam_get_data(h, KQ_IDENT_INFO, &v), 0);
    EXPECT_STREQ(static_cast<const kqauthn_ident_info_t*>(v)->identity, "alice");
    // Changing the struct is enough for the second run to see the new password, and its status
    // replaces the first one.
    pw.password = "bad";
    EXPECT_NE(ks_pam_authenticate(h, 0), 0);
    ASSERT_EQ(ks_pam_get_data(h, KQ_STATUS, &v), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v), KQAUTHN_E_FAILED);
    ks_pam_end(h, 0);
    // One call came from the replacement and one from ending the handle, which cleans up the null
    // value too.
    EXPECT_EQ(g_cleanups, 2);
}

TEST_F(AuthnTest, AddOnRunsThroughItsEntryPoints) {
    const char* addon = std::getenv("KS_TEST_ADDON");
    // The variable must hold the add-on's path with its directory, since a bare file name is
    // refused further down.
    ASSERT_NE(addon, nullptr);
    std::string conf = dir + "/authn.conf";
    // What follows the ampersand is passed on as the module's arguments.
    std::ofstream(conf) << "[authentication-mechanisms]\nmy-addon = " << addon << " & -l 2\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    azn_creds_h_t creds = 0;
    ASSERT_EQ(login("alice", "addon-secret", &creds, "my-addon"), 0u);
    EXPECT_EQ(attr(creds, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(creds, azn_cred_auth_method), "my-addon");
    azn_creds_delete(&creds);
    // This is alice's password in the registry, but the add-on checks its own, so it is refused
    // here.
    EXPECT_EQ(login("alice", "secret", &creds, "my-addon"), KQAUTHN_E_FAILED);

    // A library named without a directory is not looked for on a search path.
    std::ofstream(conf) << "[authentication-mechanisms]\nother = test_addon.so\n";
    EXPECT_EQ(kqauthn_init(conf.c_str(), &st), KQAUTHN_E_BAD_ARGUMENT);
    // One that is not there may be by a later start.
    std::ofstream(conf) << "[authentication-mechanisms]\nother = " << dir << "/none.so\n";
    EXPECT_EQ(kqauthn_init(conf.c_str(), &st), KQAUTHN_E_NOT_CONFIGURED);
    kqpam_mech_t m = nullptr;
    EXPECT_EQ(kqpam_mech_select("other", &m, &st), KQAUTHN_E_NOT_CONFIGURED);
    // The failed initialisations above have not dropped the add-on loaded by the first one.
    EXPECT_EQ(kqpam_mech_select("my-addon", &m, &st), 0u);
}

// kqauthn_authenticate3: the user's name out, and the flag of a module that failed to run
// (a refusal or a named status is not such a failure).
TEST_F(AuthnTest, Authenticate3NamesTheUserAndFlagsAModuleThatDidNotRun) {
    const char* addon = std::getenv("KS_TEST_ADDON");
    ASSERT_NE(addon, nullptr);
    std::string conf = dir + "/authn3.conf";
    std::ofstream(conf) << "[authentication-mechanisms]\nmy-addon = " << addon << " & -l\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    // Only the "down" row sets the flag, though its status equals that of a wrong password: the
    // flag is what tells the two apart. The "status:" row shows a module's own status coming back
    // unchanged. The wrong password for alice is her third in the suite when run in file order; it
    // reads as failed and not locked out because logins that succeed in between clear her count.
    struct Case {
        const char* mech;
        const char* password;
        uint32_t status;
        int32_t unavailable;
        const char* user;  // null: none handed out
    } cases[] = {
        {"my-addon", "addon-secret", 0, 0, "alice"},
        {"my-addon", "down", KQAUTHN_E_FAILED, 1, nullptr},
        {"my-addon", "wrong", KQAUTHN_E_FAILED, 0, nullptr},
        {"my-addon", "status:16b48065", 0x16b48065, 0, nullptr},
        {"password", "secret", 0, 0, "alice"},
        {"password", "wrong", KQAUTHN_E_FAILED, 0, nullptr},
        {"no-such-mech", "secret", KQAUTHN_E_UNKNOWN_METHOD, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mech) + " " + c.password);
        kqauthn_password_data_t pw{"alice", c.password};
        kqauthn_info_t info{};
        info.data = &pw;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        // Every output starts with a value the call must replace. A refusal has to set the name to
        // null, or the free below would be given this bogus pointer.
        char* user = reinterpret_cast<char*>(1);
        int32_t unavailable = -1;
        st = 1;
        EXPECT_EQ(kqauthn_authenticate3(c.mech, &info, &creds, &user, &st, &unavailable),
                  c.status);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(unavailable, c.unavailable);
        if (c.user != nullptr) {
            ASSERT_NE(user, nullptr);
            EXPECT_STREQ(user, c.user);
            EXPECT_NE(creds, AZN_C_INVALID_HANDLE);
        } else {
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
        }
        // The name belongs to the caller and is released with free, which does nothing for null.
        std::free(user);
        azn_creds_delete(&creds);
    }
}

// The levels are the [authentication-levels] entries in file order, all named "level".
TEST_F(AuthnTest, TranslateLevelFollowsTheLevelEntriesInOrder) {
    std::string conf = dir + "/levels.conf";
    std::ofstream(conf) << "[authentication-levels]\nlevel = unauthenticated\nlevel = Password\n"
                           "level = token-card\nlevel = ssl\nlevel = ext-auth-interface\n"
                           "level = kerberosv5\nlevel = certificate\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    ASSERT_EQ(kqauthn_level_count(), 7u);
    // Indexed by level, counting from 0. "Password" shows that case is ignored, "ssl" and
    // "certificate" give the same method, and "kerberosv5" falls under the general one.
    const uint32_t want[] = {KQAUTHN_METHOD_UNAUTHENTICATED, KQAUTHN_METHOD_PASSWORD,
                             KQAUTHN_METHOD_TOKEN,           KQAUTHN_METHOD_CERTIFICATE,
                             KQAUTHN_METHOD_EAI,             KQAUTHN_METHOD_OTHER,
                             KQAUTHN_METHOD_CERTIFICATE};
    for (uint32_t level = 0; level < 7; ++level) {
        uint32_t method = 99;
        EXPECT_EQ(kqauthn_translate_level(level, &method, &st), 0u) << level;
        EXPECT_EQ(method, want[level]) << level;
    }
    uint32_t method = 99;
    // Seven entries give levels 0 to 6, so 7 is the first one out of range.
    EXPECT_EQ(kqauthn_translate_level(7, &method, &st), KQAUTHN_E_BAD_ARGUMENT);
    EXPECT_EQ(st, KQAUTHN_E_BAD_ARGUMENT);
    // Initialising without a file succeeds and empties the level list, so these levels do not
    // carry over into later tests.
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
    EXPECT_EQ(kqauthn_level_count(), 0u);
}

// A password change in the registry file: the old password (expired too) must be right; the new
// one logs in, no longer expired, and the rest of the file stays as it was.
TEST_F(AuthnTest, PasswordChangeInTheRegistryFile) {
    // The successful change comes last, since after it "secret" is no longer right for this user.
    // The one wrong try before it stays under the limit of 3.
    struct Case {
        const char* user;
        const char* old_password;
        const char* new_password;
        uint32_t status;
    } cases[] = {
        {"changer", "wrong", "fresh-one", KQAUTHN_E_FAILED},
        {"changer", "", "fresh-one", KQAUTHN_E_EMPTY_PASSWORD},
        {"changer", "secret", "", KQAUTHN_E_EMPTY_PASSWORD},
        {"changer", "secret", "bad\nline", KQAUTHN_E_POLICY},
        {"held", "secret", "fresh-one", KQAUTHN_E_LOCKOUT},
        {"gone", "secret", "fresh-one", KQAUTHN_E_ACCOUNT_DISABLED},
        {"nobody", "secret", "fresh-one", KQAUTHN_E_FAILED},
        {"changer", "secret", "fresh-one", 0},
    };
    for (const auto& c : cases) {
        uint32_t st = 1;
        EXPECT_EQ(kqauthn_change_domain_password("password", c.user, c.old_password,
                                                 c.new_password, "Default", &st),
                  c.status)
            << c.user << " " << c.new_password;
    }
    azn_creds_h_t creds = 0;
    EXPECT_EQ(login("changer", "fresh-one", &creds), 0u);
    // The group survives the change, so only the password fields of the entry were touched.
    EXPECT_EQ(attr(creds, azn_cred_groups), "staff");
    azn_creds_delete(&creds);
    EXPECT_EQ(login("changer", "secret", &creds), KQAUTHN_E_FAILED);
    azn_creds_delete(&creds);
    EXPECT_EQ(login("alice", "secret", &creds), 0u);
    azn_creds_delete(&creds);
    // Reads the file back as raw text, since comments and section order cannot be seen through a
    // login.
    std::ifstream in(dir + "/registry.conf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("# the password change's user\n[user:changer]\n"), std::string::npos);
    EXPECT_EQ(text.find("fresh-one"), std::string::npos);  // only its hash
}

}  // namespace
