// Managed cookies: what the configuration reads from the three stanzas, and what sending puts
// into the request and the response.
#include "webplugin/proxy/module/framework/managed_cookie.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"

namespace {

using gtw_web_test::Cmd;

constexpr uint32_t kRequired = 0x35F020D3u;   // QLBIC0211E
constexpr uint32_t kDefaulted = 0x35F020DDu;  // QLBIC0221W

TEST(GTWManagedCookieConfigTest, StanzasAndRequiredNames) {
    struct Case {
        const char* text;
        int flags;
        int status;
        bool same, domain, resend, httpOnly;
        const char* http;
        const char* https;
        size_t warnings;
        const char* missing;  // the key QLBIC0211E names
    } cases[] = {
        // One name for both protocols.
        {"[dsess]\nuse-same-cookie = true\ncookie-for-domain = false\nhttp-cookie-name = S\n"
         "[ksweb-plugins]\nresend-kswebgtw-cookies = true\nhttponly-kswebgtw-cookies = false\n",
         7, 0, true, false, true, false, "S", "", 0, nullptr},
        {"[dsess]\nuse-same-cookie = false\nhttp-cookie-name = S\n", 7, 0x35F020DC, false, false,
         false, false, "S", "", 1, "https-cookie-name"},
        {"[dsess]\nhttps-cookie-name = T\n", 5, 0x35F020DC, false, false, false, false, "", "", 1,
         "http-cookie-name"},
        // Nothing set: every flag defaults with a warning.
        {"[dsess]\nhttp-cookie-name = A\nhttps-cookie-name = B\n", 7, 0, false, false, false, false,
         "A", "B", 4, nullptr},
        // The module's stanza for the host, then the host's stanza, then the plug-in default.
        {"[dsess:www]\nhttp-cookie-name = Q\n[dsess]\nhttp-cookie-name = A\nhttps-cookie-name = B\n"
         "resend-kswebgtw-cookies = true\n[www]\nhttponly-kswebgtw-cookies = true\n"
         "resend-kswebgtw-cookies = false\n",
         5, 0, false, false, true, true, "Q", "B", 1, nullptr},
    };
    for (const Case& c : cases) {
        auto mgr = gtw_i18n_test::configMgr(std::string("[ksweb-plugins]\n") + c.text);
        GTWMsgCapture messages;
        GTWManagedCookieConfig config;
        EXPECT_EQ(config.initialize(mgr.get(), "dsess", "www", c.flags), c.status) << c.text;
        EXPECT_EQ(config.useSameCookie(), c.same) << c.text;
        EXPECT_EQ(config.useDomainCookies(), c.domain) << c.text;
        GTWStringRef name;
        config.httpCookieName(&name);
        EXPECT_EQ(gtw_web_test::str(name), c.http) << c.text;
        config.httpsCookieName(&name);
        EXPECT_EQ(gtw_web_test::str(name), c.https) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(config.resendCookies(), c.resend) << c.text;
            EXPECT_EQ(config.httpOnlyCookies(), c.httpOnly) << c.text;
        }
        EXPECT_EQ(messages.count(kDefaulted), c.warnings) << c.text << [&] {
            std::string all;
            for (const auto& m : messages.messages())
                all += m.text + "\n";
            return all;
        }();
        if (c.missing != nullptr) {
            ASSERT_EQ(messages.count(kRequired), 1u) << c.text;
            for (const auto& m : messages.messages()) {
                if (m.code == kRequired) {
                    EXPECT_NE(m.text.find(c.missing), std::string::npos) << m.text;
                }
            }
        }
    }
    // A configuration with an HTTPS name is initialised once.
    auto mgr = gtw_i18n_test::configMgr("[dsess]\nhttp-cookie-name = A\nhttps-cookie-name = B\n");
    GTWManagedCookieConfig config;
    ASSERT_EQ(config.initialize(mgr.get(), "dsess", "www", 7), 0);
    EXPECT_EQ(config.initialize(mgr.get(), "dsess", "www", 7), 0x35F0200F);
}

TEST(GTWManagedCookieTest, DomainRule) {
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {
        {"www.example.com", ".example.com"}, {"a.b.example.org", ".b.example.org"},
        {"example.com", ""},                 {"localhost", ""},
        {"10.0.0.1", ""},                    {"::1", ""},
        {"[2001:db8::1]", ""},               {"www.", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gtw_web_test::str(gtw_managed_cookie_domain(GTWStringRef(c.host))), c.domain)
            << c.host;
}

GTWManagedCookieConfig* makeConfig(const std::string& text) {
    static std::unique_ptr<GTWConfigMgr> mgr;
    mgr = gtw_i18n_test::configMgr(text);
    auto* config = new GTWManagedCookieConfig;
    EXPECT_EQ(config->initialize(mgr.get(), "dsess", "www", 7), 0);
    return config;
}

const char kRequest[] =
    "GET /app HTTP/1.1\r\nHost: www.example.com\r\nCookie: PD-S=old; other=1\r\n"
    "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\nIf-None-Match: \"x\"\r\n\r\n";

TEST(GTWManagedCookieTest, SendingToRequestAndResponse) {
    struct Case {
        const char* config;
        bool secure, toRequest, toResponse;
        std::vector<Cmd> commands;
    } cases[] = {
        // Separate names: the HTTPS one over SSL, marked Secure; conditional headers go.
        {"[dsess]\nuse-same-cookie = false\nhttp-cookie-name = PD-H\nhttps-cookie-name = PD-S\n"
         "[ksweb-plugins]\nhttponly-kswebgtw-cookies = true\n",
         true, false, true,
         {{2, "If-Modified-Since", ""}, {2, "If-Match", ""}, {2, "If-None-Match", ""},
          {2, "If-Range", ""}, {2, "If-Unmodified-Since", ""},
          {21, "Set-Cookie", "PD-S=new; Path=/; Secure; HttpOnly"}}},
        // The same name over SSL is never Secure (one cookie serves both protocols), but always
        // HttpOnly; the host's domain is added.
        {"[dsess]\nuse-same-cookie = true\ncookie-for-domain = true\nhttp-cookie-name = PD-S\n",
         true, false, true,
         {{2, "If-Modified-Since", ""}, {2, "If-Match", ""}, {2, "If-None-Match", ""},
          {2, "If-Range", ""}, {2, "If-Unmodified-Since", ""},
          {21, "Set-Cookie", "PD-S=new; Domain=.example.com; Path=/; HttpOnly"}}},
        // The same name is HttpOnly over HTTP too, whatever httponly-kswebgtw-cookies says.
        {"[dsess]\nuse-same-cookie = true\nhttp-cookie-name = PD-S\n"
         "[ksweb-plugins]\nhttponly-kswebgtw-cookies = false\n",
         false, false, true,
         {{2, "If-Modified-Since", ""}, {2, "If-Match", ""}, {2, "If-None-Match", ""},
          {2, "If-Range", ""}, {2, "If-Unmodified-Since", ""},
          {21, "Set-Cookie", "PD-S=new; Path=/; HttpOnly"}}},
        // Separate names follow httponly-kswebgtw-cookies (false by default).
        {"[dsess]\nuse-same-cookie = false\nhttp-cookie-name = PD-S\nhttps-cookie-name = PD-T\n",
         false, false, true,
         {{2, "If-Modified-Since", ""}, {2, "If-Match", ""}, {2, "If-None-Match", ""},
          {2, "If-Range", ""}, {2, "If-Unmodified-Since", ""},
          {21, "Set-Cookie", "PD-S=new; Path=/"}}},
        // To the back end only: the Cookie header is rewritten, nothing else changes.
        {"[dsess]\nuse-same-cookie = true\nhttp-cookie-name = PD-S\n", false, true, false,
         {{1, "Cookie", "PD-S=new; other=1"}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<GTWManagedCookieConfig> config(makeConfig(c.config));
        auto t = gtw_i18n_test::txn(kRequest, 443, c.secure);
        GTWManagedCookie cookie;
        ASSERT_EQ(cookie.initialize(t->transaction.get(), *config, true), 0) << c.config;
        GTWNCPStringRef value;
        cookie.getCookieValue(&value);
        EXPECT_EQ(gtw_web_test::str(value), "old");
        std::string fresh = "new";
        cookie.setCookieValue(GTWNCPStringRef(fresh.c_str()), true);
        ASSERT_EQ(cookie.send(c.toRequest, c.toResponse), 0) << c.config;
        fresh = "gone";  // the copy, not the caller's text, is sent
        ASSERT_EQ(t->transaction->finalize(), 0u);
        std::vector<Cmd> got;
        for (const Cmd& cmd : t->commands())
            if (cmd.id != gtw_rsp_set_trace_level)
                got.push_back(cmd);
        EXPECT_EQ(got, c.commands) << c.config;
    }
}

TEST(GTWManagedCookieTest, MissingCookieAndClearedValue) {
    std::unique_ptr<GTWManagedCookieConfig> config(
        makeConfig("[dsess]\nuse-same-cookie = true\nhttp-cookie-name = PD-X\n"));
    auto t = gtw_i18n_test::txn(kRequest);
    GTWManagedCookie cookie;
    EXPECT_EQ(cookie.initialize(t->transaction.get(), *config, true), 0x35F02002);
    cookie.setCookieValue(GTWNCPStringRef("v"), false);
    cookie.clearCookieValue();
    ASSERT_EQ(cookie.send(false, true), 0);
    ASSERT_EQ(t->transaction->finalize(), 0u);
    EXPECT_EQ(gtw_i18n_test::header(*t, "Set-Cookie"), "PD-X=; Path=/; HttpOnly");
}

}  // namespace
