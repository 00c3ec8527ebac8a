// Failover cookies between handles and processes sharing one key file.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/ksauthzn/creds_test_util.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/authn/failover/failover_cookie.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_key.h"
#include "webruntime/cdsso/cdsso_keytab.h"

namespace {

// Set once by SetUpTestSuite before a test runs. The registry, the key files and the configuration
// are written below it, so removing this one directory at the end of the suite clears them up.
std::string g_dir;

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file,
// so the returned path can be read at once. An existing file of that name is replaced; configure
// relies on this when it writes failover.conf again.
std::string write_file(const std::string& name, const std::string& text) {
    std::string path = g_dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

// Base configuration that tests vary by text replacement. Edits look for exact wording such as
// "failover-update-cookie = 0", and replace throws std::out_of_range when find yields npos, so a
// changed line here must be changed in the tests too. %KEY% is filled in by configure.
const char kBase[] =
    "[failover]\nfailover-cookies-keyfile = %KEY%\nfailover-cookie-lifetime = 60\n"
    "enable-failover-cookie-for-domain = no\nfailover-update-cookie = 0\n"
    "failover-require-lifetime-timestamp-validation = no\n"
    "failover-require-activity-timestamp-validation = no\nuse-utf8 = YES\n"
    "[failover-add-attributes]\nsession-activity-timestamp = add\nAZN_CRED_AUTH_METHOD = add\n"
    "tagvalue_* = add\n"
    "[failover-restore-attributes]\nAUTHENTICATION_LEVEL = preserve\ntagvalue_* = preserve\n";

// Each test calls configure to get h_, makes cookies with issue and presents them with accept. The
// key itself lives outside the handle, in a process-wide table under VRW_FAILOVER_KEY_NAME, so
// both have to be reset between tests.
class Failover : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/failover_testXXXXXX";
        g_dir = mkdtemp(tmpl);
        std::string reg = write_file("registry.conf", "[user:alice]\ngroup = staff\n[group:staff]\n");
        setenv("KS_KSIRA_REGISTRY_FILE", reg.c_str(), 1);
        CDSSODesKey key(defaultHasher());
        ASSERT_EQ(key.generateRandom(), 0);
        // One random key file serves the whole suite. Since configure reads this file again, a
        // cookie issued under one handle can be accepted under a later one.
        key_ = g_dir + "/failover.key";
        ASSERT_EQ(key.writeToFile(key_.c_str()), 0);
    }
    static void TearDownTestSuite() {
        ASSERT_EQ(system(("rm -rf '" + g_dir + "'").c_str()), 0);
    }
    void TearDown() override {
        // h_ can still be null here, for instance after InvalidValuesEndTheProcess, where
        // configure runs only in the child processes of the death tests.
        vrw_release_failover_handle(&h_);
        cdsso_keytab_remove(VRW_FAILOVER_KEY_NAME);
    }

    // Returns the status instead of asserting it, so that tests can also check refused
    // configurations. The length 5 is that of "%KEY%"; only its first occurrence is replaced.
    uint32_t configure(std::string text) {
        text.replace(text.find("%KEY%"), 5, key_);
        std::string cfg = write_file("failover.conf", text);
        // Drops the key left by an earlier configure, so that the one used next comes from the
        // file key_ names now. AnotherKeyInPlaceRefusesTheFormerCookies depends on this when it
        // switches key files.
        cdsso_keytab_remove(VRW_FAILOVER_KEY_NAME);
        vrw_release_failover_handle(&h_);
        return vrw_initialize_failover_handle(cfg.c_str(), &ksw_stanza_config_interface,
                                              "failover", nullptr, &h_);
    }

    // A null method leaves the authentication method attribute out altogether, which differs from
    // an empty value. The caller deletes the returned credential.
    static azn_creds_h_t user_creds(const char* method) {
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
        if (method != nullptr) {
            azn_creds_set_attr_value_string(c, 0, azn_cred_auth_method, method);
        }
        azn_creds_set_attr_value_string(c, 0, "AUTHENTICATION_LEVEL", "2");
        azn_creds_set_attr_value_string(c, 0, "tagvalue_mail", "alice@example.com");
        return c;
    }

    // The cookie gets no lifetime expiry (0) and an activity expiry ten minutes ahead. The text is
    // copied before it is freed, and a failed call yields an empty string besides the recorded
    // test failure.
    std::string issue(const char* method = "password") {
        azn_creds_h_t c = user_creds(method);
        char* text = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(vrw_generate_failover_cookie_contents(h_, c, 0, time(nullptr) + 600, &text, &len,
                                                        nullptr),
                  0u);
        azn_creds_delete(&c);
        std::string s(text != nullptr ? text : "", len);
        cdsso_free(text);
        return s;
    }

    // On success the caller owns the credential and must delete it. The method output is touched
    // only when a method came back, so a test should start with an empty string.
    uint32_t accept(const std::string& cookie, azn_creds_h_t* creds, std::string* method = nullptr) {
        char* m = nullptr;
        // Capturing has to be ended before it can start again, so nothing may return between here
        // and the matching read. The text is kept in log_ both for checks of message codes and for
        // failure output.
        testing::internal::CaptureStderr();
        uint32_t st = vrw_failover_cookie_authenticate(
            h_, cookie.data(), static_cast<uint32_t>(cookie.size()), "Default", 2, "10.1.2.3",
            "test-agent", "none", &m, creds, nullptr);
        log_ = testing::internal::GetCapturedStderr();
        if (method != nullptr && m != nullptr) {
            *method = m;
        }
        free(m);
        return st;
    }

    // Static because the suite set-up fills it before a fixture object exists. A test that points
    // it at another file must put it back, or later tests would load the wrong key.
    static std::string key_;
    vrw_failover_handle_t h_ = nullptr;
    std::string log_;
};
std::string Failover::key_;

using azntest::attr;

TEST_F(Failover, ConfigurationValues) {
    ASSERT_EQ(configure(kBase), 0u);
    EXPECT_EQ(h_->lifetime, 3600);
    EXPECT_EQ(h_->localCodePage, 0);
    EXPECT_TRUE(h_->addActivityStamp);
    EXPECT_TRUE(vrw_failover_is_activity_checking(h_));
    EXPECT_EQ(vrw_failover_is_domain_cookie(h_), 0);
    std::string p;
    for (const auto& s : h_->addPatterns) {
        p += std::string(s.c_str()) + ";";
    }
    // The order is checked as well. session-activity-timestamp is missing because it sets
    // addActivityStamp instead of becoming a pattern, while the last two entries appear although
    // the add stanza of kBase does not list them.
    EXPECT_EQ(p, "AZN_CRED_AUTH_METHOD;tagvalue_*;tagvalue_su-admin;AUTHENTICATION_LEVEL;");
    // The setting is in minutes, the handle in seconds: 2 gives 120. A setting of 0 gives 3600,
    // the same as 60 minutes. 35791394 minutes make 2147483640 seconds, 7 below the int32_t
    // maximum, and the expected value is that maximum, 2147483647. With the entry left out,
    // configuration fails.
    struct {
        const char* from;
        const char* to;
        int32_t lifetime;
        uint32_t status;
    } cases[] = {
        {"failover-cookie-lifetime = 60", "failover-cookie-lifetime = 0", 3600, 0},
        {"failover-cookie-lifetime = 60", "failover-cookie-lifetime = 35791394", 2147483647, 0},
        {"failover-cookie-lifetime = 60", "failover-cookie-lifetime = 2", 120, 0},
        {"failover-update-cookie = 0", "failover-update-cookie = -1", 3600, 0},
        {"failover-cookie-lifetime = 60\n", "", 0, 0x38AD509Cu},
    };
    for (const auto& c : cases) {
        std::string t = kBase;
        t.replace(t.find(c.from), strlen(c.from), c.to);
        EXPECT_EQ(configure(t), c.status) << c.to;
        if (c.status == 0) {
            EXPECT_EQ(h_->lifetime, c.lifetime) << c.to;
        } else {
            // configure has released the previous handle by now, so null shows that the failed
            // call handed out nothing.
            EXPECT_EQ(h_, nullptr);
        }
    }
    // An update setting of -1 turns activity checking off even though the stamp is still
    // configured to be added; with 0, above, it is on.
    std::string t = kBase;
    t.replace(t.find("failover-update-cookie = 0"), 26, "failover-update-cookie = -1");
    ASSERT_EQ(configure(t), 0u);
    EXPECT_FALSE(vrw_failover_is_activity_checking(h_));
}

TEST_F(Failover, InvalidValuesEndTheProcess) {
    // The second case shows that restore actions are case-sensitive: "preserve" is accepted and
    // "Preserve" is not.
    for (const char* bad : {"use-utf8 = maybe", "Preserve"}) {
        std::string t = kBase;
        if (std::string(bad) == "Preserve") {
            t.replace(t.find("tagvalue_* = preserve"), 21, "tagvalue_* = Preserve");
        } else {
            t.replace(t.find("use-utf8 = YES"), 14, bad);
        }
        // EXPECT_EXIT runs configure in a child process, so the exit does not end the test run.
        // Both the exit code 1 and the message code on stderr must match.
        EXPECT_EXIT(configure(t), testing::ExitedWithCode(1), "NTXWA2023E") << bad;
    }
}

TEST_F(Failover, CookieFromAnotherProcessRestoresTheCarriedAttributes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child configures its own handle after the fork, so the two processes have only the key
    // file and the cookie bytes in common, like two servers of a group.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        int rc = 1;
        if (configure(kBase) == 0) {
            std::string c = issue("ssl");
            // A short write counts as failure, so the parent does not go on to test a truncated
            // cookie.
            rc = write(fds[1], c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 1;
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(rc);
    }
    // The parent has to close its copy of the write end, since read reports end of file only once
    // no writer is left; otherwise the loop below would wait for ever.
    close(fds[1]);
    std::string cookie;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        cookie.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(cookie.rfind("KS-ID=", 0), 0u) << cookie;

    ASSERT_EQ(configure(kBase), 0u);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    std::string method;
    ASSERT_EQ(accept(cookie, &creds, &method), 0u) << log_;
    // The child issued the cookie for "ssl", so the method attribute travelled in the cookie and
    // was mapped on acceptance.
    EXPECT_EQ(method, "failover-certificate");
    EXPECT_EQ(attr(creds, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(creds, "AUTHENTICATION_LEVEL"), "2");
    EXPECT_EQ(attr(creds, "tagvalue_mail"), "alice@example.com");
    azn_creds_delete(&creds);
}

TEST_F(Failover, AnyChangedByteIsRefused) {
    ASSERT_EQ(configure(kBase), 0u);
    const std::string cookie = issue();
    for (size_t i = 0; i < cookie.size(); ++i) {
        std::string c = cookie;
        // Writes 'A', or 'B' where an 'A' already stands, so the byte differs at each position, be
        // it in the prefix, the token, the dot or the MAC digits.
        c[i] = c[i] == 'A' ? 'B' : 'A';
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t st = accept(c, &creds);
        ASSERT_NE(st, 0u) << i;
        EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    }
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // One digit short and no MAC at all give the undecodable status, while an empty cookie has a
    // status of its own.
    EXPECT_EQ(accept(cookie.substr(0, cookie.size() - 1), &creds), 0x38CF07B7u);
    EXPECT_EQ(accept(cookie.substr(0, cookie.rfind('.')), &creds), 0x38CF07B7u);
    EXPECT_EQ(accept("", &creds), 0x38CF0802u);
}

// Each thread keeps its MAC set up for the key: a key loaded again in its place is used at
// once, for refreshes as well.
TEST_F(Failover, AnotherKeyInPlaceRefusesTheFormerCookies) {
    ASSERT_EQ(configure(kBase), 0u);
    const std::string first = issue();
    const std::string firstKey = key_;
    CDSSODesKey other(defaultHasher());
    ASSERT_EQ(other.generateRandom(), 0);
    key_ = g_dir + "/other.key";
    ASSERT_EQ(other.writeToFile(key_.c_str()), 0);
    const uint32_t configured = configure(kBase);
    // Put back before the assertion, because a failing ASSERT leaves the test at once and later
    // tests would then use the other key.
    key_ = firstKey;
    ASSERT_EQ(configured, 0u);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    EXPECT_EQ(accept(first, &creds), 0x38CF07B7u);
    char* out = nullptr;
    uint32_t len = 0;
    int64_t next = 0;
    EXPECT_EQ(vrw_failover_cookie_refresh_expiration_time(h_, first.data(),
                                                          static_cast<uint32_t>(first.size()),
                                                          time(nullptr) + 900, &out, &len, &next),
              0x38CF07B7u);
    EXPECT_EQ(out, nullptr);
    const std::string second = issue();
    EXPECT_EQ(accept(second, &creds), 0u) << log_;
    azn_creds_delete(&creds);
    // Going back to the first key reverses the outcome: the cookie of the second key is now
    // refused and the first one is good again, so acceptance follows the key in place and not the
    // handle that issued the cookie.
    ASSERT_EQ(configure(kBase), 0u);
    EXPECT_EQ(accept(second, &creds), 0x38CF07B7u);
    EXPECT_EQ(accept(first, &creds), 0u) << log_;
    azn_creds_delete(&creds);
}

// A cookie made with a chosen created time, protected as the issuer protects it.
std::string forged_cookie(int64_t created, const char* method) {
    cdsso_attrlist_t* list = nullptr;
    cdsso_authtok_t* tok = nullptr;
    cdsso_authtok_create("alice", "Domain", list, &tok);
    // Overwritten before encoding, so the chosen time is covered by the encryption and the MAC,
    // and a refusal is due to the time and not to a damaged cookie.
    tok->created = created;
    (void)method;
    char* text = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(cdsso_token_encode(CDSSO_TOKEN_AUTHTOK, VRW_FAILOVER_KEY_NAME, CDSSO_PROTECT_ENCRYPT,
                                 tok, 0, &text, &len),
              0u);
    cdsso_authtok_free(&tok);
    std::string body(text, len);
    cdsso_free(text);
    CDSSOKey* key = CDSSOKeyTable::instance().getKey(VRW_FAILOVER_KEY_NAME);
    unsigned char mk[32];
    unsigned int mkl = 0;
    const char label[] = "vrw-failover-cookie-mac-v1";
    // sizeof counts the terminating zero, hence the - 1: with it the derived key would differ and
    // the cookies made here would be refused.
    HMAC(EVP_sha256(), key->getKeyData(), static_cast<int>(key->getKeyLen()),
         reinterpret_cast<const unsigned char*>(label), sizeof label - 1, mk, &mkl);
    unsigned char mac[32];
    unsigned int ml = 0;
    HMAC(EVP_sha256(), mk, static_cast<int>(mkl), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac, &ml);
    // Room for 64 digits and a terminator. Each snprintf writes two digits and a zero, which the
    // next round overwrites; the last zero ends the string.
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    }
    return body + "." + hex;
}

TEST_F(Failover, LifetimeWindowAndMethods) {
    ASSERT_EQ(configure(kBase), 0u);
    // With a lifetime of 3600 seconds, an age of 3500 leaves 100 seconds for a slow run, and 3601
    // is just past the limit. A created time 3601 seconds ahead is refused with the same status,
    // so the window has an end on both sides.
    const int64_t now = time(nullptr);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    // Well inside the window: accepted with the default method; a second past it: expired.
    EXPECT_EQ(accept(forged_cookie(now - 3500, nullptr), &creds), 0u) << log_;
    azn_creds_delete(&creds);
    EXPECT_EQ(accept(forged_cookie(now - 3601, nullptr), &creds), 0x38CF07BBu);
    EXPECT_NE(log_.find("NTXWA1979W"), std::string::npos) << log_;
    EXPECT_EQ(accept(forged_cookie(now + 3601, nullptr), &creds), 0x38CF07BBu);

    struct {
        const char* original;
        const char* failover;
    } methods[] = {{"ssl", "failover-certificate"}, {"password", "failover-password"},
                   {"sso-consume", "failover-cdsso"}, {"kerberosv5", "failover-kerberosv5"},
                   {nullptr, "failover-password"}, {"Password", nullptr}};
    for (const auto& m : methods) {
        const char* f = vrw_failover_method(m.original);
        if (m.failover == nullptr) {
            EXPECT_EQ(f, nullptr);
        } else {
            EXPECT_STREQ(f, m.failover);
        }
    }
    // Issuing works with an unknown method; it is authentication that refuses it, after the MAC
    // has passed, and the log names the value.
    EXPECT_EQ(accept(issue("Password"), &creds), 0x38CF0801u);
    EXPECT_NE(log_.find("The value Password is invalid."), std::string::npos) << log_;
}

TEST_F(Failover, Refreshing) {
    std::string t = kBase;
    ASSERT_EQ(configure(t), 0u);
    const std::string cookie = issue();
    // Deliberate junk in both outputs, so the null and 0 expected below prove that the call sets
    // them even when it has nothing to do.
    char* out = reinterpret_cast<char*>(1);
    uint32_t len = 7;
    int64_t future = time(nullptr) + 100;
    // A next update in the future: nothing to do.
    EXPECT_EQ(vrw_failover_cookie_refresh_expiration_time(h_, cookie.data(),
                                                          static_cast<uint32_t>(cookie.size()),
                                                          time(nullptr) + 900, &out, &len, &future),
              0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    // Due: a new cookie that is accepted.
    int64_t next = 0;
    ASSERT_EQ(vrw_failover_cookie_refresh_expiration_time(h_, cookie.data(),
                                                          static_cast<uint32_t>(cookie.size()),
                                                          time(nullptr) + 900, &out, &len, &next),
              0u);
    ASSERT_NE(out, nullptr);
    std::string renewed(out, len);
    cdsso_free(out);
    EXPECT_NE(renewed, cookie);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    EXPECT_EQ(accept(renewed, &creds), 0u) << log_;
    azn_creds_delete(&creds);
    // The same cookie again in the same second, to the same activity expiry: the same new
    // cookie (made once); to another expiry a new one. Both are accepted.
    const int64_t before = time(nullptr);
    std::string again[2];
    for (int64_t activity : {before + 900, before + 901}) {
        next = 0;
        ASSERT_EQ(vrw_failover_cookie_refresh_expiration_time(
                      h_, cookie.data(), static_cast<uint32_t>(cookie.size()), activity, &out,
                      &len, &next),
                  0u);
        ASSERT_NE(out, nullptr);
        // The index is 0 for the expiry before + 900 and 1 for before + 901.
        again[activity - before - 900].assign(out, len);
        cdsso_free(out);
        EXPECT_EQ(accept(again[activity - before - 900], &creds), 0u) << log_;
        azn_creds_delete(&creds);
        // The clock is read before and after the repeated call, because equal texts are only
        // expected if the second did not change in between.
        if (activity == before + 900 && time(nullptr) == before) {
            next = 0;
            ASSERT_EQ(vrw_failover_cookie_refresh_expiration_time(
                          h_, cookie.data(), static_cast<uint32_t>(cookie.size()), activity,
                          &out, &len, &next),
                      0u);
            std::string second(out, len);
            cdsso_free(out);
            if (time(nullptr) == before) {
                EXPECT_EQ(second, again[0]);
            }
        }
    }
    EXPECT_NE(again[0], again[1]);
    // A changed cookie is not refreshed.
    std::string bad = cookie;
    // Position 10 lies behind the six characters of "KS-ID=", so the change hits the encoded token
    // and is caught by the MAC.
    bad[10] = bad[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(vrw_failover_cookie_refresh_expiration_time(h_, bad.data(),
                                                          static_cast<uint32_t>(bad.size()),
                                                          time(nullptr) + 900, &out, &len, &next),
              0x38CF07B7u);
    // Without an activity stamp there is nothing to move on.
    t.replace(t.find("session-activity-timestamp = add\n"), 33, "");
    ASSERT_EQ(configure(t), 0u);
    const std::string plain = issue();
    next = 0;
    EXPECT_EQ(vrw_failover_cookie_refresh_expiration_time(h_, plain.data(),
                                                          static_cast<uint32_t>(plain.size()),
                                                          time(nullptr) + 900, &out, &len, &next),
              0u);
    // Status 0 with a null text means the browser keeps its present cookie, so callers must test
    // the text and not only the status.
    EXPECT_EQ(out, nullptr);
}

}  // namespace
