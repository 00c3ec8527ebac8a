// The adapter's configuration file: the upgrade it writes (golden text), a second start that
// writes nothing, the values it derives, and the files it refuses, which it leaves unchanged.
#include "platform/kobr/ad_ldap/ad_ldap_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/ksz/secret.h"

namespace {

// Returns the whole file as text for byte-exact comparison. A file that cannot be opened yields an
// empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own directory under /tmp, with a key file in it and a password sealed under
// that key. GoogleTest builds a new fixture object for each test, so no file or sealed value
// passes from one test to the next.
class AdLdapConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/adldap-config-XXXXXX";
        m_dir = mkdtemp(tmpl);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the key file before anything reads it.
        std::ofstream(m_dir + "/key") << std::string(64, 'c') << "\n";
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (m_dir + "/key").c_str(), 1);
        // A compliance setting inherited from the shell that runs the tests must not influence the
        // results, so it is dropped before the settings are reloaded.
        unsetenv("KS_KSUTIL_COMPLIANCE");
        ks_settings_reload();
        // Sealing comes last because the key file and the variable that names it must exist first.
        // A fatal failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(ks_obfuscate_value("bind-secret", &m_sealed));
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + m_dir;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    }
    // Writes the file (owner-only, as an installation keeps a file with passwords).
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path) << text;
        // chmod sets exactly the given mode, while the mode of a newly created file depends on the
        // umask. The 0644 case among the refused files relies on this.
        chmod(path.c_str(), mode);
        return path;
    }
    std::string m_dir;
    // Sealed form of "bind-secret", so a test that reads it back through the adapter expects that
    // text in bindPwd.
    std::string m_sealed;
};

TEST_F(AdLdapConfigTest, UpgradeWritesGoldenFileOnceAndDerivesTheBindDn) {
    // The input holds just the two bind entries and a domain in the old syntax, so one call has to
    // show both upgrades: the replaced separator and the added keys.
    std::string path = write("a.conf", "[kobr-registry]\nbind-id = kadmin\nbind-pwd = " +
                                           m_sealed + "\nprimary-domain = a.b:h1:h2\n");
    ad_ldap_config c;
    ASSERT_EQ(ad_ldap_read_config(path, "default", "", "", &c), RSPI_SUCCESS);
    // Existing entries keep their order, the separator note stands directly above the changed
    // domain entry, and the added keys follow at the end, each below its own comment. Absent keys
    // such as usessl and multi-domain are not added. The port is 3268 because the input does not
    // turn SSL on.
    const std::string golden =
        "[kobr-registry]\n"
        "bind-id = kadmin\n"
        "bind-pwd = " + m_sealed + "\n"
        "# \n"
        "#** IMPORTANT NOTE: \n"
        "#     Starting KSX version 6.0 the new separator\n"
        "#     \"|\" is used as separator for the syntax of the primary-domain \n"
        "#     entry instead of \":\" because of the IPv6 support. \n"
        "primary-domain = a.b|h1|h2\n"
        "# Dynamic Group support.  Default is \"no\" for not enabled\n"
        "# Change the value to \"yes\" to enable dynamic group support in KSX.\n"
        "# NOTE: Before changing this value to \"yes\". It's necessary to make\n"
        "# sure that KSX Policy server also has the dynamic group support enabled.\n"
        "# On the other hand, it's optional for the blade server to disable this\n"
        "# option while it's enabled in KSX Policy server.  The blade will not\n"
        "# benefit from the dynamic group support. \n"
        "dynamic-groups-enabled = no\n"
        "# Change password using LDAP APIs.  This allows a user change password\n"
        "# request to be done using LDAP APIs directly instead of using the Policy Server\n"
        "# administration option  to set the password.  Using the LDAP change password\n"
        "# API allows the Active Directory server to enforce its password policy.\n"
        "# yes - change password request using LDAP APIs\n"
        "# no - change password request using the Policy Server\n"
        "# default value = no\n"
        "change-pwd-using-ldap-api = no\n"
        "# The following parameter specifies the number of concurrent\n"
        "# connections with each Microsoft Active Directory domain.\n"
        "# The valid range is 2 - 16.  The default is 16.\n"
        "max-connections-per-ad-domain = 16\n"
        "# E-mail/alternate format UPN support for user ID.  This support ensures that\n"
        "# Orvane Kelvani Sentrix works with Microsoft Active Directory registry when\n"
        "# the userPrincipalName attribute of Active Directory user object is required\n"
        "# to have non-default value. E-mail address is an example of non-default value.\n"
        "# Default value is \"no\" for not enabled.    To enable this support, change\n"
        "# the default value to \"yes\".\n"
        "# WARNING: In order to fully enable this support, it must be enabled in all\n"
        "# Orvane Kelvani Sentrix run time configured environment.\n"
        "# If this property is enabled manually using Kelvani ksadmin utility, the property\n"
        "# for ad-gc-server and ad-gc-port also need to be modified accordingly.\n"
        "use-email-as-user-id = no\n"
        "# Active Directory (AD) hostname for the Global Catalog Server.  This value is\n"
        "# in affective when the e-mail format UPN support is enabled. \n"
        "# Of all other things, this server also contains partial user object cache which\n"
        "# hold Global Catalog searchable user attributes for quick search.  It is used\n"
        "# along with the GC port when search is performed via LDAP APIs.\n"
        "# Syntax\n"
        "# ad-gc-server = gc1.example.com\n"
        "# ad-gc-server = gc2.example.com\n"
        "ad-gc-server = \n"
        "# AD Global Catalog port use when e-mail format UPN support is enabled.\n"
        "# This port is used along with the global catalog server hostname to search\n"
        "# for user object in Active Directory to find the actual AD domain of a user.\n"
        "# Defauft value is set to Microsoft defined port for global catalog which is\n"
        "# either 3268 or 3269 for non-SSL/SSL respectively.\n"
        "ad-gc-port = 3268\n"
        "# Indicate whether the KOBR registry to return the Sentrix user\n"
        "# identity as it is stored in the registry or the value entered by the user.\n"
        "# Value:\n"
        "#   yes - return the user identity as it is stored in the registry\n"
        "#   no  - return the entered value\n"
        "# Default value: no \n"
        "kobr-return-registry-id = no\n";
    EXPECT_EQ(slurp(path), golden);
    ASSERT_EQ(c.domains.size(), 1u);
    EXPECT_EQ(c.domains[0].dn, "dc=a,dc=b");
    EXPECT_EQ(c.domains[0].hostList, "h1|h2");
    // The DN joins the bind identity, the management domain "default" and the root DN that came
    // from "a.b".
    EXPECT_EQ(c.bindDN,
              "cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS Domains,dc=a,dc=b");
    EXPECT_EQ(c.bindPwd, "bind-secret");
    EXPECT_EQ(c.pool.maxConnections, 16);

    // A second start finds every key and writes nothing.
    struct stat before {};
    // A store renames a new temporary file over the old one, so it would change the inode even if
    // the text came out the same. Comparing the inode therefore catches a needless write that the
    // text comparison misses.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ad_ldap_config again;
    ASSERT_EQ(ad_ldap_read_config(path, "default", "", "", &again), RSPI_SUCCESS);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(path), golden);

    // A domain without hosts or old separator is not rewritten either (no comments pile up).
    std::string bare = write("bare.conf", golden.substr(0, golden.find("# \n")) +
                                              "primary-domain = a.b\n" +
                                              golden.substr(golden.find("# Dynamic")));
    // The file is the golden text with the separator note cut out and a domain value holding
    // neither "|" nor ":". Every key is present, so the domain entry is the one place where a
    // rewrite could start.
    std::string text = slurp(bare);
    ASSERT_EQ(ad_ldap_read_config(bare, "default", "", "", &again), RSPI_SUCCESS);
    EXPECT_EQ(slurp(bare), text);
}

// Each case adds a few entries to the same valid head and checks what is computed from them rather
// than copied.
TEST_F(AdLdapConfigTest, DerivedValues) {
    const std::string head = "[kobr-registry]\nbind-id = kadmin\nbind-pwd = " + m_sealed + "\n";
    struct Case {
        const char* body;
        // The configured number is brought into the range 2 to 16: 1 gives 2, 40 gives 16. An
        // empty value gives 2, whereas an absent key gives the default 16.
        int max_connections;
        // 0 stands for the e-mail identity being off. Any other value also turns on the check of
        // the stored file at the end of the loop.
        int gc_port;
        // "yes" turns the option on; "<yes>" is accepted without an error but counts as off.
        bool return_registry_id;
        // With one domain, "ou=x,dc=a,dc=b" puts "ou=x" in front of the root DN. With multi-domain
        // on, the same dnforks value leaves the bind DN at the plain root.
        const char* bind_dn_tail;  // after "...cn=Kelvani KS Domains,"
        // With a single domain this is the primary entry itself. In the multi-domain case it is
        // the extra entry, whose DN form "dc=c,dc=a,dc=b" must come out as "c.a.b".
        const char* last_domain_dotted;
    } cases[] = {
        {"primary-domain = a.b|h1\nmax-connections-per-ad-domain = 1\n", 2, 0, false,
         "dc=a,dc=b", "a.b"},
        {"primary-domain = a.b|h1\nmax-connections-per-ad-domain = 40\n", 16, 0, false,
         "dc=a,dc=b", "a.b"},
        {"primary-domain = a.b|h1\nmax-connections-per-ad-domain = \n", 2, 0, false,
         "dc=a,dc=b", "a.b"},
        {"primary-domain = a.b|h1\nkobr-return-registry-id = <yes>\n", 16, 0, false,
         "dc=a,dc=b", "a.b"},
        {"primary-domain = a.b|h1\nkobr-return-registry-id = yes\n", 16, 0, true, "dc=a,dc=b",
         "a.b"},
        {"usessl = yes\nuse-email-as-user-id = yes\nad-gc-server = gc1\nad-gc-port = 389\n"
         "primary-domain = a.b|h1\n",
         16, 3269, false, "dc=a,dc=b", "a.b"},
        {"multi-domain = yes\nprimary-domain = a.b|h1\ndomain = dc=c,dc=a,dc=b|h3\n"
         "dnforks = ou=x,dc=a,dc=b\n",
         16, 0, false, "dc=a,dc=b", "c.a.b"},
        {"primary-domain = a.b|h1\ndnforks = ou=x,dc=a,dc=b\n", 16, 0, false,
         "ou=x,dc=a,dc=b", "a.b"},
    };
    int n = 0;
    for (const auto& k : cases) {
        std::string path = write("d" + std::to_string(++n) + ".conf", head + k.body);
        // A new object for each case keeps a value set by an earlier case from hiding one that was
        // not set.
        ad_ldap_config c;
        ASSERT_EQ(ad_ldap_read_config(path, "default", "", "", &c), RSPI_SUCCESS) << k.body;
        EXPECT_EQ(c.pool.maxConnections, k.max_connections) << k.body;
        EXPECT_EQ(c.gcPort, k.gc_port) << k.body;
        EXPECT_EQ(c.returnRegistryId, k.return_registry_id) << k.body;
        EXPECT_EQ(c.bindDN, std::string("cn=kadmin,cn=users,cn=system,cn=default,cn=Kelvani KS "
                                        "Domains,") + k.bind_dn_tail)
            << k.body;
        EXPECT_EQ(c.domains.back().dottedName, k.last_domain_dotted) << k.body;
        if (k.gc_port != 0) {
            // The case configures port 389 with SSL on. The corrected port must reach the file as
            // well as the returned configuration.
            EXPECT_NE(slurp(path).find("ad-gc-port = 3269\n"), std::string::npos) << slurp(path);
        }
    }
}

TEST_F(AdLdapConfigTest, CallerIdentityAndClearPassword) {
    // The caller's identity wins over the file's; a clear password in the file is read and
    // said to be unsealed.
    std::string path =
        write("c.conf", "[kobr-registry]\nbind-id = fileuser\nbind-pwd = clear-pw\n"
                        "primary-domain = a.b|h1\n");
    ad_ldap_config c;
    ASSERT_EQ(ad_ldap_read_config(path, "dom1", "svc@a.b", "caller-pw", &c), RSPI_SUCCESS);
    EXPECT_EQ(c.bindDN, "cn=svc,cn=users,cn=system,cn=dom1,cn=Kelvani KS Domains,dc=a,dc=b");
    EXPECT_EQ(c.bindPwd, "caller-pw");
    // Capturing starts after the first call, so the text checked below comes from the call that
    // takes the password from the file.
    testing::internal::CaptureStderr();
    ASSERT_EQ(ad_ldap_read_config(path, "default", "", "", &c), RSPI_SUCCESS);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.bindPwd, "clear-pw");
    EXPECT_NE(err.find("bind-pwd"), std::string::npos) << err;
    EXPECT_NE(err.find("unsealed"), std::string::npos) << err;
    // The warning has to name the key but must not reveal the password itself.
    EXPECT_EQ(err.find("clear-pw"), std::string::npos) << err;
}

TEST_F(AdLdapConfigTest, RefusedFilesAreLeftAsTheyWere) {
    std::string broken = m_sealed;
    // Changes one character of the sealed text. Choosing between "A" and "B" by the present
    // character guarantees a real change, whatever the sealed value is.
    broken[12] = broken[12] == 'A' ? 'B' : 'A';
    // The identity and password lines are kept apart so that a case can leave out either one and
    // test that it is required.
    const std::string id = "bind-id = kadmin\n";
    const std::string pwd = "bind-pwd = " + m_sealed + "\n";
    // Apart from the entry under test, a case is kept valid, so its status can be traced to one
    // cause. The 0644 case, for instance, has a body that is accepted with mode 0600.
    struct Case {
        std::string body;
        // 4 covers unreadable, invalid and incomplete files. "dc=x.a.b" gets 36 because its dots
        // make it a dotted name, which may not begin with "dc=". 71 is the LDAP password change
        // without SSL.
        uint32_t status;
        mode_t mode = 0600;
    } cases[] = {
        {id + pwd + "multi-domain = yes\nprimary-domain = a.b|h1\ndomain = A.B|h2\n", 4},
        {id + pwd + "primary-domain = dc=x.a.b|h1\n", 36},
        {id + pwd + "usessl = no\nchange-pwd-using-ldap-api = yes\nprimary-domain = a.b|h1\n",
         71},
        {pwd + "primary-domain = a.b|h1\n", 4},
        {id + "primary-domain = a.b|h1\n", 4},
        {id + "bind-pwd = " + broken + "\nprimary-domain = a.b|h1\n", 4},
        {id + pwd, 4},
        {id + pwd + "enabled = maybe\nprimary-domain = a.b|h1\n", 4},
        {id + pwd + "usessl = perhaps\nprimary-domain = a.b|h1\n", 4},
        {id + pwd + "multi-domain = yes\ndomain = a.b|h1\n", 4},
        {id + pwd + "primary-domain = a.b|h1\ndomain = c.d|h2\n", 4},
        {id + pwd + "primary-domain = a.b|" + std::string(64, 'h') + "\n", 4},
        {id + pwd + "primary-domain = a.b|" + std::string(2100, 'h') + "\n", 4},
        {id + pwd + "primary-domain = a.b|h1\ndnforks = ou=x\n", 4},
        {id + pwd + "use-email-as-user-id = yes\nprimary-domain = a.b|h1\n", 4},
        {id + pwd + "use-email-as-user-id = yes\nad-gc-server = \nprimary-domain = a.b|h1\n", 4},
        // Passwords in a file that others may read.
        {id + pwd + "primary-domain = a.b|h1\n", 4, 0644},
        {id + pwd + "primary-domain = a.b|h1\nnot an entry\n", 4},
    };
    int n = 0;
    for (const auto& k : cases) {
        std::string text = "[kobr-registry]\n" + k.body;
        std::string path = write("r" + std::to_string(++n) + ".conf", text, k.mode);
        ad_ldap_config c;
        // EXPECT rather than ASSERT lets the remaining cases run after one fails.
        EXPECT_EQ(ad_ldap_read_config(path, "default", "", "", &c), k.status) << k.body;
        // Many of these bodies lack keys that an upgrade would add, so unchanged text shows that
        // nothing is stored when a check fails.
        EXPECT_EQ(slurp(path), text) << k.body;
        // Most cases contain a valid sealed password; a refused file must still not leave it in
        // the caller's structure.
        EXPECT_TRUE(c.bindPwd.empty()) << k.body;
    }
    ad_ldap_config c;
    // A named file that does not exist is an error. The default path serves only when the given
    // path is empty.
    EXPECT_EQ(ad_ldap_read_config(m_dir + "/missing.conf", "default", "", "", &c),
              RSPI_INVALID_CONFIG);
}

}  // namespace
