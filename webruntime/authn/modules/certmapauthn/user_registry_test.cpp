// The registry-search text of a rule result, and the Active Directory registry's configuration
// (its directory adapter is not configured yet).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ksutil/ksutil.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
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

    bind = nullptr;
    EXPECT_EQ(registry.loadConfig(no_pwd, &bind, &adapter, &domain), CERTMAP_E_GENERAL);
    EXPECT_EQ(bind, nullptr);
    EXPECT_EQ(registry.loadConfig(dir + "/missing.conf", &bind, &adapter, &domain),
              CERTMAP_E_GENERAL);

    // The adapter is not configured yet: initialize fails, and every search with it, without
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
