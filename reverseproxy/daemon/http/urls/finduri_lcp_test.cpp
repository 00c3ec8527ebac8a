// Decoding with a Latin-1 local code page (the test runs under LANG=en_US.ISO-8859-1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/url_test_util.h"

namespace {

class LocalCodePageTest : public UrlSettingsTest {};

TEST_F(LocalCodePageTest, Latin1TextIsDeliveredAsUtf8) {
    static const struct {
        const char* text;
        int mode, round_trip;
        const char* decoded;  // null: refused
    } cases[] = {
        {"/caf%E9", 2, 1, "/caf\xC3\xA9"},   // not UTF-8: the round trip accepts it
        {"/caf%E9", 0, 0, "/caf\xC3\xA9"},   // character by character
        {"/caf%E9", 1, 1, nullptr},          // UTF-8 required
        {"/caf%C3%A9", 2, 1, "/caf\xC3\xA9"},  // valid UTF-8 stays as it is
        {"/caf%C3%A9", 0, 1, "/caf\xC3\x83\xC2\xA9"},  // Latin-1 text of two characters
        {"%C0%AE", 2, 1, "\xC3\x80\xC2\xAE"},
        {"plain", 0, 1, "plain"},
    };
    for (const auto& c : cases) {
        vx_cfg.server_round_trip_test_lcp = c.round_trip;
        uint32_t length = 0;
        char* out = uridecode_full(c.text, c.mode, 0, 0, &length);
        EXPECT_EQ(std::string(out != nullptr ? out : "(null)"),
                  std::string(c.decoded != nullptr ? c.decoded : "(null)"))
            << c.text << " mode " << c.mode;
        if (out != nullptr) {
            EXPECT_EQ(length, strlen(c.decoded)) << c.text;
        }
        free(out);
    }
    // A path in the automatic mode.
    vx_derived.utf8_url_support = 2;
    char* path = nullptr;
    char* raw = nullptr;
    uint32_t status = 1;
    finduri_path("/a/b/../caf%E9", &path, &raw, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_STREQ(raw, "/a/caf%E9");
    EXPECT_STREQ(path, "/a/caf\xC3\xA9");
    free(path);
    free(raw);
}

}  // namespace
