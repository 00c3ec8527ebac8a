#include "reverseproxy/config/instance_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "platform/mfc/scripted.h"

namespace fs = std::filesystem;

namespace {

class InstanceValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrwebcfg-values-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* d : {"/rte/etc", "/inst/etc", "/inst/log", "/common"})
            fs::create_directories(root + d);
        // The file ends inside [ksrte], so a line appended to it later becomes an entry of that
        // stanza.
        std::ofstream(root + "/rte/etc/ks.conf") << "[ksrte]\nuser-reg-type = ldap\n";
        v.runtimeDir = root + "/rte";
        v.installDir = root + "/inst";
        v.instance = "web1";
        v.hostName = "h.example";
        v.httpAllowed = true;
        v.httpPort = "8080";
        // The backslashes are deliberate: the first test expects the value back as C:/web/docs.
        v.docRoot = "C:\\web\\docs";
        l = vrwebcfg::Layout{v.installDir, v.instance};
        // Only three stanzas exist at the start, so the values expected under [ssl], [ldap] or
        // [content] need their stanza created by the write. The temporary stream is closed at the
        // end of the statement, which puts the text on disk before the code reads it.
        std::ofstream(l.confFile())
            << "[server]\nhttp = yes\n[logging]\n[vexgard-config]\nstatus = partial\n";
        // A key file set in the caller's environment would let the case that expects a failure
        // without a key succeed.
        unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    }
    void TearDown() override {
        unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
        fs::remove_all(root);
    }
    std::string value(const std::string& file, const char* stanza, const char* key) {
        ZStanzaFileProperties p(file.c_str());
        const char* s = p.getProperty(stanza, key);
        return s == nullptr ? "<none>" : s;
    }
    std::string root;
    vrwebcfg::CfgValues v;
    vrwebcfg::Layout l;
    mfc::ScriptedBackend ui;
};

TEST_F(InstanceValuesTest, WithoutLdapSslOrACommonDirectory) {
    vrwebcfg::WebConfigWindowsIO io(l.logDir() + "/cfg.log", ui);
    // The runtime file has no kelvani_common_dir entry, so the log paths expected below lie under
    // the installation directory.
    ASSERT_TRUE(vrwebcfg::setCfgValues(io, v, ""));
    struct Row {
        const char *stanza, *key;
        std::string value;
    } rows[] = {
        {"server", "server-name", "h.example-web1"},
        {"vexgard-config", "instance-name", "web1"},
        {"server", "network-interface", "<none>"},
        {"server", "unix-pid-file", root + "/inst/log/vexgardd-web1.pid"},
        {"brannock", "config-file", root + "/rte/etc/ks.conf"},
        {"ssl", "ssl-keyfile", root + "/inst/keytab-web1/web1-vexgardd.kdb"},
        {"ssl", "vexgard-cert-keyfile-stash", root + "/inst/www-web1/certs/kssrv.sth"},
        {"aznapi-configuration", "auditlog", root + "/inst/log/aznapi_vexgardd-web1.log"},
        {"ldap", "ssl-enabled", "no"},
        {"ldap", "ssl-keyfile", "<none>"},
        {"ldap", "ssl-keyfile-pwd", "<none>"},
        {"server", "http-port", "8080"},
        {"server", "https", "no"},
        {"server", "https-port", "<none>"},
        {"content", "doc-root", "C:/web/docs"},
        {"server", "server-root", root + "/inst/www-web1"},
        {"logging", "server-log", root + "/inst/log/msg__vexgardd-web1.log"},
        {"logging", "requests-file", root + "/inst/www-web1/log/request.log"},
        {"vexgard-config", "kelvani_common_dir", "<none>"},
    };
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run reports all the
    // rows that differ.
    for (const Row& r : rows)
        EXPECT_EQ(value(l.confFile(), r.stanza, r.key), r.value) << r.stanza << " " << r.key;
    // The fixture creates no ldap.conf, so its mere presence would give a write away.
    EXPECT_FALSE(fs::exists(root + "/rte/etc/ldap.conf")) << "the runtime LDAP file is not touched";
}

// Calls setCfgValues twice with the same answers, first without a key and then with one; the
// second call works on the file that the failed one left behind.
TEST_F(InstanceValuesTest, TheKeyFilePasswordIsStoredObfuscatedOrNotAtAll) {
    v.ldapSsl = true;
    v.keyFile = root + "/ldap.kdb";
    v.keyFilePwd = "Kf-pass-1";
    v.ldapSslPort = "636";
    // Starts with another port than v.ldapSslPort, so reading 636 at the end proves that the entry
    // was replaced.
    std::ofstream(root + "/rte/etc/ldap.conf") << "[ldap]\nssl-port = 389\n";
    {
        vrwebcfg::WebConfigWindowsIO io(l.logDir() + "/cfg.log", ui);
        EXPECT_FALSE(vrwebcfg::setCfgValues(io, v, "")) << "no obfuscation key: the step fails";
    }
    // Searches the raw text and not one entry, so the clear password would be found under whatever
    // key it had been written.
    std::ifstream in(l.confFile());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("Kf-pass-1"), std::string::npos);

    std::ofstream(root + "/key")
        << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (root + "/key").c_str(), 1);
    vrwebcfg::WebConfigWindowsIO io(l.logDir() + "/cfg.log", ui);
    ASSERT_TRUE(vrwebcfg::setCfgValues(io, v, ""));
    std::string stored = value(l.confFile(), "ldap", "ssl-keyfile-pwd"), clear;
    // Checked by a round trip, so the test does not depend on what the stored form looks like.
    ASSERT_TRUE(ks_deobfuscate_value(stored, &clear));
    EXPECT_EQ(clear, "Kf-pass-1");
    EXPECT_EQ(value(l.confFile(), "ldap", "ssl-keyfile-dn"), "") << "no label: the empty text";
    EXPECT_EQ(value(root + "/rte/etc/ldap.conf", "ldap", "ssl-port"), "636");
    EXPECT_EQ(value(l.confFile(), "ldap", "ssl-port"), "<none>");
}

TEST_F(InstanceValuesTest, LogsMoveUnderTheCommonDirectoryAndFollowItWhenItChanges) {
    std::ofstream(root + "/rte/etc/ks.conf", std::ios::app) << "kelvani_common_dir = yes\n";
    const std::string props = root + "/log.properties";
    std::ofstream(props) << "# common directory\nkelvani_common_dir = " << root << "/common/a\n";
    fs::create_directories(root + "/common/a");
    vrwebcfg::WebConfigWindowsIO io(l.logDir() + "/cfg.log", ui);
    ASSERT_TRUE(vrwebcfg::setCfgValues(io, v, props));
    const std::string a = root + "/common/a/NTX/logs";
    EXPECT_EQ(value(l.confFile(), "logging", "server-log"), a + "/msg__vexgardd-web1.log");
    EXPECT_EQ(value(l.confFile(), "logging", "agents-file"), a + "/www-web1/log/agent.log");
    // The properties file is overwritten below, so the second call has to learn the old directory
    // from what this first call left behind; this entry is the plain record of it.
    EXPECT_EQ(value(l.confFile(), "vexgard-config", "kelvani_common_dir"), root + "/common/a");
    EXPECT_TRUE(fs::is_directory(a + "/www-web1/log"));

    std::ofstream(a + "/msg__vexgardd-web1.log") << "old server log\n";
    // This log lies in the per-instance directory, the part that is copied to the new place and
    // then removed from the old one.
    std::ofstream(a + "/www-web1/log/request.log") << "GET /\n";
    fs::create_directories(root + "/common/b");
    // Opening the stream truncates the file, so the old directory is no longer named in it. The
    // colon is the second separator the reader has to accept, after the equals sign above.
    std::ofstream(props) << "kelvani_common_dir: " << root << "/common/b\n";
    ASSERT_TRUE(vrwebcfg::setCfgValues(io, v, props));
    const std::string b = root + "/common/b/NTX/logs";
    EXPECT_EQ(value(l.confFile(), "logging", "requests-file"), b + "/www-web1/log/request.log");
    std::ifstream moved(b + "/www-web1/log/request.log");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(moved)), {}), "GET /\n");
    EXPECT_FALSE(fs::exists(a + "/www-web1")) << "the old per-instance directory is removed";

    struct Case {
        const char* text;  // of the properties file; null: none
        const char* message;
    } cases[] = {{nullptr, "NTXCF0517E"},
                 {"kelvani_common_dir =\n", "NTXCF0516E"},
                 {"other = x\n", "NTXCF0516E"}};
    for (const Case& c : cases) {
        // Removed in each round: the null case needs the file gone, and the loop starts with the
        // one left from the move.
        fs::remove(props);
        if (c.text != nullptr)
            std::ofstream(props) << c.text;
        // getCommonLogDir takes no io object, so its message is looked for on stderr, captured
        // separately for each case.
        testing::internal::CaptureStderr();
        EXPECT_EQ(vrwebcfg::getCommonLogDir(props), std::nullopt);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos)
            << c.message;
    }
}

}  // namespace
