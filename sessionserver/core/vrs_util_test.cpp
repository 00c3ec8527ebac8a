#include "sessionserver/core/vrs_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "platform/ksutil/settings.h"

namespace {

TEST(VrsStrtol, StatusesAndStoredValues) {
    struct Case {
        const char* text;
        int base;
        uint32_t status;
        int32_t value;
    } cases[] = {
        {"12a", 10, 0x38C520B0, 12},
        {"2147483648", 10, 0x38C520B1, 2147483647},
        {"-2147483649", 10, 0x38C520B1, -2147483647 - 1},
        {"99999999999999999999", 10, 0x38C520B1, 2147483647},
        {"", 10, 0, 0},
        {"  42", 10, 0, 42},
        {"42 ", 10, 0x38C520B0, 42},
        {"0x1f", 16, 0, 31},
        {"-17", 10, 0, -17},
        {"2147483647", 10, 0, 2147483647},
        {"12", 37, 0x38C520B0, 0},
        {"12", 1, 0x38C520B0, 0},
    };
    for (const Case& c : cases) {
        int32_t v = -99;
        EXPECT_EQ(c.status, vrs_strtol(c.text, c.base, &v)) << "'" << c.text << "'";
        EXPECT_EQ(c.value, v) << "'" << c.text << "'";
    }
}

TEST(VrsCanonicalizePath, Cleans) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  /opt//ksv\\\\log\\  ", "/opt/ksv/log"},
        {"\t\\opt\\ksv\\bin\\", "/opt/ksv/bin"},
        {"/opt/my dir/ \t", "/opt/my dir"},
        {"//", "/"},
        {"/", "/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string buf = c.in;
        vrs_canonicalize_path(buf.data());
        EXPECT_STREQ(c.out, buf.c_str()) << "'" << c.in << "'";
    }
}

TEST(VrsRandomBytes, ZeroLengthRefusedOthersFilled) {
    unsigned char buf[32];
    memset(buf, 0xAB, sizeof buf);
    EXPECT_EQ(0x38C5209Bu, vrs_get_random_bytes(buf, 0));
    for (unsigned char b : buf)
        ASSERT_EQ(0xAB, b);
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(0u, vrs_get_random_bytes(a, sizeof a));
    ASSERT_EQ(0u, vrs_get_random_bytes(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a));
}

const std::string kCommandLinePath =
    "SOFTWARE\\Kelvani\\Sentrix Session Management Command Line\\Path";

// In a child: the slots under a "Path" for the command line's key and one for the runtime's.
void check_slots() {
    setenv(ks_settings_env_name("registry", kCommandLinePath).c_str(), " /opt//ksv/ ", 1);
    setenv(ks_settings_env_name("registry", "SOFTWARE\\Kelvani\\Brannock Runtime\\Path").c_str(),
           "/opt/runtime", 1);
    ks_settings_reload();
    const char* expected[] = {
        "/opt/ksv/",     "/opt/ksv/bin/",     "/opt/ksv/etc/", "/opt/ksv/log/", "/opt/ksv/bin/",
        "/opt/ksv/bin/", "/opt/ksv/nls/msg/", nullptr,         "/opt/ksv/log/", "/opt/runtime/"};
    for (int i = 0; i < 10; ++i) {
        if (i == 7)
            continue;
        if (vrs_get_path(i) == nullptr || strcmp(expected[i], vrs_get_path(i)) != 0 ||
            strcmp(vrs_get_path(i), vrs_get_long_path(i)) != 0)
            _exit(10 + i);
    }
    _exit(vrs_get_path(7) != nullptr && vrs_get_path(10) == nullptr && vrs_get_path(-1) == nullptr
              ? 0
              : 1);
}

void check_default_root() {
    unsetenv(ks_settings_env_name("registry", kCommandLinePath).c_str());
    ks_settings_reload();
    std::string etc = ks_install_root() + "/etc/";
    _exit(vrs_get_long_path(2) && etc == vrs_get_long_path(2) ? 0 : 1);
}

TEST(VrsGetPath, SlotsFromTheRegistryPath) {
    EXPECT_EXIT(check_slots(), ::testing::ExitedWithCode(0), "");
}

TEST(VrsGetPath, DefaultRootIsTheInstallRoot) {
    EXPECT_EXIT(check_default_root(), ::testing::ExitedWithCode(0), "");
}

TEST(VrsAssert, EndsTheProcessAfterItsMessage) {
    EXPECT_DEATH(vrs___assert(nullptr, "x > 0", "demo.cpp", 17),
                 "Assertion failed at demo.cpp:17: x > 0");
}

TEST(VrsSnprintf, LengthOfTheWholeText) {
    EXPECT_EQ(5, vrs_snprintf(nullptr, 0, "%d", 12345));
    char buf[4];
    EXPECT_EQ(5, vrs_snprintf(buf, sizeof buf, "%d", 12345));
    EXPECT_STREQ("123", buf);
}

TEST(VrsBase64, AlphabetsAndSkippedCharacters) {
    const unsigned char bytes[] = {0xFB, 0xFF, 0xBF, 'a'};
    char std_text[16], uri_text[16];
    vrs_base64_std_encode(bytes, sizeof bytes, std_text, sizeof std_text);
    vrs_base64_uri_encode(bytes, sizeof bytes, uri_text, sizeof uri_text);
    EXPECT_STREQ("+/+/YQ==", std_text);
    EXPECT_STREQ("+-+-YQ==", uri_text);
    char small[8] = "keep";
    vrs_base64_std_encode(bytes, sizeof bytes, small, sizeof small);
    EXPECT_STREQ("keep", small);
    unsigned char out[16];
    uint32_t n = 0;
    vrs_base64_std_decode("+/+/\nYQ==", 9, out, &n);
    ASSERT_EQ(4u, n);
    EXPECT_EQ(0, memcmp(bytes, out, 4));
}

TEST(VrsRwlock, NestedWriterAndStatuses) {
    vrsthread_rwlock_t lock;
    int attr = 0;
    EXPECT_EQ(22, vrsthread_rwlock_init(&lock, &attr));
    ASSERT_EQ(0, vrsthread_rwlock_init(&lock, nullptr));
    EXPECT_EQ(0, vrsthread_rwlock_wrlock(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_wrlock(&lock));
    EXPECT_EQ(16, vrsthread_rwlock_destroy(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_unlock(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_unlock(&lock));
    EXPECT_NE(0, vrsthread_rwlock_unlock(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_rdlock(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_unlock(&lock));
    EXPECT_EQ(0, vrsthread_rwlock_destroy(&lock));
    EXPECT_EQ(22, vrsthread_rwlock_rdlock(&lock));
}

}  // namespace
