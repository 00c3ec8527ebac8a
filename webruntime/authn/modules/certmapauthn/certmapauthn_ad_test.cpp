// The add-on as the authentication layer loads it with a registry adapter ([kobr] is-registry =
// yes): a certificate's e-mail address, through a rule's registry search, is looked up by the
// directory adapter in an Active Directory-like slapd ("dc=a,dc=b", users carrying
// distinguishedName), and the user's DN becomes the credential.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

namespace fs = std::filesystem;

// Used only to create the bind entry in the LDIF. The runtime configuration names the same account
// by its short form, "bind-id = kadmin", so the leading cn here and that setting have to change
// together.
const char kBindDn[] = "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b";
const char kPassword[] = "kadmin-pw";

// Builds the whole tree as one LDIF text, parents before children, because LDAP refuses to add an
// entry whose parent does not exist yet.
std::string directory_ldif() {
    std::string ldif = "dn: dc=a,dc=b\nobjectClass: dcObject\nobjectClass: organization\n"
                       "dc: a\no: a\n\n";
    std::string dn = "dc=a,dc=b";
    // Each pass puts one more cn in front of the previous DN, so the list runs from the suffix
    // downwards. After the fourth pass dn is "cn=users,cn=system,cn=default,cn=Kelvani KS
    // Domains,dc=a,dc=b", the parent of kBindDn.
    for (const char* cn : {"Kelvani KS Domains", "default", "system", "users"}) {
        dn = std::string("cn=") + cn + "," + dn;
        ldif += "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n\n";
    }
    ldif += std::string("dn: ") + kBindDn + "\nobjectClass: person\ncn: kadmin\nsn: K\n" +
            "userPassword: " + kPassword + "\n\n";
    ldif += "dn: ou=people,dc=a,dc=b\nobjectClass: organizationalUnit\nou: people\n\n";
    for (const char* uid : {"alice", "twin1", "twin2"}) {
        std::string mail = uid[0] == 't' ? "twin@a.b" : std::string(uid) + "@a.b";
        // The class extensibleObject lets the entry carry distinguishedName, which inetOrgPerson
        // does not allow by itself.
        ldif += std::string("dn: uid=") + uid + ",ou=people,dc=a,dc=b\n" +
                "objectClass: inetOrgPerson\nobjectClass: extensibleObject\nuid: " + uid +
                "\ncn: " + uid + "\nsn: " + uid + "\nmail: " + mail +
                "\ndistinguishedName: uid=" + uid + ",ou=people,dc=a,dc=b\n\n";
    }
    // Below the search base's own level: the adapter searches one level only.
    ldif += "dn: ou=sub,ou=people,dc=a,dc=b\nobjectClass: organizationalUnit\nou: sub\n\n"
            "dn: uid=deep,ou=sub,ou=people,dc=a,dc=b\nobjectClass: inetOrgPerson\n"
            "objectClass: extensibleObject\nuid: deep\ncn: deep\nsn: deep\nmail: deep@a.b\n"
            "distinguishedName: uid=deep,ou=sub,ou=people,dc=a,dc=b\n\n";
    return ldif;
}

// The length comes from strlen and so leaves out the terminating NUL.
kqauthn_cert_item_t item(int32_t id, const char* value) {
    return kqauthn_cert_item_t{id, value, static_cast<int32_t>(std::strlen(value))};
}

TEST(CertMapAuthnActiveDirectory, MapsACertificateThroughTheAdapter) {
    const char* addon = std::getenv("KS_CERTMAP_ADDON");
    const char* build = std::getenv("KS_BINARY_DIR");
    ASSERT_NE(addon, nullptr);
    ASSERT_NE(build, nullptr);
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/certmap-ad-addon-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/root/etc");
    std::ofstream(dir + "/root/etc/ks.conf") << "";
    setenv("KS_INSTALL_ROOT", (dir + "/root").c_str(), 1);
    setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
    setenv("KS_REGISTRY_SOFTWARE_ORVANE_XRMLDAP_6_3_LDAPHOME",
           (std::string(build) + "/xrmldap").c_str(), 1);
    std::ofstream(dir + "/key") << std::string(64, 'e') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (dir + "/key").c_str(), 1);
    // Runs once the environment variables above are set and the files they name are written.
    ks_settings_reload();

    kstest::Slapd server;
    server.add_suffix("dc=a,dc=b");
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    // These entries lie under the suffix added above, so the add names the second administrator
    // instead of relying on the two-argument form.
    ASSERT_TRUE(server.add(directory_ldif(), &why, server.second_admin_dn())) << why;
    // The policy registry is the same server (the DN's time-of-day check reads it).
    server.use_as_registry();
    ksreg::reset_registry();

    std::string sealed;
    // The runtime file below carries this sealed form of the bind password, not kPassword itself.
    // The key file has to be in place first.
    ASSERT_TRUE(ks_obfuscate_value(kPassword, &sealed));
    std::string adapter = dir + "/activedir_ldap.conf";
    std::ofstream(adapter) << "[kobr-registry]\nldap-client-timeout = 2\nprimary-domain = a.b|"
                           << server.uri().substr(server.uri().find("//") + 2) << "\n";
    std::string runtime = dir + "/runtime.conf";
    std::ofstream(runtime) << "[ssl]\nssl-local-domain = Default\n[kobr-registry]\n"
                           << "kobr-registry-config = " << adapter << "\nbind-id = kadmin\n"
                           << "bind-pwd = " << sealed << "\n";
    // The file holds the bind password, so only its owner may read it. The temporary stream above
    // closed at the end of its statement, so the content is already complete.
    chmod(runtime.c_str(), 0600);
    MrDomainMan::hey()->setConfigFile(runtime.c_str());

    std::string rule = dir + "/rule.xsl";
    std::ofstream(rule)
        << "<?xml version=\"1.0\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
           "  xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\"\n"
           "  xmlns:certmap=\"urn:orvane:names:certmap\">\n<xsl:output method=\"text\"/>\n"
           "<xsl:template match=\"/\">!userreg base='ou=people,dc=a,dc=b' attr "
           "'distinguishedName' !(mail=<xsl:value-of select=\"certmap:ldap-filter-escape("
           "//stsuuser:Attribute[@name='SubjectEmail']/stsuuser:Value)\"/>)!</xsl:template>\n"
           "</xsl:stylesheet>\n";
    std::string layer = dir + "/layer.conf";
    // In a mechanism entry the library's path comes before the "&" and the module's arguments
    // after it.
    std::ofstream(layer) << "[authentication-mechanisms]\ncert-ssl = " << addon
                         << " & debug=0 rule=" << rule << "\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(layer.c_str(), &st), 0u);

    struct Case {
        const char* email;
        uint32_t status;
        const char* user;  // null: none
    } cases[] = {
        {"alice@a.b", 0, "uid=alice,ou=people,dc=a,dc=b"},
        {"twin@a.b", CERTMAP_E_NO_MATCH, nullptr},    // two entries
        {"nobody@a.b", CERTMAP_E_NO_MATCH, nullptr},  // none
        {"*)(uid=*", CERTMAP_E_NO_MATCH, nullptr},    // escaped: matches nobody
        {"deep@a.b", CERTMAP_E_NO_MATCH, nullptr},    // not one level below the base
    };
    for (const auto& c : cases) {
        std::vector<kqauthn_cert_item_t> items = {item(616, "CN=A"), item(619, c.email)};
        // cert only refers to the storage of items, so items must stay alive and unresized until
        // the call returns.
        kqauthn_cert_data_t cert{static_cast<uint32_t>(items.size()), 0, items.data()};
        kqauthn_info_t info{};
        info.data = &cert;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        char* user = nullptr;
        int32_t unavailable = 0;
        // Reset for each case, so that a zero left by the call before cannot pass for a success.
        st = 1;
        // The return value is not looked at; each case is judged by the status and by whether a
        // user name came back.
        kqauthn_authenticate3("ssl", &info, &creds, &user, &st, &unavailable);
        EXPECT_EQ(st, c.status) << c.email;
        if (c.user != nullptr) {
            EXPECT_STREQ(user, c.user) << c.email;
        } else {
            EXPECT_EQ(user, nullptr) << c.email;
        }
        // The name belongs to the caller and is released with free, which accepts the null of a
        // refused case.
        free(user);
        if (creds != AZN_C_INVALID_HANDLE) {
            azn_creds_delete(&creds);
        }
    }
    // The layer and the registry client are let go before the server stops, and the files they
    // were configured from are removed last.
    kqauthn_shutdown();
    ksreg::reset_registry();
    server.stop();
    fs::remove_all(dir);
}

}  // namespace
