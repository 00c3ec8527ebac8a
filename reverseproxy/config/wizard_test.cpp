/*
 * Runs the wizard's checks and pages against a temporary installation tree, with scripted input in
 * place of a user at the screen. A page test loads a script into a mfc::ScriptedBackend and calls
 * showPage() or run(); a check test calls the function directly. Both then compare the result with
 * what the backend recorded, which boxes() narrows to the message boxes, and page tests also look
 * at the values saved through the CfgValues reference. WizardTest builds the tree for one test,
 * and LdapSslTest adds certificates, a key database and a running slapd on top of it. The last two
 * tests read command lines from /proc, so they need Linux.
 */
#include "reverseproxy/config/wizard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/mfc/scripted.h"
#include "platform/trvkit/trv_keymgmt.h"
#include "reverseproxy/config/ports.h"
#include "tests/fixtures/process_util.h"
#include "tests/fixtures/slapd_fixture.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp() replaces the X's in place, so it gets the string's own buffer and t then holds the
// real name. A failure gives an empty string, which SetUp() turns into a failed test.
std::string tempDir(const char* name) {
    std::string t = "/tmp/" + std::string(name) + "-XXXXXX";
    return mkdtemp(t.data()) != nullptr ? t : std::string();
}

// Makes the parent directories first, since an ofstream does not create them. An existing file is
// replaced, and the text is written byte for byte.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What a check showed: the texts of its boxes.
std::vector<std::string> boxes(const mfc::ScriptedBackend& ui) {
    std::vector<std::string> out;
    for (const auto& s : ui.shown()) {
        // The number of buttons is the only mark used here: a display with exactly one button
        // counts as a box. A page with a single button would be counted too. The order of display
        // is kept, so index 0 is the first message.
        if (s.dialog.buttons.size() == 1)  // a message box, not a page
            out.push_back(s.dialog.text);
    }
    return out;
}

// A listener on 127.0.0.1 at a port of the system's choice that accepts nothing itself.
struct Listener {
    // Port 0 in the zeroed address lets the kernel choose. The port field is set only when every
    // step worked, so a test asserts that it is not 0 before using it. The kernel completes
    // connections up to the backlog although accept() is never called, so a client connects and
    // then waits for an answer.
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname() reads this as the size of the buffer and writes back the size used, so it
        // must be set before the call.
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(fd, 4) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    unsigned port = 0;
};

// A listener on 127.0.0.1 at a free port whose next port is free as well.
struct PortPair {
    PortPair() {
        // Gives up after 50 tries and leaves the port at 0, which the caller has to check. The
        // struct keeps a number and no open socket, so nothing reserves either port afterwards.
        for (int tries = 0; tries < 50 && port == 0; ++tries) {
            int p = kstest::free_port();
            // 65535 is the highest port, so it has no next one and is skipped. The next port is
            // probed twice: by connecting here, and by the wizard's own test below, whose answer
            // decides what the page proposes.
            if (p <= 0 || p >= 65535 || kstest::accepts(p + 1))
                continue;
            if (!vrwebcfg::isPortInUse(static_cast<unsigned>(p) + 1, ""))
                port = static_cast<unsigned>(p);
        }
    }
    unsigned port = 0;
};

// googletest makes a new fixture object for each test, so the tree and the values start fresh
// every time and a test may change them freely.
class WizardTest : public ::testing::Test {
  protected:
    // Lays out one instance file for each outcome of the name check: "used" and "half" block their
    // names, "gone" leaves its name free. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        root = tempDir("vrwebcfg-wizard");
        ASSERT_FALSE(root.empty());
        values.installDir = root + "/install";
        values.runtimeDir = root + "/rte";
        const std::string etc = values.installDir + "/etc/";
        writeFile(etc + "vexgardd-used.conf", "[vexgard-config]\nstatus = config\n");
        writeFile(etc + "vexgardd-half.conf", "[vexgard-config]\nstatus = partial\n");
        writeFile(etc + "vexgardd-gone.conf", "[vexgard-config]\nstatus = unconfig\n");
        // Differs from "used" in two ways at once: it lies one directory deeper and its name has a
        // capital letter. The name "deep" is therefore refused only if the check both descends
        // below etc and ignores letter case.
        writeFile(etc + "old/vexgardd-Deep.conf", "[vexgard-config]\nstatus = config\n");
        // The one document root that exists; the other accepted roots in PageChecks are merely
        // under www-web1.
        fs::create_directories(values.installDir + "/html");
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root;
    vrwebcfg::CfgValues values;
};

// Every check of the pages, each against the message it must show (empty: it passes).
TEST_F(WizardTest, PageChecks) {
    const std::string install = values.installDir;
    Listener taken;
    ASSERT_NE(taken.port, 0u);
    const std::string takenPort = std::to_string(taken.port);
    // The search starts just past the taken port, so the result cannot be the listener's own port.
    const std::string freePort = std::to_string(vrwebcfg::firstFreePort(taken.port + 1, ""));

    enum Kind { Name, DocRoot, Port, Address };
    // The table relies on two fixed settings in the loop below: the document root is checked for
    // instance "web1", so www-web1/docs passes without existing while www-other/docs fails, and
    // the port is checked with an empty address. The ports 0 and 70000 consist of digits, so they
    // get past the NTXWM1321E check and are refused with NTXCF0466E, the same message as a taken
    // port.
    struct Case {
        Kind kind;
        std::string input;
        std::string message;  // the identifier the box starts with; empty: passes
    } cases[] = {
        {Name, "web1", ""},
        {Name, "a-b.c_D9", ""},
        {Name, std::string(40, 'x'), ""},
        {Name, "gone", ""},  // removed: the name is free again
        {Name, "web 1", "NTXCF0459E"},
        {Name, "web/1", "NTXCF0459E"},
        {Name, "wéb", "NTXCF0459E"},
        {Name, "used", "NTXCF0457E"},
        {Name, "USED", "NTXCF0457E"},  // the file's name in another letter case
        {Name, "half", "NTXCF0457E"},  // a configuration that failed part way
        {Name, "deep", "NTXCF0457E"},  // in a directory below etc
        {DocRoot, "", "NTXCF0475E"},
        {DocRoot, "   ", "NTXCF0475E"},
        {DocRoot, install + "/html", ""},
        {DocRoot, install + "/www-web1/docs", ""},  // made by the run
        {DocRoot, install + "/www-web1", ""},
        {DocRoot, install + "/www-other/docs", "NTXCF0475E"},
        {DocRoot, root + "/nowhere", "NTXCF0475E"},
        {Port, "", "NTXCF0467E"},
        {Port, " ", "NTXCF0467E"},
        {Port, "80a", "NTXWM1321E"},
        {Port, "-1", "NTXWM1321E"},
        {Port, takenPort, "NTXCF0466E"},
        {Port, "70000", "NTXCF0466E"},
        {Port, "0", "NTXCF0466E"},
        {Port, freePort, ""},
        {Address, "127.0.0.1", ""},
        {Address, "192.0.2.1", "NTXCF0460E"},
        {Address, "not an address", "NTXCF0460E"},
    };
    for (const Case& c : cases) {
        // A new backend for every case, so the boxes counted below come from this case alone.
        mfc::ScriptedBackend ui;
        bool passed = false;
        switch (c.kind) {
            case Name:
                passed = vrwebcfg::validateInstanceName(ui, install, c.input);
                break;
            case DocRoot:
                passed = vrwebcfg::validateDocRoot(ui, install, "web1", c.input);
                break;
            case Port:
                passed = vrwebcfg::validatePort(ui, c.input, "");
                break;
            case Address:
                passed = vrwebcfg::validateIPAddress(ui, c.input);
                break;
        }
        std::vector<std::string> shown = boxes(ui);
        EXPECT_EQ(passed, c.message.empty()) << c.input;
        if (c.message.empty()) {
            // The message after << is evaluated only when the expectation fails, and then the
            // vector has an element, so front() is never called on an empty one.
            EXPECT_TRUE(shown.empty()) << c.input << ": " << shown.front();
        } else {
            // ASSERT rather than EXPECT, because the next line reads shown[0]. Exactly one box is
            // required: a check that reports the same fault twice fails here.
            ASSERT_EQ(shown.size(), 1u) << c.input;
            // rfind() with position 0 can match only at the start, so this tests that the text
            // begins with the identifier.
            EXPECT_EQ(shown[0].rfind(c.message, 0), 0u) << c.input << ": " << shown[0];
        }
    }
}

// The instance page: a blank name, then an address that is not this host's, then one that is.
TEST_F(WizardTest, TheInstancePageStaysOpenUntilItsValuesPass) {
    mfc::ScriptedBackend ui;
    ASSERT_EQ(ui.load("expect Instance Identification\nset 1025   \npress ok\npress ok\n"
                      "set 1025 web1\ntick 1064\nset 1070  \npress ok\npress ok\n"
                      "tick 1064\nset 1070 192.0.2.1\npress ok\npress ok\n"
                      "tick 1064\nset 1070 127.0.0.1\npress ok\n"),
              "");
    // Empty paths will do, as the instance page runs no LDAP search. The wizard keeps references
    // to ui and values, so both must outlive it.
    vrwebcfg::Wizard wizard(ui, values, {});
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kInstance), vrwebcfg::kPageOk);
    std::vector<std::string> shown = boxes(ui);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].rfind("NTXCF0467E", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1].rfind("NTXCF0467E", 0), 0u) << shown[1];
    EXPECT_EQ(shown[2].rfind("NTXCF0460E", 0), 0u) << shown[2];
    EXPECT_EQ(values.instance, "web1");
    EXPECT_TRUE(values.useLogicalInterface);
    EXPECT_EQ(values.ipAddress, "127.0.0.1");
    // Instances are configured here: "default" is not proposed.
    EXPECT_EQ(ui.shown()[0].dialog.control("1025")->value, "");
    EXPECT_TRUE(ui.problems().empty()) << ui.problems().front();
}

// With a server on a port, the server page proposes the next one; Back from the next page
// brings the page back with its defaults over what was typed.
TEST_F(WizardTest, TheServerPageProposesTheNextFreePort) {
    const char* nginx = "/usr/sbin/nginx";
    if (access(nginx, X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed";
    // nginx takes the first port of the pair, and the second is the one the page has to propose.
    PortPair pair;
    ASSERT_NE(pair.port, 0u);
    const std::string dir = root + "/nginx";
    fs::create_directories(dir + "/logs");
    // With "daemon off" and "master_process off" nginx stays in the one process that was spawned,
    // so the pid kept here is the server itself and stopping it frees the port. The log, pid and
    // body paths all point into the test's directory, so no system path has to be writable.
    writeFile(dir + "/nginx.conf",
              "daemon off;\nmaster_process off;\nerror_log " + dir + "/logs/error.log;\npid " +
                  dir + "/nginx.pid;\nevents {}\nhttp {\naccess_log off;\nclient_body_temp_path " +
                  dir + ";\nserver { listen 127.0.0.1:" + std::to_string(pair.port) +
                  "; return 204; }\n}\n");
    pid_t pid = kstest::spawn({nginx, "-p", dir, "-c", dir + "/nginx.conf"}, dir + "/out.log");
    // The page proposes its port by looking at what is in use, so the server must be listening
    // before the wizard shows anything.
    ASSERT_TRUE(kstest::wait_listening(&pid, static_cast<int>(pair.port)))
        << kstest::slurp(dir + "/out.log") << kstest::slurp(dir + "/logs/error.log");

    mfc::ScriptedBackend ui;
    // The taken port is typed first and refused with a box, then the next one passes. On the
    // second visit the script only cancels, so that display shows the page's own proposals.
    ASSERT_EQ(ui.load("expect Vexgard Server Information\nset 1013 typed.example\n"
                      "set 1015 " + std::to_string(pair.port) + "\npress ok\npress ok\n"
                      "set 1015 " + std::to_string(pair.port + 1) + "\npress ok\n"
                      "expect Administrator Identification\npress back\n"
                      "expect Vexgard Server Information\npress cancel\n"),
              "");
    values.registryType = "file";
    vrwebcfg::Wizard wizard(ui, values, {});
    // The search for a proposal starts at the port nginx holds. With nginx on 41000 the page has
    // to propose 41001.
    wizard.setPortBases(pair.port, 80, 443);
    // Page 2, then page 3 and Back to page 2, then Cancel.
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kServer), vrwebcfg::kPageOk);
    EXPECT_EQ(values.listenPort, std::to_string(pair.port + 1));
    EXPECT_EQ(values.hostName, "typed.example");
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kAdmin), vrwebcfg::kPageBack);
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kServer), vrwebcfg::kPageCancel);
    // Stopped before the ASSERT below, which would leave the test at once if it failed.
    kstest::stop_process(&pid);

    const auto& shown = ui.shown();
    ASSERT_GE(shown.size(), 5u);
    const mfc::Dialog& first = shown[0].dialog;
    EXPECT_EQ(first.control("1015")->value, std::to_string(pair.port + 1));
    const std::string host = first.control("1013")->value;
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << host;
    EXPECT_EQ(boxes(ui).size(), 1u);
    EXPECT_EQ(boxes(ui)[0], "NTXCF0466E   Port '" + std::to_string(pair.port) +
                                "' is already in use.");
    // Shown again after Back: the defaults, not what was typed.
    const mfc::Dialog& again = shown.back().dialog;
    // The typed name was saved in the values on the first visit, yet the field shows the proposal
    // again: the page does not take its proposal from the saved name.
    EXPECT_EQ(again.control("1013")->value, host);
    EXPECT_EQ(again.control("1015")->value, std::to_string(pair.port + 1));
    EXPECT_TRUE(ui.problems().empty()) << ui.problems().front();
}

// The pages in their order for each registry type, and Back through the history.
TEST_F(WizardTest, PageOrderFollowsTheRegistryType) {
    // The port has to be free, or the server page would show a box and stay open, and the script's
    // later presses would go to the wrong dialogs.
    const std::string port = std::to_string(vrwebcfg::firstFreePort(20000, ""));
    struct Case {
        std::string type;
        std::string script;
        std::vector<std::string> titles;
        // Both scripts end without finishing, in the two ways run() returns false: the first
        // cancels on the first page, the second goes back from it.
        bool finished;
    } cases[] = {
        {"file",
         "set 1025 web1\npress ok\nset 1015 " + port +
             "\npress ok\npress back\npress back\npress cancel\n",
         {"Instance Identification", "Vexgard Server Information", "Administrator Identification",
          "Vexgard Server Information", "Instance Identification"},
         false},
        {"ldap",
         "set 1025 web1\npress ok\nset 1015 " + port +
             "\npress ok\npress back\npress back\npress back\n",
         {"Instance Identification", "Vexgard Server Information", "Administrator Identification",
          "Vexgard Server Information", "Instance Identification"},
         false},
    };
    for (const Case& c : cases) {
        // A copy for each case, so that what the first run saves does not reach the second.
        vrwebcfg::CfgValues v = values;
        v.registryType = c.type;
        mfc::ScriptedBackend ui;
        ASSERT_EQ(ui.load(c.script), "");
        vrwebcfg::Wizard wizard(ui, v, {});
        EXPECT_EQ(wizard.run(), c.finished) << c.type;
        std::vector<std::string> titles;
        // Boxes are not filtered out, so an unexpected message would also make the list of titles
        // differ.
        for (const auto& s : ui.shown())
            titles.push_back(s.dialog.title);
        EXPECT_EQ(titles, c.titles) << c.type;
        // The domain page follows the server page for an LDAP registry only.
        const mfc::Dialog& admin = ui.shown()[2].dialog;
        EXPECT_EQ(admin.control("1020") != nullptr, c.type == "ldap") << c.type;
        EXPECT_TRUE(ui.problems().empty()) << c.type;
    }
}

// A key database that trvkit makes, its certificate found by label only with its password.
TEST_F(WizardTest, TheCertificateLabelIsLookedUpInTheKeyDatabase) {
    const std::string kdb = root + "/client.kdb";
    trvkm_keydb db = nullptr;
    ASSERT_EQ(TRVKM_CreateNewKeyDbFIPS(kdb.c_str(), "kdb-pw", 0, &db), TRVKM_OK);
    ASSERT_EQ(TRVKM_CreateSelfSignedCert(db, "ldap-client", 1, 2, 2048, "CN=client", 2, 0, 1),
              TRVKM_OK);
    // The handle is closed before the checks run. They get only the path and password and open the
    // database themselves.
    TRVKM_CloseKeyDb(&db);
    // A wrong password is reported by the name of the call that failed, not with NTXCF0479E, so
    // the two failures can be told apart.
    struct Case {
        const char* password;
        const char* label;
        std::string box;  // empty: passes
    } cases[] = {
        {"kdb-pw", "ldap-client", ""},
        {"kdb-pw", "other", "NTXCF0479E   The specified certificate label 'other' is invalid."},
        {"wrong", "ldap-client", "TRVKM_OpenKeyDb()"},
    };
    for (const Case& c : cases) {
        mfc::ScriptedBackend ui;
        EXPECT_EQ(vrwebcfg::validateCertLabel(ui, kdb, c.password, c.label), c.box.empty());
        std::vector<std::string> shown = boxes(ui);
        if (c.box.empty()) {
            EXPECT_TRUE(shown.empty()) << c.label;
        } else {
            ASSERT_EQ(shown.size(), 1u) << c.label;
            EXPECT_EQ(shown[0], c.box);
        }
    }
    // One backend serves four calls: the empty path fails silently and the key database passes, so
    // the two boxes counted at the end come from the directory and the path that does not exist.
    mfc::ScriptedBackend ui;
    EXPECT_FALSE(vrwebcfg::validateKeyFile(ui, ""));
    EXPECT_TRUE(boxes(ui).empty());
    EXPECT_TRUE(vrwebcfg::validateKeyFile(ui, kdb));
    EXPECT_FALSE(vrwebcfg::validateKeyFile(ui, root));
    EXPECT_FALSE(vrwebcfg::validateKeyFile(ui, root + "/none.kdb"));
    ASSERT_EQ(boxes(ui).size(), 2u);
    EXPECT_EQ(boxes(ui)[0].rfind("NTXCF0461E", 0), 0u);
}

// The administrator pages' login against the registry and policy file of an installation: an
// administrator passes, a user without the right to manage the configuration, a wrong password
// and another domain do not.
TEST_F(WizardTest, OnlyAnAdministratorWhoMayManageTheConfigurationPasses) {
    const std::string etc = values.installDir + "/etc/";
    // Both users can log in, but only the first is in kq-admin. The second therefore fails on its
    // rights and not on its password.
    writeFile(etc + "ks-registry.conf",
              "[user:zer_orozid]\npassword = " + ksreg::hash_password("adm-Pw1", 1000) +
                  "\ngroup = kq-admin\n[user:plain]\npassword = " +
                  ksreg::hash_password("usr-Pw1", 1000) + "\n[group:kq-admin]\n");
    // The policy attaches access lists to "/" and "/Management" only and has no entry for
    // "/Management/Config". The list on "/Management" gives kq-admin more rights than any other
    // user, which is what separates the first two cases.
    writeFile(etc + "ks-policy.conf",
              "[action-groups]\nprimary = TrmxldcsbvagWBRNMp\n[acl:default-root]\nany-other = T\n"
              "[acl:default-management]\ngroup:kq-admin = Tmdbsv\nany-other = T\n"
              "[object:/]\nacl = default-root\n[object:/Management]\nacl = default-management\n");
    const char* before = std::getenv("KS_INSTALL_ROOT");
    // Copied into a string, because the pointer from getenv() may become invalid once setenv()
    // changes the variable.
    const std::string saved = before != nullptr ? before : "";
    // The variable comes first, since the reload and the reset after it must find the new
    // installation root.
    setenv("KS_INSTALL_ROOT", values.installDir.c_str(), 1);
    ks_settings_reload();
    ksreg::reset_registry();
    // An unknown domain gives the same text as a wrong password, so the message does not reveal
    // which of the two was at fault.
    struct Case {
        const char *domain, *id, *password;
        std::string box;  // the box's start; empty: passes
    } cases[] = {
        {"Default", "zer_orozid", "adm-Pw1", ""},
        {"Default", "plain", "usr-Pw1",
         "NTXCF0496E   The user 'plain' does not have permission to unconfigure the server."},
        {"Default", "zer_orozid", "wrong", "The user name or password is not valid"},
        {"Other", "zer_orozid", "adm-Pw1", "The user name or password is not valid"},
    };
    for (const Case& c : cases) {
        mfc::ScriptedBackend ui;
        EXPECT_EQ(vrwebcfg::validateAdmin(ui, c.domain, c.id, c.password), c.box.empty())
            << c.id << " " << c.domain;
        std::vector<std::string> shown = boxes(ui);
        if (c.box.empty()) {
            EXPECT_TRUE(shown.empty()) << shown.front();
        } else {
            ASSERT_EQ(shown.size(), 1u) << c.id;
            EXPECT_EQ(shown[0], c.box);
        }
    }
    // The environment and the settings belong to the whole process, so they are put back in the
    // same order as they were changed. Otherwise later tests would look for an installation that
    // TearDown() has deleted.
    if (saved.empty()) {
        unsetenv("KS_INSTALL_ROOT");
    } else {
        setenv("KS_INSTALL_ROOT", saved.c_str(), 1);
    }
    ks_settings_reload();
    ksreg::reset_registry();
}

// The HTTP page: ports proposed past taken ones on the instance's address, the document root
// under the instance's tree, a blank root refused, the values saved with "/" separators.
TEST_F(WizardTest, TheHttpPageProposesFreePortsAndTheInstancesDocumentRoot) {
    Listener http, https;
    ASSERT_NE(http.port, 0u);
    ASSERT_NE(https.port, 0u);
    // The HTTP page builds its proposals from what the earlier pages saved. This test skips those
    // pages, so it sets the instance and the address itself.
    values.instance = "web1";
    values.useLogicalInterface = true;
    values.ipAddress = "127.0.0.1";
    mfc::ScriptedBackend ui;
    // The blank root is refused once. The second attempt types the path with backslashes, which
    // have to come back as "/" in the saved value, and switches off control 1048.
    ASSERT_EQ(ui.load("expect HTTP/HTTPS/Document Root Properties\nset 1055  \npress ok\npress ok\n"
                      "untick 1048\nset 1055 " + values.installDir + "\\www-web1\\docs\npress ok\n"),
              "");
    vrwebcfg::Wizard wizard(ui, values, {});
    // Both searches start on a port that a listener holds, so each proposal has to be greater than
    // its base.
    wizard.setPortBases(7234, http.port, https.port);
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kHttp), vrwebcfg::kPageOk);
    // The first display, recorded before the script changed any field, so it holds the page's
    // proposals.
    const mfc::Dialog& shown = ui.shown()[0].dialog;
    const unsigned httpProposed = std::stoul(shown.control("1050")->value);
    const unsigned httpsProposed = std::stoul(shown.control("1051")->value);
    EXPECT_GT(httpProposed, http.port);
    EXPECT_GT(httpsProposed, https.port);
    EXPECT_FALSE(vrwebcfg::isPortInUse(httpProposed, "127.0.0.1"));
    EXPECT_EQ(shown.control("1055")->value, values.installDir + "/www-web1/docs");
    EXPECT_EQ(shown.control("1047")->value, "1");
    EXPECT_EQ(shown.control("1048")->value, "1");
    ASSERT_EQ(boxes(ui).size(), 1u);
    EXPECT_EQ(boxes(ui)[0].rfind("NTXCF0475E", 0), 0u) << boxes(ui)[0];
    EXPECT_TRUE(values.httpAllowed);
    EXPECT_EQ(values.httpPort, std::to_string(httpProposed));
    EXPECT_FALSE(values.httpsAllowed);
    EXPECT_EQ(values.docRoot, values.installDir + "/www-web1/docs");
    EXPECT_TRUE(ui.problems().empty()) << ui.problems().front();
}

// The command lines of running processes that mention the text.
std::vector<std::string> commandLines(const std::string& text) {
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        // Process directories in /proc are named by their number; the first character is enough to
        // tell them from the other entries.
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process may end while it is read: what was read serves.
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        std::string line;
        char buf[4096];
        ssize_t n;
        // A command line may be longer than the buffer, so it is read piece by piece until the
        // end.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            line.append(buf, static_cast<std::size_t>(n));
        close(fd);
        // The kernel ends each argument with a zero byte. As spaces they make the line searchable,
        // and the last argument is followed by one too: "a\0b\0" becomes "a b ". The callers count
        // on that trailing space to match whole arguments.
        for (char& c : line)
            c = c == '\0' ? ' ' : c;
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    }
    closedir(d);
    return out;
}

// The SSL page's search against slapd over ldaps, with the signer's certificate in a key
// database under a password.
class LdapSslTest : public WizardTest {
  protected:
    void SetUp() override {
        // The base part comes first, because the commands and paths below need its root directory
        // and values.
        WizardTest::SetUp();
        const std::string make =
            "cd " + root + " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test-ca "
            "-days 2 -keyout ca.key -out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 "
            "-nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out "
            "server.pem 2>/dev/null && printf 'Right-Key-Pw9' > kdb.pw && openssl pkcs12 "
            "-export -nokeys -in ca.pem -passout file:kdb.pw -out ldap.kdb && "
            "head -c 600 /dev/urandom > garbage.kdb";
        ASSERT_EQ(std::system(make.c_str()), 0);
        // The certificate and key are set before the server starts, so that it offers ldaps from
        // the beginning.
        slapd.use_tls(root + "/server.pem", root + "/server.key");
        std::string why;
        ASSERT_TRUE(slapd.start(&why)) << why;
        port = slapd.ldaps_uri().substr(slapd.ldaps_uri().rfind(':') + 1);
        writeFile(values.runtimeDir + "/etc/ldap.conf", "[ldap]\nhost = 127.0.0.1\n");
        paths.ldapConf = values.runtimeDir + "/etc/ldap.conf";
        paths.ldapSearch = VRLDAPSEARCH;
    }
    kstest::Slapd slapd;
    std::string port;
    vrwebcfg::WizardPaths paths;
};

TEST_F(LdapSslTest, TheSearchTellsAWrongPasswordABadKeyFileAndAServerOutOfReach) {
    const std::string kdb = root + "/ldap.kdb";
    struct Case {
        std::string keyFile;
        std::string password;
        std::string box;  // empty: passes
    } cases[] = {
        {kdb, "Right-Key-Pw9", ""},
        {kdb, "wrong-password", "NTXCF0462E   The key file password is incorrect."},
        {root + "/garbage.kdb", "Right-Key-Pw9",
         "NTXCF0464E   The key file for SSL communcation with the LDAP server is invalid."},
    };
    // The server is the same for all cases. The garbage file comes with the right password, so it
    // has to be told as an invalid key file and not as a wrong password.
    for (const Case& c : cases) {
        mfc::ScriptedBackend ui;
        EXPECT_EQ(vrwebcfg::validateLdapSsl(ui, paths, c.keyFile, c.password, port),
                  c.box.empty())
            << c.password;
        std::vector<std::string> shown = boxes(ui);
        if (c.box.empty()) {
            EXPECT_TRUE(shown.empty()) << shown.front();
        } else {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], c.box);
        }
    }

    // The server stopped: no SSL contact.
    slapd.stop();
    mfc::ScriptedBackend ui;
    EXPECT_FALSE(vrwebcfg::validateLdapSsl(ui, paths, kdb, "Right-Key-Pw9", port));
    ASSERT_EQ(boxes(ui).size(), 1u);
    EXPECT_EQ(boxes(ui)[0], "NTXCF0463E   The LDAP server could not be contacted through SSL on "
                            "port " + port + ".");

    // A search program that cannot be started fails the check.
    mfc::ScriptedBackend missing;
    // Only the program's path changes. The server is still stopped, so NTXCF0453E instead of
    // NTXCF0463E shows that a failed start is told apart from a failed contact.
    vrwebcfg::WizardPaths none = paths;
    none.ldapSearch = root + "/bin/vrldapsearch";
    EXPECT_FALSE(vrwebcfg::validateLdapSsl(missing, none, kdb, "Right-Key-Pw9", port));
    ASSERT_EQ(boxes(missing).size(), 1u);
    EXPECT_EQ(boxes(missing)[0].rfind("NTXCF0453E", 0), 0u) << boxes(missing)[0];
}

// The SSL page checks its fields, then the key file, the search and the label, in that order;
// with the box off it passes at once.
TEST_F(LdapSslTest, TheSslPageChecksItsFieldsThenTheSearchThenTheLabel) {
    const std::string kdb = root + "/ldap.kdb";
    mfc::ScriptedBackend ui;
    // Each round gets one step further than the last: "63a" stops at the port field, the wrong
    // password at the search, and the label "client" only after the search has passed. The last
    // round leaves the label blank, and the page accepts that.
    ASSERT_EQ(ui.load("expect SSL Communication with LDAP Server\nset 1036 " + kdb +
                          "\nset 1042 63a\nset 1038 Right-Key-Pw9\npress ok\npress ok\n"
                          "set 1042 " + port + "\nset 1038 wrong\npress ok\npress ok\n"
                          "set 1038 Right-Key-Pw9\nset 1040 client\npress ok\npress ok\n"
                          "set 1038 Right-Key-Pw9\nset 1040 \npress ok\n"),
              "");
    vrwebcfg::Wizard wizard(ui, values, paths);
    EXPECT_EQ(wizard.showPage(vrwebcfg::Wizard::kSsl), vrwebcfg::kPageOk);
    std::vector<std::string> shown = boxes(ui);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "NTXWM1321E   Invalid port 63a");
    EXPECT_EQ(shown[1], "NTXCF0462E   The key file password is incorrect.");
    EXPECT_EQ(shown[2], "NTXCF0479E   The specified certificate label 'client' is invalid.");
    EXPECT_EQ(ui.shown()[0].dialog.control("1042")->value, "636");
    EXPECT_TRUE(values.ldapSsl);
    EXPECT_EQ(values.keyFile, kdb);
    EXPECT_EQ(values.ldapSslPort, port);
    EXPECT_EQ(values.certLabel, "");

    mfc::ScriptedBackend off;
    ASSERT_EQ(off.load("untick 1033\npress ok\n"), "");
    // The copy starts with ldapSsl true from the page above, so finding it false afterwards proves
    // that the unticked box was saved.
    vrwebcfg::CfgValues v = values;
    vrwebcfg::Wizard again(off, v, paths);
    EXPECT_EQ(again.showPage(vrwebcfg::Wizard::kSsl), vrwebcfg::kPageOk);
    EXPECT_FALSE(v.ldapSsl);
    EXPECT_TRUE(boxes(off).empty());
}

// While the search waits on a server that never answers the handshake, neither the search
// program's nor ldapsearch's command line holds the password.
TEST_F(LdapSslTest, ThePasswordNeverStandsInACommandLine) {
    Listener silent;  // connections wait in its queue, never answered
    ASSERT_NE(silent.port, 0u);
    const std::string silentPort = std::to_string(silent.port);

    // The flag is the only thing both threads touch while the watcher runs. The set belongs to the
    // watcher until join() and is read here only afterwards, so it needs no lock.
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    // The server never answers, so the search lasts until this limit. Three seconds give the
    // watcher time to see both programs without the default wait of 30.
    paths.searchSeconds = 3;
    std::thread watcher([&] {
        while (!done) {
            // "ldapsearch" is also part of "vrldapsearch", so one pass finds both programs. The
            // set drops the repeats that a look every 2 ms brings.
            for (const std::string& line : commandLines("ldapsearch"))
                seen.insert(line);
            usleep(2000);
        }
    });
    mfc::ScriptedBackend ui;
    EXPECT_FALSE(vrwebcfg::validateLdapSsl(ui, paths, root + "/ldap.kdb", "Right-Key-Pw9",
                                           silentPort));
    done = true;
    watcher.join();
    ASSERT_EQ(boxes(ui).size(), 1u);
    EXPECT_EQ(boxes(ui)[0].rfind("NTXCF0463E", 0), 0u) << boxes(ui)[0];
    bool sawSearch = false, sawLdap = false;
    for (const std::string& line : seen) {
        EXPECT_EQ(line.find("Right-Key-Pw9"), std::string::npos) << line;
        // The search program may stand behind a directory path, so its name is looked for anywhere
        // in the line. ldapsearch has to begin the line, which keeps a "vrldapsearch" line from
        // counting as both.
        sawSearch = sawSearch || line.find("vrldapsearch ") != std::string::npos;
        sawLdap = sawLdap || line.rfind("ldapsearch ", 0) == 0;
    }
    // Without this the test would also pass if the watcher had seen no command line at all.
    EXPECT_TRUE(sawSearch && sawLdap) << seen.size();
}

// The wizard killed outright (SIGKILL) while its search waits on a server that never answers:
// the search program was handed the password as /dev/fd/3, an in-memory file, and read it (it
// opened the key database and started ldapsearch); no file under the test's root or the
// wizard's TMPDIR holds the password.
TEST_F(LdapSslTest, AKilledWizardLeavesNoFileOfThePassword) {
    Listener silent;
    ASSERT_NE(silent.port, 0u);
    const std::string tmp = root + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    paths.searchSeconds = 5;
    // The wizard's check runs in a child process, so that it can be killed while the test goes on.
    pid_t wizard = fork();
    ASSERT_GE(wizard, 0);
    if (wizard == 0) {
        // Set in the child only, so the test's own environment stays as it was.
        setenv("TMPDIR", tmp.c_str(), 1);
        mfc::ScriptedBackend ui;
        vrwebcfg::validateLdapSsl(ui, paths, root + "/ldap.kdb", "Right-Key-Pw9",
                                  std::to_string(silent.port));
        // Reached only if the check returns before the kill. _exit() skips destructors and exit
        // handlers, so the child does not run the cleanup that belongs to the parent.
        _exit(0);
    }
    // This test's searches alone (others may run at the same time): by the listener's port.
    const std::string uri = "ldaps://127.0.0.1:" + std::to_string(silent.port) + " ";
    const std::string portArgs = " -p " + std::to_string(silent.port) + " ";
    bool searching = false;
    std::vector<std::string> searchers;
    // Polls up to 500 times with 10 ms between passes, and ends early once ldapsearch itself is
    // running. By then the search program has read the password, so the kill comes after the
    // moment that matters. searchers is replaced on each pass and holds what the last one saw.
    for (int i = 0; i < 500 && !searching; ++i) {
        for (const std::string& line : commandLines(uri))
            searching = searching || line.rfind("ldapsearch ", 0) == 0;
        searchers = commandLines(portArgs);
        usleep(10000);
    }
    // SIGKILL cannot be caught, so no cleanup code in the child runs and whatever it had written
    // to disk stays there. Waiting for it makes sure it has ended before the files are searched.
    kill(wizard, SIGKILL);
    waitpid(wizard, nullptr, 0);
    EXPECT_TRUE(searching) << "the search program did not get as far as ldapsearch";
    ASSERT_FALSE(searchers.empty());
    EXPECT_NE(searchers[0].find(" -y /dev/fd/3 "), std::string::npos) << searchers[0];
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // kdb.pw is left out because SetUp() itself wrote the password there for openssl.
        if (!entry.is_regular_file() || entry.path() == root + "/kdb.pw")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being read as the
        // declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("Right-Key-Pw9"), std::string::npos) << entry.path();
    }
    // Stricter than the search for the password: the wizard may not leave anything in its
    // temporary directory, whatever it contains.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
