/*
 * Checks the mode choice, the start of the context, encryption and random bytes. Because the
 * setting is read once and the context started once per process, tests that depend on either run
 * their body in a child process and judge it by its exit code. The fixture's tests share one
 * context started in ordinary mode. One test compares the ciphertext with the output of the
 * openssl command, which therefore has to be available.
 */
#include "webruntime/webcore/vrw_icc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/trvkit/trv_test_util.h"

namespace {

// Runs body in a child process (the mode choice happens once per process) with the
// compliance setting given (null: none) and exits with body's result.
template <typename F>
void in_child_with_compliance(const char* compliance, F body) {
    // The setting has to be in place and reloaded before body runs, because loadFIPSMode keeps the
    // first answer it gets.
    setenv("KS_KSUTIL_COMPLIANCE", compliance != nullptr ? compliance : "", 1);
    ks_settings_reload();
    // Leaves without running static destructors or exit handlers, so body's result alone decides
    // the exit code.
    std::_Exit(body());
}

TEST(VrwIccDeathTest, ComplianceSettingChoosesTheMode) {
    // The threadsafe style runs the test program anew for each child, so a context or mode already
    // held by this process does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* setting;
        uint32_t status;
        int fips;  // the mode read
    } cases[] = {
        {"fips", 0, 1},
        {"FIPS", 0, 0},  // case matters
        {"none", 0, 0},
        {nullptr, VRWICC_NO_COMPLIANCE, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(in_child_with_compliance(c.setting,
                                             [&] {
                                                 // Starts as true so that the cases expecting false
                                                 // prove that the method wrote it.
                                                 bool fips = true;
                                                 uint32_t st = VRWICC::loadFIPSMode(fips);
                                                 // 7 is neither mode value, so a call that wrongly
                                                 // leaves f alone shows up. It is compared only for
                                                 // status 0, since the C function does not write it
                                                 // otherwise.
                                                 int f = 7;
                                                 VRWICCLoadFIPSMode(&f);
                                                 return st == c.status && fips == (c.fips == 1) &&
                                                                (st != 0 || f == c.fips)
                                                            ? 0
                                                            : 1;
                                             }),
                    ::testing::ExitedWithCode(0), "")
            << (c.setting != nullptr ? c.setting : "(none)");
    }
    // No setting, and "fips", ask for FIPS mode; without a FIPS provider the start-up takes the
    // fall-back and the context works.
    for (const char* setting : {static_cast<const char*>(nullptr), "fips"}) {
        EXPECT_EXIT(in_child_with_compliance(setting,
                                             [] {
                                                 ICC_t* ctx = VRWICCGetContext();
                                                 unsigned char b[8];
                                                 // The pointer alone would not prove a finished
                                                 // start, because init publishes it before choosing
                                                 // the mode; the flag and a successful draw complete
                                                 // the check.
                                                 return ctx != nullptr && VRWICC::initialized() &&
                                                                VRWRandom::random(b, 8) == 0
                                                            ? 0
                                                            : 1;
                                             }),
                    ::testing::ExitedWithCode(0), "");
    }
    // FIPS without fall-back cannot start here: a direct init fails and leaves the context
    // set but not initialised.
    EXPECT_EXIT(in_child_with_compliance("none",
                                         [] {
                                             // Calls init directly because the C start functions
                                             // would abort the process on this failure.
                                             uint32_t st = VRWICC::init(true, false);
                                             return st == VRWICC_FAILURE && !VRWICC::initialized() &&
                                                            VRWICC::getContext() != nullptr
                                                        ? 0
                                                        : 1;
                                         }),
                ::testing::ExitedWithCode(0), "");
}

TEST(VrwIccDeathTest, CFunctionsNeedAStartedContextTheClassStartsItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(in_child_with_compliance("none",
                                         [] {
                                             const unsigned char d[] = "x";
                                             char* t = nullptr;
                                             uint32_t n = 0;
                                             // Exactly 24 characters, the key length of DES-EDE3.
                                             const char* key = "0123456789abcdefghijklmn";
                                             // The same request is refused by the C function,
                                             // accepted by the class method, which starts the
                                             // context, and then accepted by the C function too.
                                             // Exit codes 1, 2 and 3 tell which step went wrong.
                                             if (VRWICCEncrypt(key, "DES-EDE3", d, 2, &t, &n) !=
                                                 VRWICC_FAILURE) {
                                                 return 1;
                                             }
                                             if (VRWICC::encrypt(key, "DES-EDE3", d, 2, &t, &n) != 0) {
                                                 return 2;
                                             }
                                             std::free(t);
                                             // If this start ran, it would ask for FIPS without a
                                             // fall-back and could end the process. The class
                                             // method has already used up the once flag, so the
                                             // call returns at once.
                                             VRWICCInit(1);  // after the start-up: no effect
                                             return VRWICCEncrypt(key, "DES-EDE3", d, 2, &t, &n) == 0 ? 0 : 3;
                                         }),
                ::testing::ExitedWithCode(0), "");
}

class VrwIccTest : public ::testing::Test {
  protected:
    // The C functions under test need a running context. Starting it here also means that the
    // compliance setting plays no part in these tests.
    static void SetUpTestSuite() { VRWICCInitAutoFips(0); }
    const char* key_ = "0123456789abcdefFEDCBA98";
};

TEST_F(VrwIccTest, StoredValueFormRoundTripsAndMatchesOpenssl) {
    const char* secret = "a protected value";
    char* text = nullptr;
    uint32_t textLen = 0;
    // The terminating zero is encrypted too: 17 characters and 1 make 18 bytes, which padding
    // brings to 24 and base64 to 32 characters.
    ASSERT_EQ(0u, VRWICCEncrypt(key_, "DES-EDE3", reinterpret_cast<const unsigned char*>(secret),
                                static_cast<uint32_t>(std::strlen(secret) + 1), &text, &textLen));
    EXPECT_EQ(std::strlen(text), textLen);

    // Stored values stay readable by anything that speaks triple-DES ECB with PKCS padding.
    trvtest::TempDir dir;
    // The explicit length puts the terminating zero into the file, so both sides encrypt the same
    // 18 bytes.
    std::string in = dir.write("in", std::string(secret, std::strlen(secret) + 1));
    // The command takes the key as hex digits, and -A keeps the base64 on one line, the form the
    // kit's text has. No IV is given because this cipher name means ECB mode.
    std::string expected = trvtest::run("openssl enc -des-ede3 -a -A -K " +
                                        trvtest::hex(key_) + " -in " + in);
    EXPECT_EQ(expected, std::string(text));

    unsigned char* data = nullptr;
    uint32_t dataLen = 0;
    ASSERT_EQ(0u, VRWICCDecrypt(key_, "DES-EDE3", text, textLen, &data, &dataLen));
    EXPECT_EQ(std::strlen(secret) + 1, dataLen);  // the terminator counts
    EXPECT_STREQ(secret, reinterpret_cast<char*>(data));
    std::free(data);
    std::free(text);
}

TEST_F(VrwIccTest, RefusedInputs) {
    const unsigned char d[] = "abc";
    char* text = nullptr;
    uint32_t n = 0;
    unsigned char* data = nullptr;
    uint32_t dataLen = 0;
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::encrypt(key_, "NO-SUCH-CIPHER", d, 4, &text, &n));
    // A key text shorter than the cipher's 24 bytes is refused, not read past its end.
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::encrypt("short key", "DES-EDE3", d, 4, &text, &n));
    // The text decodes to 8 bytes, so the call gets past the decoding and stops at the key check.
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::decrypt("short key", "DES-EDE3", "AAAAAAAAAAA=", 12, &data, &dataLen));
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::decrypt(key_, "DES-EDE3", "", 0, &data, &dataLen));
    // None of these characters belongs to the base64 alphabet, so the refusal comes before any
    // cipher work.
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::decrypt(key_, "DES-EDE3", "!!!!", 4, &data, &dataLen));
    // Not a whole block, and a block whose padding is wrong.
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::decrypt(key_, "DES-EDE3", "AAAA", 4, &data, &dataLen));
    EXPECT_EQ(VRWICC_FAILURE, VRWICC::decrypt(key_, "DES-EDE3", "AAAAAAAAAAA=", 12, &data, &dataLen));
}

TEST_F(VrwIccTest, RandomBytes) {
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(VRW_RANDOM_INVALID_ARG, VRWRandom::random(buf, 0));
    EXPECT_EQ(1, buf[0]);  // untouched
    unsigned char a[16];
    unsigned char b[16];
    ASSERT_EQ(0u, vrw_get_random_bytes(a, 16));
    ASSERT_EQ(0u, vrw_get_random_bytes(b, 16));
    // Two honest draws of 16 bytes agree with a chance of 1 in 2 to the power 128, so equality
    // means a repeating generator.
    EXPECT_NE(0, std::memcmp(a, b, 16));
    uint32_t x = vrw_get_random_int();
    uint32_t y = vrw_get_random_int();
    uint32_t z = vrw_get_random_int();
    // Two equal 32-bit values can happen by chance, so only three in a row count as a failure.
    // That would also catch a generator that fails each time, as the function then returns 0.
    EXPECT_FALSE(x == y && y == z);
}

}  // namespace
