// The "zorb" mechanism: started with the key file and its password, it logs in the user of a
// token of that key set and gives its expiry, also of an expired token; a token of another key
// set, a damaged one and a login before the start fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/mechanisms.h"
#include "platform/ksira/registry.h"
#include "platform/zorbtoken/zorb_internal.h"
#include "platform/zorbtoken/zorbtoken.h"

namespace {

// Checks the "zorb" mechanism through the public authenticate call, with a real key file in a
// temporary directory. The fixture reads that file into its own key set to make tokens, while the
// mechanism holds a separate set that it gets only when a test calls start(). A test therefore
// controls both sides: what a token was sealed with, and whether the mechanism can open it yet.
// The mechanism's keys are process-wide, so they are dropped before and after each test.
class ZorbMech : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksauthnv2_zorb_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/registry.conf") << "[user:alice]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
        keyfile = dir + "/zorb.key";
        ASSERT_EQ(zorb_create_key_file(keyfile.c_str(), "pw", "example.com"), ZORB_OK);
        ASSERT_EQ(zorb_read_key_file(keyfile.c_str(), "pw", &keys), ZORB_OK);
        // Keys left by an earlier test would let a login succeed before start(), and the first
        // expectation of the test needs an unstarted mechanism.
        ksauthn::zorb_reset();
    }
    void TearDown() override {
        ksauthn::zorb_reset();
        zorb_delete_keys(keys);
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The zeroed record has a null keyfile, which is what makes zorb_login open a token instead of
    // starting. The memset also overwrites the user and domain pointers of an earlier login, so
    // the caller frees those first.
    uint32_t login(const std::string& token, kqauthn_zorb_data_t* d, azn_creds_h_t* creds) {
        std::memset(d, 0, sizeof(*d));
        d->token = reinterpret_cast<const unsigned char*>(token.data());
        d->length = token.size();
        kqauthn_info_t info{};
        info.data = d;
        return kqauthn_authenticate3("zorb", &info, creds, nullptr, nullptr, nullptr);
    }
    // A set keyfile selects the start branch. Success there is KQAUTHN_E_ZORB_STARTED and not 0,
    // so callers compare with that code.
    uint32_t start(const char* password) {
        kqauthn_zorb_data_t d{};
        d.keyfile = keyfile.c_str();
        d.password = password;
        kqauthn_info_t info{};
        info.data = &d;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        return kqauthn_authenticate3("zorb", &info, &creds, nullptr, nullptr, nullptr);
    }
    std::string dir;
    std::string keyfile;
    zorb_keys_t* keys = nullptr;
};

TEST_F(ZorbMech, StartThenTokensOfTheKeySetLogIn) {
    std::string live;
    std::string expired;
    const int64_t now = std::time(nullptr);
    ASSERT_EQ(zorb_internal::make_token(keys, "alice", now + 300, &live), ZORB_OK);
    ASSERT_EQ(zorb_internal::make_token(keys, "alice", now - 300, &expired), ZORB_OK);
    kqauthn_zorb_data_t d{};
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    EXPECT_EQ(login(live, &d, &creds), KQAUTHN_E_NOT_CONFIGURED);  // not started yet
    // The key file is read before the stored keys are touched, so a wrong password leaves the
    // mechanism as unstarted as it was.
    EXPECT_EQ(start("wrong"), KQAUTHN_E_NOT_CONFIGURED);
    ASSERT_EQ(start("pw"), KQAUTHN_E_ZORB_STARTED);

    struct Case {
        const std::string* token;
        int64_t expiry;
    } const cases[] = {{&live, now + 300}, {&expired, now - 300}};
    for (const Case& c : cases) {
        // The expired token must log in too: the mechanism reports now - 300 and leaves the
        // decision to its caller.
        ASSERT_EQ(login(*c.token, &d, &creds), 0u);
        EXPECT_STREQ(d.user, "alice");
        EXPECT_STREQ(d.domain, "example.com");
        EXPECT_EQ(d.expiry, c.expiry);
        EXPECT_NE(creds, AZN_C_INVALID_HANDLE);
        azn_creds_delete(&creds);
        // The mechanism hands over both names as heap texts, so each successful login is freed
        // here.
        std::free(d.user);
        std::free(d.domain);
    }

    // Another key set of the same realm, a changed character: refused, nothing given.
    std::string otherFile = dir + "/other.key";
    ASSERT_EQ(zorb_create_key_file(otherFile.c_str(), "pw", "example.com"), ZORB_OK);
    zorb_keys_t* other = nullptr;
    ASSERT_EQ(zorb_read_key_file(otherFile.c_str(), "pw", &other), ZORB_OK);
    std::string foreign;
    ASSERT_EQ(zorb_internal::make_token(other, "alice", now + 300, &foreign), ZORB_OK);
    zorb_delete_keys(other);
    std::string changed = live;
    // Swaps the middle character for 'A', or for 'B' if it already is 'A', so the token differs
    // whatever it held.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string* t : {&foreign, &changed}) {
        EXPECT_EQ(login(*t, &d, &creds), KQAUTHN_E_FAILED);
        EXPECT_EQ(d.user, nullptr);
        EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    }
}

}  // namespace
