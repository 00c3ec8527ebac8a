// The registry-search text of a rule result, the LDAP registry's searches against a test
// directory server (slapd), and the Active Directory registry's configuration (its directory
// adapter is not configured yet).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksz/secret.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/certmap_trace.h"
#include "webruntime/authn/modules/certmapauthn/user_registry.h"

namespace {

struct ParseCase {
    const char* text;
    uint32_t status;
    const char* base;
    const char* attr;
    const char* filter;
};

TEST(UserRegistryTest, SearchTexts) {
    const ParseCase cases[] = {
        {"userreg base='o=example' attr 'uid' !(mail=a@example.com)", 0, "o=example", "uid",
         "(mail=a@example.com)"},
        {"userreg base='' attr 'DN' ! (uid=a) \n", 0, "", "DN", "(uid=a)"},
        // Two quotes: the attribute is the text before the first one.
        {"userreg base='o=x' !(uid=a)", 0, "o=x", "userreg base=", "(uid=a)"},
        // No "!": the whole text is the filter, which does not parse.
        {"userreg base='o=x' 'uid' (uid=a)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x' a 'b !(uid=a)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"CN=a,O=b", CERTMAP_S_NOT_SEARCH, nullptr, nullptr, nullptr},
        {"userreg base='o=x' 'uid' !(|(uid=a)(&(cn=b*c)(!(sn>=x)))(uid:dn:2.5.13.2:=y))", 0,
         "o=x", "uid", "(|(uid=a)(&(cn=b*c)(!(sn>=x)))(uid:dn:2.5.13.2:=y))"},
        {"userreg base='o=x' 'uid' !(uid=a\\2a)", 0, "o=x", "uid", "(uid=a\\2a)"},
        {"userreg base='o=x' 'uid' !(uid=a\\zz)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x' 'uid' !(uid=a)(uid=b)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x' 'uid' !(uid=a))", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x' 'uid' !(&)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
        {"userreg base='o=x' 'uid' !(sn<=*)", CERTMAP_E_BAD_ARGUMENT, nullptr, nullptr, nullptr},
    };
    VRWCertLDAPUserRegistry registry;
    for (const auto& c : cases) {
        std::string base, attr, filter;
        EXPECT_EQ(registry.parseSearchString(c.text, &base, &attr, &filter), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(base, c.base) << c.text;
            EXPECT_EQ(attr, c.attr) << c.text;
            EXPECT_EQ(filter, c.filter) << c.text;
        }
    }
}

// The LDAP registry finds the one entry the filter selects and hands back the attribute's
// first value or, for "DN" in any case, the entry's DN; no entry, no value or more than one
// entry is refused with the status saying which.
TEST(UserRegistryTest, LdapSearchesAgainstADirectory) {
    kstest::Slapd server;
    std::string why;
    ASSERT_TRUE(server.start(&why) &&
                server.add("dn: uid=alice,o=example\nobjectClass: inetOrgPerson\nuid: alice\n"
                           "cn: Alice\nsn: A\nmail: alice@example.com\n\n"
                           "dn: uid=twin1,o=example\nobjectClass: inetOrgPerson\nuid: twin1\n"
                           "cn: Twin\nsn: T\nmail: twin@example.com\n\n"
                           "dn: uid=twin2,o=example\nobjectClass: inetOrgPerson\nuid: twin2\n"
                           "cn: Twin\nsn: T\nmail: twin@example.com\n\n",
                           &why))
        << why;
    server.use_as_registry();
    ksreg::reset_registry();
    const struct {
        const char* text;
        uint32_t status;
        const char* identity;
    } cases[] = {
        {"userreg base='o=example' attr 'uid' !(mail=alice@example.com)", 0, "alice"},
        {"userreg base='o=example' attr 'DN' !(mail=alice@example.com)", 0, "uid=alice,o=example"},
        {"userreg base='o=example' attr 'dn' !(uid=alice)", 0, "uid=alice,o=example"},
        {"userreg base='o=example' attr 'uid' !(cn=twin)", CERTMAP_E_MANY, ""},
        {"userreg base='o=example' attr 'uid' !(mail=nobody@example.com)", CERTMAP_E_SEARCH, ""},
        {"userreg base='o=example' attr 'description' !(uid=alice)", CERTMAP_E_SEARCH, ""},
        {"userreg base='o=nowhere' attr 'uid' !(uid=alice)", CERTMAP_E_SEARCH, ""},
        {"userreg base='o=example' attr 'uid' !(uid=alice", CERTMAP_E_BAD_ARGUMENT, ""},
        {"uid=alice,o=example", CERTMAP_S_NOT_SEARCH, ""},
    };
    VRWCertLDAPUserRegistry registry;
    ASSERT_EQ(registry.initialize(), 0u);
    for (const auto& c : cases) {
        std::string identity;
        EXPECT_EQ(registry.search(c.text, &identity), c.status) << c.text;
        EXPECT_EQ(identity, c.identity) << c.text;
    }
    ksreg::reset_registry();
}

TEST(UserRegistryTest, ActiveDirectoryConfiguration) {
    char tmpl[] = "/tmp/certmap-ad-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string full = dir + "/full.conf";
    std::ofstream(full) << "[ssl]\nssl-local-domain = Default\n[kobr-registry]\n"
                           "kobr-registry-config = /opt/ks/etc/adapter.conf\nbind-id = cn=svc\n"
                           "bind-pwd = s3cret\n";
    std::string no_pwd = dir + "/nopwd.conf";
    std::ofstream(no_pwd) << "[ssl]\nssl-local-domain = Default\n[kobr-registry]\n"
                             "kobr-registry-config = /opt/ks/etc/adapter.conf\nbind-id = cn=svc\n";
    VRWCertADUserRegistry registry(full);
    rspi_user* bind = nullptr;
    std::string adapter, domain;
    ASSERT_EQ(registry.loadConfig(full, &bind, &adapter, &domain), 0u);
    ASSERT_NE(bind, nullptr);
    EXPECT_STREQ(bind->name, "cn=svc");
    EXPECT_EQ(bind->authn->kind, 1u);
    EXPECT_EQ(std::string(bind->authn->data, bind->authn->length), "s3cret");
    EXPECT_EQ(adapter, "/opt/ks/etc/adapter.conf");
    EXPECT_EQ(domain, "Default");
    rspi_free_user(bind);

    // A sealed bind-pwd reaches the adapter in clear, and the trace shows neither form; one
    // that does not unseal is refused.
    std::ofstream(dir + "/key") << "00112233445566778899aabbccddeeff"
                                   "00112233445566778899aabbccddeeff\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (dir + "/key").c_str(), 1);
    std::string sealed_pwd;
    ASSERT_TRUE(ks_obfuscate_value("s3cret", &sealed_pwd));
    std::string broken_pwd = sealed_pwd;
    broken_pwd[10] = broken_pwd[10] == 'A' ? 'B' : 'A';
    const std::string head = "[ssl]\nssl-local-domain = Default\n[kobr-registry]\n"
                             "kobr-registry-config = /opt/ks/etc/adapter.conf\nbind-id = cn=svc\n";
    std::string sealed = dir + "/sealed.conf";
    std::ofstream(sealed) << head << "bind-pwd = " << sealed_pwd << "\n";
    std::string broken = dir + "/broken.conf";
    std::ofstream(broken) << head << "bind-pwd = " << broken_pwd << "\n";
    certmap_set_log_level(9);
    testing::internal::CaptureStdout();
    bind = nullptr;
    uint32_t sealed_status = registry.loadConfig(sealed, &bind, &adapter, &domain);
    std::string trace = testing::internal::GetCapturedStdout();
    certmap_set_log_level(0);
    ASSERT_EQ(sealed_status, 0u);
    EXPECT_EQ(std::string(bind->authn->data, bind->authn->length), "s3cret");
    EXPECT_NE(trace.find("bind-id"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(sealed_pwd), std::string::npos) << trace;
    rspi_free_user(bind);
    bind = nullptr;
    EXPECT_EQ(registry.loadConfig(broken, &bind, &adapter, &domain), CERTMAP_E_GENERAL);
    EXPECT_EQ(bind, nullptr);
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");

    bind = nullptr;
    EXPECT_EQ(registry.loadConfig(no_pwd, &bind, &adapter, &domain), CERTMAP_E_GENERAL);
    EXPECT_EQ(bind, nullptr);
    EXPECT_EQ(registry.loadConfig(dir + "/missing.conf", &bind, &adapter, &domain),
              CERTMAP_E_GENERAL);

    // The adapter's own file does not exist: initialize fails, and every search with it, without
    // calling the adapter; a text that is no search still says so.
    EXPECT_EQ(registry.initialize(), CERTMAP_E_GENERAL);
    std::string identity;
    EXPECT_EQ(registry.search("userreg base='o=x' 'uid' !(uid=a)", &identity), CERTMAP_E_GENERAL);
    EXPECT_EQ(registry.search("CN=a", &identity), CERTMAP_S_NOT_SEARCH);
    EXPECT_EQ(identity, "");

    // Without a path of its own the registry reads the host runtime's file.
    MrDomainMan::hey()->setConfigFile(full.c_str());
    VRWCertADUserRegistry hosted;
    EXPECT_EQ(hosted.initialize(), CERTMAP_E_GENERAL);  // read; the adapter refuses
    MrDomainMan::hey()->setConfigFile(no_pwd.c_str());
    VRWCertADUserRegistry incomplete;
    EXPECT_EQ(incomplete.initialize(), CERTMAP_E_GENERAL);  // bind-pwd is missing
    std::filesystem::remove_all(dir);
}

}  // namespace
