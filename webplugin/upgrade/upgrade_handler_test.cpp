// The template merge, the shared stanza operations and the release handlers one by one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "webplugin/core/file/config_log.h"
#include "webplugin/upgrade/upgrade_handler.h"
#include "webplugin/upgrade/upgrade_test_util.h"

using namespace gtwupg_test;

namespace {

// The protected operations, for the tests.
class Ops : public GTWUpgradeHandler {
  public:
    // The tag selects the base constructor that skips registration; the default one would register
    // every short-lived Ops of a test with the manager.
    Ops() : GTWUpgradeHandler(NoRegistration{}) {}
    // The base declares upgrade pure virtual, so Ops needs a body before it can be instantiated;
    // no test calls it.
    uint32_t upgrade(const GTWString&, const GTWString&, const GTWString&) override { return 0; }
    using GTWUpgradeHandler::convertModuleType;
    using GTWUpgradeHandler::deleteConfigEntry;
    using GTWUpgradeHandler::getConfigMultiValues;
    using GTWUpgradeHandler::getConfigValues;
    using GTWUpgradeHandler::updateModule;
    using GTWUpgradeHandler::updateStanza;
};

// Every entry of the file as "[stanza] key = value" lines, in file order.
std::string entries(const std::string& file) {
    // The status is only collected because the open call takes a pointer for it; a null result
    // alone decides that the file is unreadable.
    uint32_t st = 0;
    gtwStanzaFile* f = gtwStzFileOpen(file.c_str(), GTW_STZ_READ_ONLY, &st);
    if (f == nullptr) {
        // A marker text rather than "", because an empty file also yields "" and an unreadable one
        // would then compare equal to it.
        return "(unreadable)";
    }
    std::string out;
    gtwStzMoveFirstStanza(f);
    // The result of the move to the first stanza is not tested there: this condition covers it, so
    // a file without stanzas gives an empty text. A reader error in the middle ends the loop with
    // the stanzas gathered so far.
    while (f->stzStatus == 0 && f->stzStanza != nullptr) {
        out += "[" + std::string(f->stzStanza) + "]";
        // A stanza without entries skips the inner loop and still gets its line, such as
        // "[dsess-cluster:dsess]", so the tests can see empty stanzas too.
        if (gtwStzMoveFirstEntry(f)) {
            while (f->stzKey != nullptr) {
                // A repeated key is written once per occurrence, which lets the tests count
                // duplicates. A null value and an empty one both come out as "key=".
                out += " " + std::string(f->stzKey) + "=" + (f->stzValue ? f->stzValue : "");
                if (!gtwStzMoveNextEntry(f)) {
                    break;
                }
            }
        }
        out += "\n";
        if (!gtwStzMoveNextStanza(f)) {
            break;
        }
    }
    gtwStzFileClose(f);
    return out;
}

// The first two cases fix the rule for virtual hosts. With k only in [s:v], the template's k = 9
// goes nowhere, since one stanza of the family already holds it. With k in none of [s], [s:v1] and
// [s:v2], all three receive k=9. The remaining cases cover values that must stay, blanks around
// the separator, whole missing stanzas, and lines before the first header.
TEST(UpgradeMerge, AddsWhatNoMatchingStanzaHas) {
    const struct {
        const char* name;
        const char* file;
        const char* templ;
        const char* expected;
    } cases[] = {
        {"key only in [S:V] is not added", "[s]\na = 1\n[s:v]\nk = 2\n", "[s]\nk = 9\n",
         "[s] a=1\n[s:v] k=2\n"},
        {"key in none goes to all three", "[s]\na = 1\n[s:v1]\n[s:v2]\nb = 2\n", "[s]\nk = 9\n",
         "[s] a=1 k=9\n[s:v1] k=9\n[s:v2] b=2 k=9\n"},
        {"existing values stay", "[s]\nk = 1\n", "[s]\nk = 9\nj = 8\n", "[s] k=1 j=8\n"},
        {"an entry written without blanks is the same key", "[proxy-if]\nworkers=8\n",
         "[proxy-if]\nworkers = 16\n", "[proxy-if] workers=8\n"},
        {"missing stanza appended", "[a]\nx = 1\n", "# head\n[a]\n[b]\n# about y\ny = 2\n",
         "[a] x=1\n[b] y=2\n"},
        {"lines in front of the first header belong to no stanza", "[a]\nx = 1\n",
         "# head\nstray = 1\n[a]\ny = 2\n", "[a] x=1 y=2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(c.file);
        writeFile(conf + ".template", c.templ);
        ASSERT_EQ(GTWConfigFileUpgradeHandler().mergeTemplate(GTWString(conf.c_str()),
                                                              GTWString((conf + ".template").c_str())),
                  0u);
        // Comparing the whole listing also catches additions in the wrong stanza and changes in
        // entry order, not just a missing key.
        EXPECT_EQ(entries(conf), c.expected);
        // The backup is compared as raw text because it must be the file before the merge, blanks
        // included: "workers=8" may not become "workers = 8".
        EXPECT_EQ(readFile(conf + ".bck"), c.file);
    }
}

// Both inputs must be read to their end before anything is written. The two cases with a fault
// behind an empty stanza catch a check that takes a stanza without entries for the end of the file
// and so never reaches the bad line.
TEST(UpgradeMerge, FileOrTemplateTheServerCannotReadChangesNothing) {
    const struct {
        const char* name;
        const char* file;
        const char* templ;
    } cases[] = {
        {"template text the code page cannot convert", "[a]\nx = 1\n", "[s]\nk = \xff\xfe\n"},
        {"template header without its bracket", "[a]\nx = 1\n", "[s\nk = 1\n"},
        {"template entry without separator", "[a]\nx = 1\n", "[s]\nno separator\n"},
        {"template fault behind an empty stanza", "[a]\nx = 1\n", "[s]\n[t]\nno separator\n"},
        {"file fault behind an empty stanza", "[a]\n[b]\nno separator\n", "[c]\nk = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(c.file);
        writeFile(conf + ".template", c.templ);
        // Just a nonzero status is required, since the faults differ and the status is the
        // reader's own.
        EXPECT_NE(GTWConfigFileUpgradeHandler().mergeTemplate(
                      GTWString(conf.c_str()), GTWString((conf + ".template").c_str())),
                  0u);
        EXPECT_EQ(readFile(conf), c.file);
        EXPECT_FALSE(exists(conf + ".bck"));
    }
}

TEST(UpgradeMerge, AppendedStanzaKeepsItsCommentsAndModeSurvives) {
    Sandbox box;
    std::string conf = box.conf("[a]\nx = 1\n");
    // A file newly created under the common umask 022 would get 0644, so 0640 shows whether the
    // merge carries the old mode over to the file it writes.
    chmod(conf.c_str(), 0640);
    writeFile(conf + ".template", "# head\n[b]\n# about y\ny = 2\n");
    ASSERT_EQ(GTWConfigFileUpgradeHandler().mergeTemplate(GTWString(conf.c_str()),
                                                          GTWString((conf + ".template").c_str())),
              0u);
    std::string text = readFile(conf);
    // A comment inside a stanza travels with the stanza, directly in front of its entry. "# head"
    // stands before the first header of the template, belongs to no stanza, and must not be
    // copied.
    EXPECT_NE(text.find("# about y\ny = 2"), std::string::npos) << text;
    EXPECT_EQ(text.find("# head"), std::string::npos) << text;
    // Zero-initialised, so if stat fails the mode stays 0 and the comparison with 0640 fails
    // instead of reading garbage.
    struct stat st {};
    stat(conf.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each value names the place it stands in, so a wrong lookup shows in the result. The key k
// appears twice in [s] and in [s:u1] to separate the single-value read from the multi-value one,
// and [ksweb-plugins:v1] offers a decoy in the older form.
const char kHosts[] =
    "[ksweb-plugins]\nvirtual-host = v1\nunprotected-virtual-host = u1\nk = g\n"
    "[v1]\nk = from-v1\n[u1]\nk = from-u1\n[ksweb-plugins:v1]\nk = old-form\n"
    "[s]\nk = sg\nk = sg2\n[s:v1]\nk = s1\n[s:u1]\nk = su\nk = su2\n";

TEST(UpgradeStanzaOps, ReadValuesAtEveryLevel) {
    Sandbox box;
    std::string conf = box.conf(kHosts);
    Ops ops;
    std::string global;
    GTWUpgradeValues hosts;
    ASSERT_EQ(ops.getConfigValues(GTWString(conf.c_str()), "ksweb-plugins", "k", &global, &hosts),
              0u);
    EXPECT_EQ(global, "g");
    // The values come from [v1] and [u1], not from "old-form" in [ksweb-plugins:v1]. Hosts marked
    // unprotected are included and here follow the protected ones.
    EXPECT_EQ(hosts, (GTWUpgradeValues{{"v1", "from-v1"}, {"u1", "from-u1"}}));
    // Emptied before reuse, so the next comparison holds whether the call appends to the vector or
    // replaces it.
    hosts.clear();
    ASSERT_EQ(ops.getConfigValues(GTWString(conf.c_str()), "s", "k", &global, &hosts), 0u);
    // With k = sg and k = sg2 in [s], the single-value read returns the first occurrence; the same
    // holds for su in [s:u1].
    EXPECT_EQ(global, "sg");
    EXPECT_EQ(hosts, (GTWUpgradeValues{{"v1", "s1"}, {"u1", "su"}}));
    std::vector<std::string> all;
    GTWUpgradeMultiValues multi;
    ASSERT_EQ(ops.getConfigMultiValues(GTWString(conf.c_str()), "s", "k", &all, &multi), 0u);
    EXPECT_EQ(all, (std::vector<std::string>{"sg", "sg2"}));
    EXPECT_EQ(multi, (GTWUpgradeMultiValues{{"v1", {"s1"}}, {"u1", {"su", "su2"}}}));
    // Deletion comes last because the reads above need the entries. Since [s] and [s:u1] held k
    // twice, "(none)" afterwards proves that every occurrence went, not just the first.
    ASSERT_EQ(ops.deleteConfigEntry(GTWString(conf.c_str()), "s", "k"), 0u);
    EXPECT_EQ(value(conf, "s", "k"), "(none)");
    EXPECT_EQ(value(conf, "s:u1", "k"), "(none)");
}

// The extra [t:v1] has no [t] beside it, which gives the one layout where the global stanza is
// missing but a host's stanza holds the key.
TEST(UpgradeStanzaOps, UpdateStanzaChangesOnlyWhatExists) {
    Sandbox box;
    std::string conf = box.conf(std::string(kHosts) + "[t:v1]\nk = t1\n");
    Ops ops;
    ASSERT_EQ(ops.updateStanza(GTWString(conf.c_str()), "ksweb-plugins", "k", "new"), 0u);
    EXPECT_EQ(value(conf, "ksweb-plugins", "k"), "new");
    // The per-host stanza of [ksweb-plugins] is [V]; the older [ksweb-plugins:V] form too.
    EXPECT_EQ(value(conf, "v1", "k"), "new");
    // An unprotected host is updated as well, unlike in convertModuleType, which passes such hosts
    // over.
    EXPECT_EQ(value(conf, "u1", "k"), "new");
    EXPECT_EQ(value(conf, "ksweb-plugins:v1", "k"), "new");
    // A new key is added to the global stanza only. Adding it to [v1] too would turn an inherited
    // setting into a host's own one.
    ASSERT_EQ(ops.updateStanza(GTWString(conf.c_str()), "ksweb-plugins", "added", "1"), 0u);
    EXPECT_EQ(value(conf, "ksweb-plugins", "added"), "1");
    EXPECT_EQ(value(conf, "v1", "added"), "(none)");
    // Without [t] nothing is created; [t:v1] holding the key is changed.
    ASSERT_EQ(ops.updateStanza(GTWString(conf.c_str()), "t", "k", "x"), 0u);
    EXPECT_EQ(value(conf, "t", "k"), "(none)");
    EXPECT_EQ(value(conf, "t:v1", "k"), "x");
}

// Two modules whose library names differ only in case, because one operation compares them exactly
// and the other does not. [v1] attaches m twice to show what a conversion does with duplicates.
const char kModules[] =
    "[ksweb-plugins]\nvirtual-host = v1\nunprotected-virtual-host = u1\n"
    "[modules]\nm = lib-a\nn = LIB-A\n"
    "[common-modules]\npost-authzn = m\n[v1]\npost-authzn = m\npost-authzn = m\n"
    "[u1]\npost-authzn = m\n";

// With removal, both post-authzn = m lines of [v1] go and a single pre-authzn = m takes their
// place. Without removal, both stay and one is added. When both roles are the same, removal must
// not delete the attachment that is already in place.
TEST(UpgradeStanzaOps, ConvertModuleType) {
    const struct {
        const char* name;
        const char* library;
        const char* from;
        const char* to;
        bool remove;
        const char* common;  // [common-modules] afterwards
        const char* v1;      // [v1] afterwards
    } cases[] = {
        {"remove", "lib-a", "post-authzn", "pre-authzn", true, "[common-modules] pre-authzn=m",
         "[v1] pre-authzn=m"},
        {"keep", "lib-a", "post-authzn", "pre-authzn", false,
         "[common-modules] post-authzn=m pre-authzn=m", "[v1] post-authzn=m post-authzn=m pre-authzn=m"},
        {"already there", "lib-a", "post-authzn", "post-authzn", true,
         "[common-modules] post-authzn=m", "[v1] post-authzn=m post-authzn=m"},
        {"library must match exactly", "Lib-A", "post-authzn", "pre-authzn", true,
         "[common-modules] post-authzn=m", "[v1] post-authzn=m post-authzn=m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(kModules);
        ASSERT_EQ(Ops().convertModuleType(GTWString(conf.c_str()), GTWString(c.library), c.from,
                                          c.to, c.remove),
                  0u);
        std::string all = entries(conf);
        // The line end is part of the search text. Without it, "[common-modules] post-authzn=m"
        // would also be found at the start of "[common-modules] post-authzn=m pre-authzn=m", and a
        // wrong addition would pass.
        EXPECT_NE(all.find(std::string(c.common) + "\n"), std::string::npos) << all;
        EXPECT_NE(all.find(std::string(c.v1) + "\n"), std::string::npos) << all;
        // A host listed only as unprotected is not treated.
        EXPECT_NE(all.find("[u1] post-authzn=m\n"), std::string::npos) << all;
    }
    // Converting twice adds nothing more.
    Sandbox box;
    // A fresh file, and removal is off below, so the second pass finds the old role still attached
    // and has a reason to convert again.
    std::string conf = box.conf(kModules);
    Ops ops;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(ops.convertModuleType(GTWString(conf.c_str()), GTWString("lib-a"), "post-authzn",
                                        "pre-authzn", false),
                  0u);
    }
    // A second addition would give "post-authzn=m pre-authzn=m pre-authzn=m", which the trailing
    // line end keeps from matching.
    EXPECT_NE(entries(conf).find("[common-modules] post-authzn=m pre-authzn=m\n"),
              std::string::npos);
}

TEST(UpgradeStanzaOps, UpdateModuleIgnoresTheLibrarysCase) {
    Sandbox box;
    // [m] exists and holds the key, while [n] does not exist at all, so one call has to both
    // change an entry and make a stanza.
    std::string conf = box.conf(std::string(kModules) + "[m]\nuse-utf8 = true\n");
    ASSERT_EQ(Ops().updateModule(GTWString(conf.c_str()), "lib-a", "use-utf8", "false"), 0u);
    EXPECT_EQ(value(conf, "m", "use-utf8"), "false");
    EXPECT_EQ(value(conf, "n", "use-utf8"), "false");  // "LIB-A", and its stanza is made
}

// ---- Handlers one by one ----

uint32_t runHandler(int place, const char* release, const std::string& conf) {
    GTWString t((conf + ".template").c_str());
    // The release is handed over directly instead of being recorded in the file, so a test can run
    // a handler twice with the same release and see whether the file's content alone prevents a
    // second change.
    return gtw_upgrade_handler(place)->upgrade(GTWString(release), GTWString(conf.c_str()), t);
}

// These numbers are places in the manager's table. If that order changes they must change with it,
// or a test runs a different handler than its name says.
enum Place {
    kPostURI = 1, kCDSSOToken = 2, kTokenCDAS = 6, kTagValue = 7, kCertSSL = 8,
    kFailover = 10, kErrorPages = 14, kIPV6 = 15, kManagedCookie = 16, kSessionID = 18,
    kDSess = 23, kMapBA = 24, kCDSSOReplacement = 4
};

TEST(UpgradeHandlers, GatesCompareReleasesByNumber) {
    // A handler of "older than 6.0" leaves 6.0 and 10.0 files alone and runs for 5.10.
    const struct {
        const char* release;
        bool runs;
    } cases[] = {{"5.10.0.0", true}, {"6.0.0.0", false}, {"10.0.0.0", false}, {"3.9.0.0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        Sandbox box;
        std::string conf = box.conf("[ksweb-plugins]\nvirtual-host = v\nipv6-support = yes\n");
        // A release that does not apply is a success, so the status is 0 in every case and only
        // the entry tells whether the handler ran: "yes" is rewritten to "false" or left.
        ASSERT_EQ(runHandler(kIPV6, c.release, conf), 0u);
        EXPECT_EQ(value(conf, "ksweb-plugins", "ipv6-support"), c.runs ? "false" : "yes");
    }
}

// A value without arguments gains " & NO_NEW_PIN"; one that already has " & -x" gains only "
// NO_NEW_PIN". An empty value names no library and stays empty.
TEST(UpgradeHandlers, TokenArgumentIsAppendedOnce) {
    const struct {
        const char* before;
        const char* after;
    } cases[] = {{"/lib/token.so", "/lib/token.so & NO_NEW_PIN"},
                 {"/lib/token.so & -x", "/lib/token.so & -x NO_NEW_PIN"},
                 {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Sandbox box;
        std::string conf =
            box.conf(std::string("[authentication-mechanisms]\ntoken-cdas = ") + c.before + "\n");
        ASSERT_EQ(runHandler(kTokenCDAS, "5.0.0.0", conf), 0u);
        // The second run starts from a value that already ends in NO_NEW_PIN and must find it
        // there, otherwise the argument would be doubled.
        ASSERT_EQ(runHandler(kTokenCDAS, "5.0.0.0", conf), 0u);
        EXPECT_EQ(value(conf, "authentication-mechanisms", "token-cdas"), c.after);
    }
}

// The replacement needs the whole value to be the library in the plugin's own bin directory, with
// either suffix. Another directory or an argument behind the name marks a setting of the
// administrator's and is kept.
TEST(UpgradeHandlers, DefaultCertificateLibraryIsReplaced) {
    const std::string bin = pluginRoot() + "/bin/";
    const struct {
        std::string before;
        std::string after;
    } cases[] = {{bin + "ksgtw-ssl-cdas.dll", runtimeRoot() + "/bin/certgate.so"},
                 {bin + "ksgtw-ssl-cdas.so", runtimeRoot() + "/bin/certgate.so"},
                 {"/elsewhere/ksgtw-ssl-cdas.dll", "/elsewhere/ksgtw-ssl-cdas.dll"},
                 {bin + "ksgtw-ssl-cdas.dll & arg", bin + "ksgtw-ssl-cdas.dll & arg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        Sandbox box;
        std::string conf = box.conf("[authentication-mechanisms]\ncert-ssl = " + c.before + "\n");
        ASSERT_EQ(runHandler(kCertSSL, "5.0.0.0", conf), 0u);
        EXPECT_EQ(value(conf, "authentication-mechanisms", "cert-ssl"), c.after);
    }
}

// In [failover] both spellings exist: the value under the old name, 60, wins over the 1 under the
// new one, and a single entry remains. [failover-x] merely begins with the same letters and is not
// a per-host stanza, so it keeps its entry. An empty old value, as in [failover:w], is not moved.
TEST(UpgradeHandlers, FailoverLifetimeIsRenamedInFailoverStanzasOnly) {
    Sandbox box;
    std::string conf = box.conf(
        "[failover]\nfailover-cookie-lifetime = 1\nfailover-cookies-lifetime = 60\n"
        "[failover:v]\nfailover-cookies-lifetime = 30\n"
        "[failover-x]\nfailover-cookies-lifetime = 5\n"
        "[failover:w]\nfailover-cookies-lifetime =\n");
    ASSERT_EQ(runHandler(kFailover, "5.0.0.0", conf), 0u);
    EXPECT_EQ(entries(conf),
              "[failover] failover-cookie-lifetime=60\n"
              "[failover:v] failover-cookie-lifetime=30\n"
              "[failover-x] failover-cookies-lifetime=5\n"
              "[failover:w] failover-cookies-lifetime=\n");
}

// In both renames the old entry's value overrides an existing one: [sessions] turns the global
// "no" into "yes", and "maybe" in [x] replaces "no" without being checked. Host v1 has the prefix
// one_, so its attribute becomes one_user_session_id in a new [sessions:v1]; v2 has no prefix of
// its own and gets no stanza.
TEST(UpgradeHandlers, CookieAndSessionSettings) {
    Sandbox box;
    std::string conf = box.conf(
        "[ksweb-plugins]\nvirtual-host = v1\nvirtual-host = v2\nresend-kswebgtw-cookies = no\n"
        "[v1]\ntag-value-prefix = one_\n"
        "[sessions]\nresend-kswebgtw-cookies = yes\nuse-same-session = yes\n"
        "[x]\nuse-same-cookie = no\nuse-same-session = maybe\n");
    ASSERT_EQ(runHandler(kManagedCookie, "5.1.0.0", conf), 0u);
    // Runs on the file the previous handler left, in the manager's order, place 16 before place
    // 18.
    ASSERT_EQ(runHandler(kSessionID, "5.1.0.0", conf), 0u);
    EXPECT_EQ(entries(conf),
              "[ksweb-plugins] virtual-host=v1 virtual-host=v2 resend-kswebgtw-cookies=yes\n"
              "[v1] tag-value-prefix=one_\n"
              "[sessions] resend-kswebgtw-cookies=yes use-same-cookie=yes "
              "session-id-cred-attribute=user_session_id\n"
              "[x] use-same-cookie=maybe\n"
              "[sessions:v1] session-id-cred-attribute=one_user_session_id\n");
}

// Named pages become entries keyed by status code, and error-page becomes "default", replacing the
// value that was there. In the last case, host u has a page of its own, so [error-pages:u] is made
// and also receives both global codes; host w has none and gets no stanza. [proxy] disappears only
// when nothing else is left in it.
TEST(UpgradeHandlers, ErrorPagesByStatusCode) {
    const struct {
        const char* name;
        const char* file;
        const char* expected;
    } cases[] = {
        {"global pages, [proxy] emptied and removed",
         "[ksweb-plugins]\nvirtual-host = v\n[proxy]\nacct-locked-page = locked.html\n"
         "error-page = e.html\n[error-pages]\ndefault = template.html\n",
         "[ksweb-plugins] virtual-host=v\n[error-pages] default=e.html 0x35F02188=locked.html\n"},
        {"other settings keep [proxy]",
         "[ksweb-plugins]\nvirtual-host = v\n[proxy]\nlogin-success = ok.html\nkeep = 1\n",
         "[ksweb-plugins] virtual-host=v\n[proxy] keep=1\n[error-pages] 0x35F0205D=ok.html\n"},
        {"per host, with the global codes copied down",
         "[ksweb-plugins]\nunprotected-virtual-host = u\nvirtual-host = w\n"
         "[proxy]\nbrand-new-entry = limit.html\nretry-limit-reached-page = retry.html\n"
         "[proxy:u]\nerror-page = u.html\n",
         "[ksweb-plugins] unprotected-virtual-host=u virtual-host=w\n"
         "[error-pages] 0x35F021BE=retry.html 0x38C58130=limit.html\n"
         "[error-pages:u] default=u.html 0x35F021BE=retry.html 0x38C58130=limit.html\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(c.file);
        ASSERT_EQ(runHandler(kErrorPages, "5.1.0.0", conf), 0u);
        EXPECT_EQ(entries(conf), c.expected);
        // A 6.0 file is left alone.
        std::string again = box.conf(c.file);
        ASSERT_EQ(runHandler(kErrorPages, "6.0.0.0", again), 0u);
        // Raw text rather than entries(), so even a rewrite that changed nothing but the layout
        // would fail.
        EXPECT_EQ(readFile(again), c.file);
    }
}

// Global values go to [dsess-cluster] under a cluster named dsess; values found only for a host go
// to a cluster named after that host, here v. Both dsess-url lines survive as two server entries
// in their order, because the order and the repetition are part of the setting.
TEST(UpgradeHandlers, SessionClientSettingsMoveToClusters) {
    const struct {
        const char* name;
        const char* file;
        const char* expected;
    } cases[] = {
        {"global values",
         "[ksweb-plugins]\nvirtual-host = v\n[dsess]\ndsess-url = https://a/\n"
         "dsess-url = https://b/\ndsess-ksv-timeout = 30\n[dsess-cluster]\n",
         "[ksweb-plugins] virtual-host=v\n[dsess] dsess-cluster-name=dsess\n"
         "[dsess-cluster] timeout=30 server=https://a/ server=https://b/\n"
         "[dsess-cluster:dsess]\n"},
        {"host values only",
         "[ksweb-plugins]\nvirtual-host = v\n[dsess:v]\nssl-keyfile = /k.kdb\n",
         "[ksweb-plugins] virtual-host=v\n[dsess:v] dsess-cluster-name=v\n"
         "[dsess-cluster:v] ssl-keyfile=/k.kdb\n"},
        {"no [dsess-cluster] yet: made, nothing lost",
         "[ksweb-plugins]\nvirtual-host = v\n[dsess]\ndsess-url = https://a/\n",
         "[ksweb-plugins] virtual-host=v\n[dsess] dsess-cluster-name=dsess\n"
         "[dsess-cluster:dsess]\n[dsess-cluster] server=https://a/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(c.file);
        ASSERT_EQ(runHandler(kDSess, "6.0.0.0", conf), 0u);
        EXPECT_EQ(entries(conf), c.expected);
        // The release passed is the same, so the gate lets the handler run again; the result must
        // stay equal because the old keys are gone and the cluster name is set.
        ASSERT_EQ(runHandler(kDSess, "6.0.0.0", conf), 0u);  // again: nothing more
        EXPECT_EQ(entries(conf), c.expected);
    }
}

// The prefix is written only if the runtime has tags, and then it replaces old_ with tagvalue_.
// Equal tags on both sides count as already moved. Different ones are refused as a whole:
// mail=other stays and no prefix is added, so the file is not left half migrated.
TEST(UpgradeHandlers, TagValueSettingsFromTheRuntime) {
    const struct {
        const char* name;
        const char* runtime;
        const char* file;
        uint32_t status;
        const char* expected;
    } cases[] = {
        {"runtime without tags: nothing", "[other]\na = 1\n", "[ksweb-plugins]\nx = 1\n", 0,
         "[ksweb-plugins] x=1\n"},
        {"tags move", "[ldap-ext-cred-tags]\nmail = tv_mail\n",
         "[ksweb-plugins]\ntag-value-prefix = old_\n", 0,
         "[ksweb-plugins] tag-value-prefix=tagvalue_\n[ldap-ext-cred-tags] mail=tv_mail\n"},
        {"same tags already there: done", "[ldap-ext-cred-tags]\nmail = tv_mail\n",
         "[ksweb-plugins]\n[ldap-ext-cred-tags]\nmail = tv_mail\n", 0,
         "[ksweb-plugins] tag-value-prefix=tagvalue_\n[ldap-ext-cred-tags] mail=tv_mail\n"},
        {"other tags there: refused", "[ldap-ext-cred-tags]\nmail = tv_mail\n",
         "[ksweb-plugins]\n[ldap-ext-cred-tags]\nmail = other\n", 0x35F0246Bu,
         "[ksweb-plugins]\n[ldap-ext-cred-tags] mail=other\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Written for every case, so no case sees the runtime tags of the one before it.
        writeFile(runtimeRoot() + "/etc/ks.conf", c.runtime);
        std::string conf = box.conf(c.file);
        // EXPECT instead of ASSERT, so that the file is still compared when the status is wrong;
        // in the refused case the unchanged file matters as much as the status.
        EXPECT_EQ(runHandler(kTagValue, "5.0.0.0", conf), c.status);
        EXPECT_EQ(entries(conf), c.expected);
    }
}

// The modules are found by library name in any case: b1 has its "unauth" overwritten, b2 gets a
// stanza it did not have, and the forms module is left out.
TEST(UpgradeHandlers, BasicAuthenticationModulesIgnoreTheHeader) {
    Sandbox box;
    std::string conf = box.conf(
        "[iis]\nmap-ba-users-to-anonymous = yes\n"
        "[modules]\nb1 = KSGTW-BA-MODULE\nb2 = Ksgtw-Ba-Module\nf = ksgtw-forms-module\n"
        "[b1]\nstrip-hdr = unauth\n");
    ASSERT_EQ(runHandler(kMapBA, "3.9.0.0", conf), 0u);
    EXPECT_EQ(value(conf, "b1", "strip-hdr"), "ignore");
    EXPECT_EQ(value(conf, "b2", "strip-hdr"), "ignore");
    EXPECT_EQ(value(conf, "f", "strip-hdr"), "(none)");
    // The setting that triggers the change is read but not removed.
    EXPECT_EQ(value(conf, "iis", "map-ba-users-to-anonymous"), "yes");
    // "maybe" does not count as switched on, so the module gets no entry even though its library
    // matches.
    std::string off = box.conf("[iis]\nmap-ba-users-to-anonymous = maybe\n[modules]\nb = ksgtw-ba-module\n");
    ASSERT_EQ(runHandler(kMapBA, "3.9.0.0", off), 0u);
    EXPECT_EQ(value(off, "b", "strip-hdr"), "(none)");
}

// The cdsso entry is dropped and the two token entries take over. An existing sso-consume keeps
// its own library; only the missing sso-create is filled in with the runtime's. The handler still
// runs for 4.1 and no longer for 4.2.
TEST(UpgradeHandlers, CrossDomainEntryBecomesTheTokenLibraries) {
    Sandbox box;
    std::string conf = box.conf(
        "[authentication-mechanisms]\ncdsso = /old/cdsso.dll\nsso-consume = /mine.so\n");
    ASSERT_EQ(runHandler(kCDSSOReplacement, "4.1.0.0", conf), 0u);
    EXPECT_EQ(entries(conf), "[authentication-mechanisms] sso-consume=/mine.so sso-create=" +
                                 runtimeRoot() + "/bin/ssomint.so\n");
    std::string newer = box.conf("[authentication-mechanisms]\ncdsso = /old/cdsso.dll\n");
    ASSERT_EQ(runHandler(kCDSSOReplacement, "4.2.0.0", newer), 0u);
    EXPECT_EQ(value(newer, "authentication-mechanisms", "cdsso"), "/old/cdsso.dll");
}

// ---- httpd.conf of a QDM server ----

std::string qdmConf(const std::string& dir) {
    // The handler needs both entries: web-server decides whether httpd.conf is treated at all, and
    // install-dir leads to the httpd.conf that the tests place directly in that directory.
    return "[ksweb-plugins]\nweb-server = qdm\n[gtwconfig]\ninstall-dir = " + dir + "\n";
}

TEST(UpgradeHandlers, InterceptedFormsLeaveHttpdConf) {
    Sandbox box;
    std::string httpd = box.dir() + "/httpd.conf";
    // A line of more than 300 characters with the directive's name at its very end. A reader
    // working in shorter pieces would find the name only in a later piece and leave the start of
    // the line behind.
    std::string longLine = "# " + std::string(300, 'x') + " KSWebGTWInterceptedForms\n";
    std::string before = "ServerRoot /srv\n" + longLine + "KSWebGTWInterceptedForms on\nListen 80\n";
    writeFile(httpd, before);
    chmod(httpd.c_str(), 0640);
    std::string conf = box.conf(qdmConf(box.dir()));
    ASSERT_EQ(runHandler(kPostURI, "3.9.0.0", conf), 0u);
    // Every line that contains the name goes, the commented long one included, and its neighbours
    // stay exactly as they were.
    EXPECT_EQ(readFile(httpd), "ServerRoot /srv\nListen 80\n");
    // The copy holds the text before the change, so the old configuration can be put back.
    EXPECT_EQ(readFile(httpd + ".gtw"), before);
    struct stat st {};
    stat(httpd.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Another web server, or a later release: untouched.
    writeFile(httpd, before);
    std::string iis = box.conf("[ksweb-plugins]\nweb-server = iis\n[gtwconfig]\ninstall-dir = " +
                               box.dir() + "\n");
    ASSERT_EQ(runHandler(kPostURI, "3.9.0.0", iis), 0u);
    ASSERT_EQ(runHandler(kPostURI, "4.2.0.0", conf), 0u);
    // One check serves both runs: a change by either of them would still be visible here.
    EXPECT_EQ(readFile(httpd), before);
    // Without a web-server entry the handler fails.
    std::string none = box.conf("[ksweb-plugins]\nvirtual-host = v\n");
    // Unlike a server of another kind, which is skipped with 0, a missing entry leaves the kind
    // unknown and gives GTWUPG_S_MISSING.
    EXPECT_EQ(runHandler(kPostURI, "3.9.0.0", none), 0x35E1E0ECu);
}

TEST(UpgradeHandlers, HttpdConfStaysWhenItsCopyCannotBeMade) {
    Sandbox box;
    std::string httpd = box.dir() + "/httpd.conf";
    std::string before = "ServerRoot /srv\nKSWebGTWInterceptedForms on\n";
    writeFile(httpd, before);
    // A directory, not empty, where the copy belongs: neither a copy nor a rename can replace it.
    run("mkdir -p " + httpd + ".gtw/keep");
    std::string conf = box.conf(qdmConf(box.dir()));
    // The copy has to be made before httpd.conf is touched, and its failure must end the handler;
    // otherwise the only version with the directive would be lost.
    EXPECT_NE(runHandler(kPostURI, "3.9.0.0", conf), 0u);
    EXPECT_EQ(readFile(httpd), before);
}

TEST(UpgradeHandlers, ApacheAcceptsTheUpgradedDebianConfiguration) {
    // Needs a Debian-style Apache installation; elsewhere the test is skipped and not counted as
    // failed.
    if (!exists("/usr/sbin/apache2") || !exists("/etc/apache2/apache2.conf") ||
        !exists("/etc/apache2/envvars")) {
        GTEST_SKIP() << "apache2 is not installed";
    }
    Sandbox box;
    std::string httpd = box.dir() + "/httpd.conf";
    // Works on a sandbox copy of the system's configuration, with the directive added as its last
    // line.
    writeFile(httpd, readFile("/etc/apache2/apache2.conf") + "KSWebGTWInterceptedForms on\n");
    std::string conf = box.conf(qdmConf(box.dir()));
    ASSERT_EQ(runHandler(kPostURI, "3.9.0.0", conf), 0u);
    EXPECT_TRUE(exists(httpd + ".gtw"));
    std::string d = box.dir();
    // The configuration refers to run, lock and log directories, which are made in the sandbox so
    // that the check does not depend on the system's own.
    run("mkdir -p " + d + "/run " + d + "/lock " + d + "/log");
    auto check = [&](const std::string& file) {
        // The envvars file is read first and the three directories are set afterwards, for the
        // apache2 command alone; the other way round the file would reset them to the system's
        // paths. The option -t only checks the configuration and starts no server.
        std::string cmd = ". /etc/apache2/envvars; APACHE_RUN_DIR=" + d + "/run APACHE_LOCK_DIR=" +
                          d + "/lock APACHE_LOG_DIR=" + d + "/log /usr/sbin/apache2 -t -f " + file +
                          " >/dev/null 2>&1";
        // The command is wrapped in single quotes, so neither it nor the sandbox path may contain
        // one. The result is 0 only if apache2 itself ends with 0, as it is the last command.
        return std::system(("sh -c '" + cmd + "'").c_str());
    };
    EXPECT_EQ(check(httpd), 0);
    // Serves as a control: it shows that the check does reject the directive, so the 0 above comes
    // from its removal.
    EXPECT_NE(check(httpd + ".gtw"), 0);  // the directive the server does not know
}

}  // namespace
