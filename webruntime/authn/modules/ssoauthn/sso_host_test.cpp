// The target host of a token request's URL and the search for the key named after its domain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/authn/modules/ssoauthn/ssomint.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

TEST(SsoUrlHost, TheHostABrowserVisits) {
    struct Case {
        const char* url;
        const char* host;  // null: refused
    } cases[] = {
        {"HTTPS://A.b.c:8443/x", "A.b.c"},
        {"http://www.example.com/path?q=1", "www.example.com"},
        {"https://host", "host"},
        {"https://host?x=y.other", "host"},
        {"https://host#frag", "host"},
        {"ftp://a.b.c/", nullptr},
        {"https://", nullptr},
        {"https://:443/", nullptr},
        {"a.b.c/x", nullptr},
        // A user part or a backslash would make the host read here differ from the one the
        // browser visits, and a token made with b.c's key would go to evil.example.
        {"https://a.b.c:x@evil.example/", nullptr},
        {"https://user@a.b.c/", nullptr},
        {"https://evil.example\\.a.b.c/", nullptr},
        {"https://a.b.c/path@elsewhere", "a.b.c"},
    };
    for (const Case& c : cases) {
        char* host = nullptr;
        bool ok = sso_url_host(c.url, &host);
        if (c.host == nullptr) {
            EXPECT_FALSE(ok) << c.url;
            EXPECT_EQ(host, nullptr) << c.url;
        } else {
            ASSERT_TRUE(ok) << c.url;
            EXPECT_STREQ(host, c.host) << c.url;
        }
        free(host);
    }
}

void add_key(const char* name) {
    if (cdsso_keytab_search(name) != 0) {
        auto* k = static_cast<unsigned char*>(xmalloc(24));
        memcpy(k, "0123456789abcdefFEDCBA98", 24);
        cdsso_keytab_add_buffer(name, k, 24);
    }
}

TEST(SsoKeyName, TheHostThenEachParentDomain) {
    add_key("p:c");
    add_key("p:b.c");
    add_key("q.example");
    struct Case {
        const char* prefix;
        const char* host;
        const char* key;
    } cases[] = {
        {"p", "A.b.c", "p:b.c"},
        {"p", "x.y.c", "p:c"},
        {"p", "c", "p:c"},
        {"p", "other.org", nullptr},
        {nullptr, "www.q.example", "q.example"},
        {nullptr, "b.c", nullptr},
    };
    for (const Case& c : cases) {
        char* key = sso_find_key_name(c.prefix, c.host);
        if (c.key == nullptr) {
            EXPECT_EQ(key, nullptr) << c.host;
        } else {
            EXPECT_STREQ(key, c.key) << c.host;
        }
        free(key);
    }
}

TEST(SsoAttributePattern, WildcardsAndPlainNames) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"tagvalue_*", "tagvalue_role", true},  {"TagValue_*", "TAGVALUE_ROLE", true},
        {"role", "role", true},                 {"role", "roles", false},
        {"r?le", "rule", true},                 {"[ab]x", "cx", false},
    };
    for (const Case& c : cases) {
        SSOAttributePattern p;
        ASSERT_EQ(p.setPattern(c.pattern), 0u);
        EXPECT_EQ(p.matches(c.name), c.match) << c.pattern << " " << c.name;
    }
    SSOAttributePattern p;
    p.setPattern("A*");
    ZObject_7_0_0* copy = p.clone();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->compare(p), 0);
    EXPECT_STREQ(static_cast<SSOAttributePattern*>(copy)->pattern(), "a*");
    delete copy;
}

}  // namespace
