// The secure settings of a stub as the TLS transport reads them: the cluster's "key=value;"
// text and the positional form, and settings that cannot make an environment.
#include <gtest/gtest.h>

#include "webruntime/soap/vrwsoap_tls.h"

namespace {

TEST(VrwsoapTlsTest, SecureSettingsInBothForms) {
    // Entries left out of a settings list are null by aggregate initialisation, which stands for
    // unset. The expected texts of a refused case are not looked at.
    struct Case {
        const char* settings[8];
        bool ok;
        const char* keyFile;
        const char* stash;
        const char* label;
        const char* dn;
        bool fips;
    } cases[] = {
        {{"ssl-keyfile=/k/db.p12;ssl-keyfile-stash=/k/db.sth;ssl-keyfile-label=me;"
          "ssl-valid-server-dn=CN=dsess,O=Org;ssl-fips-enabled=yes;"},
         true,
         "/k/db.p12",
         "/k/db.sth",
         "me",
         "CN=dsess,O=Org",
         true},
        {{"ssl-keyfile = /k/db.p12 ;;ssl-fips-enabled=no"}, true, "/k/db.p12", "", "", "", false},
        {{"/k/db.p12", "/k/db.sth", "", "none", "601961232159974C4C81", "910A6C53CBDA", "true"},
         true,
         "/k/db.p12",
         "/k/db.sth",
         "",
         "",
         true},
        {{nullptr}, true, "", "", "", "", false},
        {{"ssl-keyfile=/k/db.p12;ssl-keyfile-pw=secret;"}, false, "", "", "", "", false},
        {{"ssl-keyfile=/k/db.p12;stray;"}, false, "", "", "", "", false},
    };
    // The cases cover a DN holding '=' itself, blanks around keys with a doubled ';', the ignored
    // positional settings, no settings at all, an unknown key and a piece without '='.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings[0] != nullptr ? c.settings[0] : "(none)");
        VRWSOAPTlsSettings s;
        std::string error;
        // A wrong result ends the whole test here, since the field checks below would mean nothing
        // after it.
        ASSERT_EQ(c.ok, VRWSOAPTlsSettings::fromSecureSettings(c.settings, &s, &error)) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(c.keyFile, s.keyFile);
        EXPECT_EQ(c.stash, s.stashFile);
        EXPECT_EQ(c.label, s.keyLabel);
        EXPECT_EQ(c.dn, s.validServerDN);
        EXPECT_EQ(c.fips, s.fips);
    }
}

// Covers two separate refusals: without a key file get returns before it touches the toolkit,
// while a path that does not exist fails in the toolkit, and the message must then name that path.
TEST(VrwsoapTlsTest, EnvironmentsNeedAReadableKeyDatabase) {
    std::string error;
    VRWSOAPTlsSettings none;
    EXPECT_EQ(nullptr, VRWSOAPTlsEnvironment::get(none, &error));
    EXPECT_NE(std::string::npos, error.find("ssl-keyfile")) << error;
    VRWSOAPTlsSettings missing;
    missing.keyFile = "/nonexistent/keydb.p12";
    missing.stashFile = "/nonexistent/keydb.sth";
    error.clear();
    EXPECT_EQ(nullptr, VRWSOAPTlsEnvironment::get(missing, &error));
    EXPECT_NE(std::string::npos, error.find("/nonexistent/keydb.p12")) << error;
}

// Environments are shared by settings: any difference that changes what is accepted or how
// the key database is used must make another one.
TEST(VrwsoapTlsTest, SettingsThatDifferShareNoEnvironment) {
    VRWSOAPTlsSettings base;
    base.keyFile = "/k/db.p12";
    base.stashFile = "/k/db.sth";
    // dn and list hold the same "CN=a" in different fields, and lists extends list by one entry,
    // so a key that merely joined the texts would make dn and list collide.
    VRWSOAPTlsSettings fips = base, dn = base, list = base, lists = base;
    fips.fips = true;
    dn.validServerDN = "CN=a";
    list.validServerDNs = {"CN=a"};
    lists.validServerDNs = {"CN=a", "CN=b"};
    const VRWSOAPTlsSettings* all[] = {&base, &fips, &dn, &list, &lists};
    // Each pair is compared in both orders; the pointer test skips a settings object against
    // itself.
    for (const auto* a : all) {
        for (const auto* b : all) {
            if (a != b) {
                EXPECT_NE(a->cacheKey(), b->cacheKey());
            }
        }
    }
}

}  // namespace
