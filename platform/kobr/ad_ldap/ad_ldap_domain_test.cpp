// Domain values, DN and dotted-name conversions, the domain a base selects, the SSL protocol
// list under each compliance mode, and the bind DN.
#include <gtest/gtest.h>

#include <string>

#include "platform/kobr/ad_ldap/ad_ldap_domain.h"
#include "platform/kobr/ad_ldap/rspi_status.h"

namespace {

// Runs the parser over plain dotted names, DNs and malformed values, comparing status, DN, dotted
// name and host list. The failing rows use a fresh entry and expect its three texts to be empty
// afterwards. "DC=c, DC=a" keeps its case and blank in the DN, while the dotted name becomes
// "c.a".
TEST(DomainEntry, Values) {
    std::string many_labels = "a";
    // Ends with 701 one-letter labels. As a dotted name that is 1401 characters, under the 2047
    // limit, but the DN needs 701 times "dc=a" plus 700 commas, 3504 characters, so the expected
    // status is 36 and not 4.
    for (int i = 0; i < 700; ++i) {
        many_labels += ".a";
    }
    // The last three rows sit on the limits. A host of 63 characters passes and one of 64 gives 4,
    // even in second place. The value with 2043 letters after "a.b|" is exactly 2047 long, so its
    // 4 comes from the host length, not the value length.
    struct Case {
        std::string value;
        uint32_t status;
        const char* dn;
        const char* dotted;
        const char* hosts;
    } cases[] = {
        {"a.b|h1|h2", 0, "dc=a,dc=b", "a.b", "h1|h2"},
        {"dc=c,dc=a,dc=b|h3", 0, "dc=c,dc=a,dc=b", "c.a.b", "h3"},
        {"DC=c, DC=a|h3", 0, "DC=c, DC=a", "c.a", "h3"},
        {"a.b", 0, "dc=a,dc=b", "a.b", ""},
        {"a.b|", 0, "dc=a,dc=b", "a.b", ""},
        {"dc=x.a.b", 36, "", "", ""},
        {"DC=x.a.b|h1", 36, "", "", ""},
        {"ou=x,dc=a|h1", 36, "", "", ""},
        {"a..b|h1", 36, "", "", ""},
        // Labels that would not convert back: separators, escapes, blanks at an end.
        {"dc=a=b,dc=c|h1", 36, "", "", ""},
        {"a,x.b|h1", 36, "", "", ""},
        {"a .b|h1", 36, "", "", ""},
        // A dotted name that fits, whose DN would not.
        {many_labels + "|h1", 36, "", "", ""},
        {"|h1", 36, "", "", ""},
        {"a.b|" + std::string(63, 'h'), 0, "dc=a,dc=b", "a.b", nullptr},
        {"a.b|h1|" + std::string(64, 'h'), 4, "", "", ""},
        {"a.b|" + std::string(2043, 'h'), 4, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        ad_domain_entry entry;
        EXPECT_EQ(ad_ldap_parse_domain_entry(c.value, &entry), c.status);
        EXPECT_EQ(entry.dn, c.dn);
        EXPECT_EQ(entry.dottedName, c.dotted);
        // A null host list leaves that field unchecked, as in the row whose 63-character host only
        // has to be accepted.
        if (c.hosts != nullptr) {
            EXPECT_EQ(entry.hostList, c.hosts);
        }
    }
}

// In "a.b|h1:389" the colon introduces a port. The "|" already there marks the value as new style,
// so the colon must survive.
TEST(DomainEntry, UpgradeChangesOnlyOldSeparators) {
    struct Case {
        const char* value;
        bool changed;
        const char* after;
    } cases[] = {
        {"a.b:h1:h2", true, "a.b|h1|h2"},
        {"a.b|h1:389", false, "a.b|h1:389"},
        {"a.b", false, "a.b"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string v = c.value;
        EXPECT_EQ(ad_ldap_upgrade_domain_value(&v), c.changed) << c.value;
        EXPECT_EQ(v, c.after);
    }
}

TEST(Selector, DomainOfABase) {
    struct Case {
        const char* selector;
        const char* root;
        uint32_t status;
        const char* dotted;
    } cases[] = {
        {"cn=users@c.a.b", "dc=a,dc=b", 0, "c.a.b"},
        {"cn=users@dc=c,dc=a,dc=b", "dc=a,dc=b", 0, "c.a.b"},
        {"cn=users,dc=a,dc=b", "dc=a,dc=b", 0, "a.b"},
        {"cn=users@", "dc=a,dc=b", 0, "a.b"},
        {"x@y@z.b", "dc=a,dc=b", 0, "y@z.b"},
        {"cn=users", "", 61, ""},
        {"cn=users@ou=x,dc=a", "dc=a,dc=b", 36, ""},
    };
    for (const Case& c : cases) {
        std::string dotted;
        EXPECT_EQ(ad_ldap_selector_domain(c.selector, c.root, &dotted), c.status) << c.selector;
        EXPECT_EQ(dotted, c.dotted) << c.selector;
    }
}

// "none" with no flag on still reports a list, an empty one, which differs from no list at all.
// The strict mode yields "TLS12" even with that flag off, and "FIPS" in capitals matches no known
// mode.
TEST(Protocols, UnderComplianceModes) {
    ad_ldap_ssl_flags all{true, true, true, true};
    ad_ldap_ssl_flags none{};
    struct Case {
        const char* mode;
        ad_ldap_ssl_flags flags;
        bool has;
        const char* protocols;
        const char* ciphers;
        const char* tls12;
    } cases[] = {
        {"none", all, true, "SSLV3,TLS10,TLS11,TLS12", "C", "T"},
        {"none", none, true, "", "C", "T"},
        {"fips", all, true, "TLS10,TLS11,TLS12", "C", "T"},
        {"sp800-131-transition", all, true, "TLS10,TLS11,TLS12", "C", "T"},
        {"sp800-131-strict", none, true, "TLS12", "", "T"},
        {"suite-b-128", all, false, "", "", ""},
        {"FIPS", all, false, "", "", ""},
    };
    for (const Case& c : cases) {
        // The preset texts show what the call does to each output: "old" has to be replaced or
        // cleared, while "C" and "T" survive where the mode keeps the cipher specifications.
        std::string protocols = "old";
        std::string ciphers = "C";
        std::string tls12 = "T";
        bool has = false;
        ad_ldap_configure_protocols(c.mode, c.flags, &protocols, &has, &ciphers, &tls12);
        EXPECT_EQ(has, c.has) << c.mode;
        EXPECT_EQ(protocols, c.protocols) << c.mode;
        EXPECT_EQ(ciphers, c.ciphers) << c.mode;
        EXPECT_EQ(tls12, c.tls12) << c.mode;
    }
}

// A container under another domain ("ou=x,dc=other") is dropped without an error, and the root
// suffix is matched regardless of case.
TEST(BindDn, WithAndWithoutContainer) {
    struct Case {
        const char* dnforks;
        uint32_t status;
        const char* bind_dn;
    } cases[] = {
        {"", 0, "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b"},
        {"DC=a,DC=b", 0, "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b"},
        {"ou=x,dc=a,dc=b", 0,
         "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,ou=x,dc=a,dc=b"},
        {"ou=x,DC=a,dc=B", 0,
         "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,ou=x,dc=a,dc=b"},
        {"ou=x,dc=other", 0,
         "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b"},
        {"ou=x", 4, ""},
    };
    for (const Case& c : cases) {
        // Starts out non-empty so that a dropped container shows up as a cleared text and not as
        // one left untouched.
        std::string relative = "stale";
        ASSERT_EQ(ad_ldap_relative_dnforks(c.dnforks, "dc=a,dc=b", &relative), c.status)
            << c.dnforks;
        if (c.status == 0) {
            EXPECT_EQ(ad_ldap_bind_dn("kadmin@a.b", "default", relative, "dc=a,dc=b"),
                      c.bind_dn)
                << c.dnforks;
        }
    }
}

}  // namespace
