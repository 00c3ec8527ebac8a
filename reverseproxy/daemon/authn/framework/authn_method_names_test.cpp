// Method names both ways (the first name of a bit wins) and the reserved login-form URL test.
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"

#include <gtest/gtest.h>

#include <cstring>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// Each test starts with freshly built tables, as SetUp runs the initialisation again and so also
// covers replacing tables that already exist.
class MethodNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts at 1 so that the assertion proves the call wrote 0.
        unsigned long st = 1;
        authn_method_names_init(&st);
        ASSERT_EQ(st, 0u);
    }
};

TEST_F(MethodNames, NamesAndBitsBothWays) {
    const struct {
        const char* name;
        uint32_t bit;
    } cases[] = {
        {"oksxFailoverCookie", 0x1}, {"formsPassword", 0x10}, {"passwordOther", 0x10},
        {"tokenZORB", 0x800},        {"FormsPassword", 0},    {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getAuthMethodType(c.name), c.bit) << c.name;
    }
    EXPECT_EQ(getAuthMethodType(nullptr), 0u);
    EXPECT_STREQ(getAuthMethodName(0x10), "formsPassword");
    EXPECT_STREQ(getAuthMethodName(0x20), "basicAuthRFC2617");
    EXPECT_STREQ(getAuthMethodName(0x400), "oksxEAI");
    // 0x18 joins two known bits, 0x8 and 0x10: the look-up takes one bit and does not split a
    // mask.
    for (uint32_t bad : {0u, 0x18u, 0x1000u}) {
        EXPECT_EQ(getAuthMethodName(bad), nullptr) << bad;
    }
}

// The https URL appears with the host setting on and off: its path is looked for in the first
// case, while in the second the text is compared from its scheme on and so is not reserved.
TEST_F(MethodNames, ReservedFormUrls) {
    const struct {
        const char* url;
        int32_t cacheHost;
        int expected;
    } cases[] = {
        {"/qvmslogin.form", 1, 0},
        {"/qvmssu.form", 1, 0},
        {"/qvmspasswd.form", 1, 1},
        {"/qvmslogout", 1, 1},
        {"/qvmslogin.form?x=1", 1, 1},  // the last four characters of the whole text
        {"/QVMSlogin.form", 1, 1},
        {"https://host/qvmslogin.form", 1, 0},
        {"https://host/qvmslogin.form", 0, 1},
        {"https://host", 1, 1},
        {"/other.form", 1, 1},
    };
    // The setting is global to the process, so it is put back for the tests that follow.
    const int32_t saved = vx_cfg.server_cache_host_header;
    for (const auto& c : cases) {
        vx_cfg.server_cache_host_header = c.cacheHost;
        EXPECT_EQ(isNotQvmsFormURL(c.url), c.expected) << c.url << " " << c.cacheHost;
    }
    vx_cfg.server_cache_host_header = saved;
}

TEST_F(MethodNames, CleanCdssoUrlsRemovesBothArguments) {
    // A writable array, because the setting is a plain char pointer.
    char arg[] = "cdsso-token";
    char* saved = vx_cfg.cdsso_cdsso_argument;
    vx_cfg.cdsso_cdsso_argument = arg;
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/a?x=1&KS-REFERER=r&cdsso-token=t&y=2"), 0u);
    unsigned long st = 1;
    cleanCDSSOURLs(&request, &st);
    EXPECT_EQ(st, 0u);
    ZUTF8String v;
    EXPECT_FALSE(request.getUrl().getQueryArg("KS-REFERER", v));
    EXPECT_FALSE(request.getUrl().getQueryArg("cdsso-token", v));
    // Arguments next to the removed ones must survive.
    EXPECT_TRUE(request.getUrl().getQueryArg("x", v));
    EXPECT_TRUE(request.getUrl().getQueryArg("y", v));
    vx_cfg.cdsso_cdsso_argument = saved;
}

}  // namespace
