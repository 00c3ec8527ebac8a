#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FssoExchange, LoginPageCookiesThatApply) {
    struct Case {
        const char* cookiePath;
        const char* requestPath;
        bool applies;
    } cases[] = {
        {"/app", "/app/login", true},
        {"/app", "/app", true},
        {"/app", "/application", false},
        {"/app/", "/app/login", true},
        {"/app/", "/other/login", false},
        {"", "/app/login.do", true},      // the request path's directory: /app/
        {"", "\\app\\login.do", true},     // its last back-slash counts too
        {"", "login.do", false},           // neither: "/", which does not prefix it
        {"/", "/x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fsso_login_cookie_applies(c.cookiePath, c.requestPath), c.applies)
            << c.cookiePath << " " << c.requestPath;
    }
}

TEST(FssoExchange, AbsoluteActions) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        uint32_t port;
        const char* path;
    } cases[] = {
        {"https://Shop.example/login", true, "https", "Shop.example", 443, "/login"},
        {"https://shop.example:8443/a?b", true, "https", "shop.example", 8443, "/a?b"},
        {"http://shop.example", true, "http", "shop.example", 80, "/"},
        {"http://shop.example:0/x", true, "http", "shop.example", 80, "/x"},
        {"HTTP://shop.example/x", false, "", "", 0, ""},
        {"ftp://shop.example/x", false, "", "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string scheme, host, path;
        uint32_t port = 0;
        ASSERT_EQ(fsso_parse_absolute_url(c.url, &scheme, &host, &port, &path), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(scheme, c.scheme) << c.url;
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
            EXPECT_EQ(path, c.path) << c.url;
        }
    }
}

TEST(FssoExchange, CleanupWipesAndClears) {
    auto* t = new fsso_transaction;
    t->vyqUser = fsso_strdup(t, "alice");
    t->vyqPassword = fsso_strdup(t, "secret");
    char* part = fsso_strndup(t, "abcdef", 3);
    EXPECT_STREQ(part, "abc");
    fsso_transaction_cleanup(&t);
    EXPECT_EQ(t, nullptr);
    fsso_transaction_cleanup(&t);  // a null transaction is left alone
    fsso_transaction_cleanup(nullptr);
}

}  // namespace
