// Configuration upgrade steps over files of earlier releases, against golden results.
#include "reverseproxy/daemon/init/config_upgrade.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/init/cfg_helpers.h"
#include "reverseproxy/daemon/init/config_test_util.h"
#include "webruntime/cdsso/cdsso.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::slurp;
using vrwebtest::TempDir;

// A small template that covers the branches of the migration: a missing entry that is optional
// (use-select), an optional whole stanza ([user-agents]), an empty stanza and a stanza to be added
// with its entries. The log format ends in %T, so a result shows whether it came from here or from
// the upgrade step.
const char kTemplate[] =
    "[meta-info]\nversion = 7.0.0\n\n"
    "[server]\nhttp = yes\nuse-select = yes\nhttp-method-disabled-local = TRACE,CONNECT\n"
    "http-method-disabled-remote = TRACE\n\n"
    "[logging]\nrequest-log-format = %h %l %u %t \"%r\" %s %b %T\n\n"
    "[interfaces]\n\n"
    "[user-agents]\ndefault = *\n\n"
    "[dsess]\ndsess-enabled = no\n\n"
    "[dsess-cluster]\nresponse-by = 60\nhandle-idle-timeout = 240\n";

std::string entry_line(const std::string& text, const std::string& key) {
    // The search includes the line break before the key and " = " after it, so commented lines and
    // longer keys ending in the same text don't match. The first match in any stanza is returned,
    // without its line end; "" means no such entry.
    size_t at = text.find("\n" + key + " = ");
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

class ConfigUpgrade : public testing::Test {
  protected:
    // The shared install directory holds this test's template while it runs.
    void SetUp() override {
        template_ = vxdaemontest::install_root() + "/etc/vexgardd.conf.template";
        // The install directory is shared by the whole test process, so the original text is kept
        // and put back in TearDown. Otherwise later tests would run against this short template.
        saved_ = slurp(template_);
        std::ofstream(template_, std::ios::binary) << kTemplate;
    }
    void TearDown() override { std::ofstream(template_, std::ios::binary) << saved_; }
    std::string upgrade(const std::string& text) {
        std::string path = dir_.write("vexgardd.conf", text);
        KSVXUpgradeManager manager;
        config_register_upgrades(manager);
        // Starts at 1, so the check for 0 also proves that the manager has written a status.
        uint32_t status = 1;
        manager.upgradeIfNeeded(path.c_str(), status);
        EXPECT_EQ(status, 0u);
        return slurp(path);
    }
    std::string template_;
    std::string saved_;
    TempDir dir_;
};

TEST_F(ConfigUpgrade, From600ThroughMigrationClusterLogFormatStatusAndMethods) {
    std::string out = upgrade(
        "[meta-info]\nversion = 6.0.0\n\n"
        "[server]\nhttp = no\nhttp-method-trace-enabled = yes\n\n"
        "[logging]\nabsolute-uri-in-request-log = yes\n\n"
        "[dsess]\ndsess-enabled = yes\ndsess-url = https://ksv:9443/DSess\n"
        "dsess-response-by = 60\ndsess-ksv-handle-pool-size = 10\ndsess-ksv-timeout = 30\n");
    // The whole file is compared, so order and comments count as well. The log format has %R and
    // no %T: the migration took the template's line and the later step replaced it. TRACE is gone
    // from the local list, whose switch was on, and stays in the remote one. The idle timeout 240
    // comes from the template by way of [dsess-cluster].
    EXPECT_EQ(out,
              "[meta-info]\nversion = 7.0.0\n\n"
              "[server]\nhttp = no\nhttp-method-trace-enabled = yes\nhttp-method-disabled-local = CONNECT\n"
              "http-method-disabled-remote = TRACE\n"
              "# Optional entry added by upgrade\n# use-select = yes\n# Optional entry added by upgrade\n"
              "# http-method-disabled-local = TRACE,CONNECT\n# Optional entry added by upgrade\n"
              "# http-method-disabled-remote = TRACE\n\n"
              "[logging]\nabsolute-uri-in-request-log = yes\nrequest-log-format = %h %l %u %t \"%R\" %s %b\n"
              "\n"
              "[dsess]\ndsess-enabled = yes\n# The name of the KSV cluster to which this KSV server belongs.\n"
              "dsess-cluster-name = dsess\n\n"
              "[interfaces]\n# Optional stanza added by upgrade\n# [user-agents]\n\n"
              "[dsess-cluster]\n# server = 9,https://ksv.example.com/DSess/services/DSess\n"
              "# \nresponse-by = 60\nhandle-idle-timeout = 240\n# ssl-keyfile =\n# ssl-keyfile-stash =\n"
              "# ssl-keyfile-label =\n# ssl-valid-server-dn =\n# ssl-fips-enabled =\n\n"
              "[dsess-cluster:dsess]\nserver = https://ksv:9443/DSess\nresponse-by = 60\n"
              "handle-pool-size = 10\ntimeout = 30\nhandle-idle-timeout = 240\n\n"
              "[vexgard-config]\norig-version = 6.0.0\n")
        << out;
}

TEST_F(ConfigUpgrade, From611OnlyMigrationStatusAndMethods) {
    std::string out = upgrade(
        "[meta-info]\nversion = 6.1.1\n\n[server]\nhttp = yes\nuse-select = no\n"
        "http-method-trace-enabled-remote = yes\n\n[logging]\nrequest-log-format = %h\n");
    EXPECT_NE(out.find("use-select = no\n"), std::string::npos) << out;  // never overwritten
    // The template's remote list is just TRACE, so taking TRACE out leaves an entry with an empty
    // value, not a missing entry.
    EXPECT_NE(out.find("http-method-disabled-remote = \n"), std::string::npos) << out;
    // TRACE stays refused on the side whose switch was off: the template's list, not a comment.
    EXPECT_NE(out.find("\nhttp-method-disabled-local = TRACE,CONNECT\n"), std::string::npos) << out;
    EXPECT_NE(out.find("request-log-format = %h\n"), std::string::npos);  // step 21 skipped
    EXPECT_NE(out.find("orig-version = 6.1.1"), std::string::npos);
    // 611 is not 600, so no cluster stanza is made, and it is not below 510, so no status is set.
    EXPECT_EQ(out.find("dsess-cluster:dsess"), std::string::npos);
    EXPECT_EQ(out.find("status = config"), std::string::npos);
}

// The shipped default records its release as [meta-info] version: the current file is left as
// it is (no backup, no missing-entry warning), and the same file as release 6.1.0 wrote it is
// upgraded from 6.1.0 (no etc/upgradever.txt needed) and stamped in the same entry.
TEST_F(ConfigUpgrade, TheShippedDefaultRecordsItsReleaseInTheItemTablesEntry) {
    const std::string shipped = slurp(std::string(KS_SOURCE_DIR) + "/data/vexgardd/vexgardd.conf");
    std::ofstream(template_, std::ios::binary)
        << slurp(std::string(KS_SOURCE_DIR) + "/data/vexgardd/vexgardd.conf.template");
    const std::string current = "[meta-info]\nversion = 7.0.0\n";
    // Guards the replace below: if the text were missing, find would give npos and replace would
    // throw.
    ASSERT_NE(shipped.find(current), std::string::npos);
    std::string older = shipped;
    older.replace(older.find(current), current.size(), "[meta-info]\nversion = 6.1.0\n");
    // Without this file the old release can come only from the configuration's own entry.
    unlink((vxdaemontest::install_root() + "/etc/upgradever.txt").c_str());
    struct Case {
        const char* name;
        // A reference, so both texts must outlive the array, as shipped and older do.
        const std::string& text;
        bool upgraded;
    } cases[] = {{"current", shipped, false}, {"6.1.0", older, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases write to the same directory. A backup left by one run would make the check
        // for the next one meaningless.
        unlink((dir_ / "vexgardd.conf.bak").c_str());
        testing::internal::CaptureStderr();
        std::string out = upgrade(c.text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("NTXAD0605W"), std::string::npos) << err;
        EXPECT_EQ(access((dir_ / "vexgardd.conf.bak").c_str(), F_OK) == 0, c.upgraded);
        EXPECT_EQ(err.find("from version 610 to version 700") != std::string::npos, c.upgraded)
            << err;
        EXPECT_NE(out.find(current), std::string::npos);
        // A file of the current release gets no orig-version at all, which shows that the steps
        // did not run.
        EXPECT_EQ(entry_line(out, "orig-version"), c.upgraded ? "orig-version = 6.1.0" : "");
        // One place holds the release.
        EXPECT_EQ(out.find("\nversion = ", out.find(current) + current.size()), std::string::npos);
        // "[meta-info]" is 11 characters long, so the first version line must start exactly there,
        // at the line break after the heading. With the check above, this rules out a second
        // version entry before or after it.
        EXPECT_EQ(out.find("\nversion = "), out.find(current) + 11);
    }
}

TEST_F(ConfigUpgrade, OldReleaseWithoutTerminalGoesOnAndKeepsNoClearPassword) {
    // 380 lies below each upper bound in the registration, so all steps without a further
    // condition on the old file run, except the cluster step for 600.
    std::string out = upgrade(
        "[meta-info]\nversion = 3.8.0\n\n[server]\nhttp = yes\nserver-root = /opt/vx/www-web1\n\n"
        "[ldap]\nbind-pwd = s3cret\n");
    // Accepts either outcome of the password step: the stored value is in protected form, or the
    // entry has been removed for lack of a key.
    EXPECT_EQ(out.find("ks-user-pwd = s3cret"), std::string::npos)
        << out;
    EXPECT_NE(out.find("instance-name = web1"), std::string::npos) << out;
    EXPECT_NE(out.find("status = config"), std::string::npos);
    EXPECT_NE(out.find("ipv6-support = no"), std::string::npos);
}

}  // namespace

namespace {

// Release 4.0.0: the intra-domain key goes to the server's domain when the host name has one,
// and the inter-domain keys follow it without replacing an entry already there.
TEST_F(ConfigUpgrade, From400MovesDomainKeys) {
    // c.example stands both in the old stanza and in the new one with different files, so the
    // result tells which of them wins.
    const std::string old =
        "[meta-info]\nversion = 4.0.0\n\n[server]\nserver-root = /x/www\n\n"
        "[e-community-sso]\nintra-domain-key = /keys/own.key\n\n"
        "[inter-domain-keys]\nb.example = /keys/b.key\nc.example = /keys/c.key\n\n"
        "[e-community-domain-keys]\nc.example = /keys/kept.key\n";
    struct Case {
        const char* host;
        const char* own_key;  // the line for the server's own domain, "" for none
    } cases[] = {{"localhost", ""}, {"127.0.0.1", "0.0.1 = /keys/own.key"}};
    for (const Case& c : cases) {
        cdsso_set_network_interfaces(c.host);
        testing::internal::CaptureStderr();
        std::string out = upgrade(old);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(entry_line(out, "0.0.1"), c.own_key) << c.host;
        // The message must appear exactly when no key was moved; comparing the two conditions
        // covers both cases in one line.
        EXPECT_EQ(err.find("NTXWA1993E") != std::string::npos, *c.own_key == '\0') << err;
        EXPECT_EQ(entry_line(out, "b.example"), "b.example = /keys/b.key");
        EXPECT_EQ(entry_line(out, "c.example"), "c.example = /keys/kept.key");
        EXPECT_EQ(out.find("[inter-domain-keys]"), std::string::npos);
        // Holds for both hosts: the old entry goes even when there was no domain to move its key
        // to.
        EXPECT_EQ(out.find("intra-domain-key"), std::string::npos) << out;
    }
    // The host is state of the whole process, so it is reset for the tests that follow.
    cdsso_set_network_interfaces("");
}

// Release 5.0.0 of a named instance: the key directory moves, the error pages are saved and
// replaced by the release's own, a missing page directory is reported and skipped; without a
// runtime configuration file there is no common directory, so the data log goes to log/.
TEST_F(ConfigUpgrade, From500MovesKeysAndPagesOfTheInstance) {
    const std::string root = vxdaemontest::install_root();
    vrwebtest::TempDir scratch;
    // Parents are listed before their children because mkdir creates one level at a time. lib/html
    // is left out on purpose, to bring about the warning checked below.
    for (const char* d : {"keytabs-web1", "www-web1", "www-web1/lib", "www-web1/lib/errors",
                          "html.kelvani", "html.kelvani/lib", "html.kelvani/lib/errors"}) {
        mkdir((root + "/" + d).c_str(), 0700);
    }
    std::ofstream(root + "/keytabs-web1/web1-vexgardd.kdb") << "kdb";
    // The same file name with different contents in both trees shows which copy ended up where.
    std::ofstream(root + "/www-web1/lib/errors/38cf0427.html") << "custom";
    std::ofstream(root + "/html.kelvani/lib/errors/38cf0427.html") << "release";
    testing::internal::CaptureStderr();
    // The instance name is cut at the first "www-" of this path, which works as long as the
    // temporary root has no "www-" in its own name.
    std::string out = upgrade("[meta-info]\nversion = 5.0.0\n\n[server]\nserver-root = " +
                              root + "/www-web1\n");
    std::string err = testing::internal::GetCapturedStderr();
    // The move has to have both effects: the file is in the new directory, and the old directory
    // is gone.
    EXPECT_EQ(slurp(root + "/keytab-web1/web1-vexgardd.kdb"), "kdb");
    EXPECT_EQ(access((root + "/keytabs-web1").c_str(), F_OK), -1);
    EXPECT_EQ(slurp(root + "/www-web1/lib/errors.save/38cf0427.html"), "custom");
    EXPECT_EQ(slurp(root + "/www-web1/lib/errors/38cf0427.html"), "release");
    EXPECT_NE(err.find("NTXKQ0760W"), std::string::npos) << err;  // no lib/html anywhere
    EXPECT_EQ(entry_line(out, "ssl-keyfile"),
              "ssl-keyfile = " + root + "/keytab-web1/web1-vexgardd.kdb");
    // No stash file was created; the entry is written from the instance name alone, without a look
    // at the disk.
    EXPECT_EQ(entry_line(out, "ssl-keyfile-stash"),
              "ssl-keyfile-stash = " + root + "/keytab-web1/web1-vexgardd.sth");
    EXPECT_EQ(entry_line(out, "config-data-log"),
              "config-data-log = " + root + "/log/config_data.log");
    EXPECT_EQ(out.find("kelvani_common_dir"), std::string::npos);
    // The trees lie in the install directory that all tests share, so they have to go before
    // another test upgrades an instance of the same name.
    std::string cmd = "rm -rf '" + root + "/keytab-web1' '" + root + "/www-web1' '" + root +
                      "/html.kelvani'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Release 5.5.0 with a common directory in the runtime's configuration: the old log tree moves
// to NTX and every log file name follows it.
TEST_F(ConfigUpgrade, From550PutsLogsBelowTheCommonDirectory) {
    vrwebtest::TempDir runtime;
    vrwebtest::TempDir common;
    mkdir((runtime / "etc").c_str(), 0700);
    mkdir((common / "RQV").c_str(), 0700);
    std::ofstream(common / "RQV/old.log") << "old";
    std::string backslashed = common.path;
    // Written with backslashes so that the expected paths below, with forward slashes, prove the
    // conversion.
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    runtime.write("etc/ks.conf", "[ksrte]\nkelvani_common_dir = " + backslashed + "\n");
    // Points the lookup of the runtime's configuration at the scratch directory. It is unset right
    // after the upgrade, since other tests expect that no common directory is found.
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH", runtime.path.c_str(), 1);
    std::string out =
        upgrade("[meta-info]\nversion = 5.5.0\n\n[server]\nserver-root = /x/www-web2\n");
    unsetenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH");
    const std::string& d = common.path;
    // The whole tree has moved from RQV to NTX with its contents, and no RQV directory remains.
    EXPECT_EQ(slurp(d + "/NTX/old.log"), "old");
    EXPECT_EQ(access((d + "/RQV").c_str(), F_OK), -1);
    EXPECT_EQ(entry_line(out, "kelvani_common_dir"), "kelvani_common_dir = " + d);
    EXPECT_EQ(entry_line(out, "server-log"), "server-log = " + d + "/NTX/logs/msg__vexgardd-web2.log");
    EXPECT_EQ(entry_line(out, "requests-file"),
              "requests-file = " + d + "/NTX/logs/www-web2/log/request.log");
    EXPECT_EQ(entry_line(out, "agents-file"), "agents-file = " + d + "/NTX/logs/www-web2/log/agent.log");
    EXPECT_EQ(entry_line(out, "config-data-log"),
              "config-data-log = " + d + "/NTX/logs/config_data.log");
}

// The value reader: a value, the two keys whose empty value means none, and the two ways to
// end the process.
TEST(CfgReadStanzaValue, ValuesAndFailures) {
    vrwebtest::TempDir dir;
    std::string file = dir.write("ks.conf",
                                 "[ksrte]\nkelvani_common_dir =\nname = x\nazn-app-host =\nempty =\n");
    auto read = [&](const char* key) {
        char* v = cfg_read_stanza_value(file.c_str(), "ksrte", key, 0);
        // A std::string must not be built from null, so null gets a text of its own, distinct from
        // an empty value. Freeing null is allowed.
        std::string s = v != nullptr ? v : "(null)";
        free(v);
        return s;
    };
    EXPECT_EQ(read("name"), "x");
    EXPECT_EQ(read("kelvani_common_dir"), "(null)");
    EXPECT_EQ(read("azn-app-host"), "(null)");
    // The last argument decides about a missing file: 1 gives null, 0 ends the process, as the
    // last check shows.
    EXPECT_EQ(cfg_read_stanza_value((dir / "missing").c_str(), "ksrte", "name", 1), nullptr);
    VX_EXPECT_EXIT(read("empty"), testing::ExitedWithCode(1), "NTXCF0495E");
    VX_EXPECT_EXIT(cfg_read_stanza_value((dir / "missing").c_str(), "ksrte", "name", 0),
                   testing::ExitedWithCode(1), "NTXCF0495E");
}

// The administrator check and the group helper over a registry and a policy of their own.
TEST(CfgAdminHelpers, PasswordPermissionAndGroups) {
    vrwebtest::TempDir dir;
    // Two users with valid passwords, of whom only zer_orozid is in kq-admin. Since the policy
    // grants the management object's Tm to that group alone, bob can log in but lacks the
    // permission.
    dir.write("registry.conf", "[user:zer_orozid]\npassword = " +
                                   ksreg::hash_password("adm-pw", 1000) +
                                   "\ngroup = kq-admin\n[user:bob]\npassword = " +
                                   ksreg::hash_password("bob-pw", 1000) + "\n[group:kq-admin]\n");
    dir.write("policy.conf",
              "[action-groups]\nprimary = Tm\n[acl:root]\nany-other = T\n[acl:mgmt]\n"
              "group:kq-admin = Tm\nany-other = T\n[object:/]\nacl = root\n"
              "[object:/Management]\nacl = mgmt\n");
    setenv("KS_KSIRA_REGISTRY_FILE", (dir / "registry.conf").c_str(), 1);
    setenv("KS_KSAUTHZN_POLICY_FILE", (dir / "policy.conf").c_str(), 1);
    // The registry may already be loaded from another file; the reset makes the next access read
    // the one just named in the environment.
    ksreg::reset_registry();
    struct Case {
        const char* user;
        const char* password;
        // The expected return value: true means that the password must be asked for again. That is
        // so for a wrong password and also for a right one without the permission.
        bool again;
        const char* says;
    } cases[] = {{"zer_orozid", "wrong", true, "not valid"},
                 {"bob", "bob-pw", true, "NTXCF0496E"},
                 {"zer_orozid", "adm-pw", false, ""}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cfg_check_admin_password("Default", c.user, c.password), c.again) << c.user;
        std::string err = testing::internal::GetCapturedStderr();
        // An empty text is found in any output, so the successful case puts no condition on the
        // messages.
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    kqadmin_context ctx = nullptr;
    ASSERT_EQ(kqadmin_context_createdefault2("zer_orozid", "adm-pw", "Default", &ctx, nullptr), 1);
    EXPECT_EQ(cfg_create_group(ctx, "su-admins", "first"), 1);
    EXPECT_EQ(cfg_create_group(ctx, "su-admins", "second"), 1);  // exists: description set
    testing::internal::CaptureStderr();
    // A description with a line break is refused with 0 and a message.
    EXPECT_EQ(cfg_create_group(ctx, "su-excluded", "bad\ndescription"), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXCF0511E"), std::string::npos);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    // Drops the loaded registry before the lookup, so the description is read back from the file
    // and not from memory.
    ksreg::reset_registry();
    ksreg::Group g;
    ASSERT_EQ(ksreg::registry()->find_group("su-admins", &g), 0u);
    EXPECT_EQ(g.description, "second");
    ksreg::reset_registry();
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSAUTHZN_POLICY_FILE");
}

}  // namespace

namespace {

// Reads what the terminal shows until the text appears after `from` (or the child is gone, or
// shows nothing for half a minute); *from moves past it.
bool read_until(int fd, const std::string& what, std::string* seen, size_t* from) {
    char buf[256];
    size_t at;
    // Searches the collected output again after each read, so a text split over two reads is found
    // too. The search starts at *from, which keeps an earlier prompt from being taken for the next
    // one; on failure *from stays unchanged.
    while ((at = seen->find(what, *from)) == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            return false;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        // Covers the end of the child as well: on Linux, reading the master side of a terminal
        // fails once the other side is closed.
        if (n <= 0) {
            return false;
        }
        seen->append(buf, static_cast<size_t>(n));
    }
    *from = at + what.size();
    return true;
}

// Release 3.8.0 on a terminal: a wrong administrator password is asked for again, the right one
// creates the two switch-user groups with their descriptions, and no password is echoed.
TEST_F(ConfigUpgrade, From380OnATerminalCreatesTheSwitchUserGroups) {
    vrwebtest::TempDir dir;
    dir.write("registry.conf", "[user:zer_orozid]\npassword = " +
                                   ksreg::hash_password("adm-pw", 1000) +
                                   "\ngroup = kq-admin\n[group:kq-admin]\n");
    dir.write("policy.conf",
              "[action-groups]\nprimary = Tm\n[acl:root]\nany-other = T\n[acl:mgmt]\n"
              "group:kq-admin = Tm\n[object:/]\nacl = root\n[object:/Management]\nacl = mgmt\n");
    setenv("KS_KSIRA_REGISTRY_FILE", (dir / "registry.conf").c_str(), 1);
    setenv("KS_KSAUTHZN_POLICY_FILE", (dir / "policy.conf").c_str(), 1);
    ksreg::reset_registry();
    std::string path = dir.write("vexgardd.conf", "[meta-info]\nversion = 3.8.0\n\n"
                                                  "[server]\nserver-root = /x/www\n");
    int terminal = -1;
    // The child gets the new terminal as its standard input, output and error, so isatty holds
    // there and the password prompt is reached.
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        KSVXUpgradeManager manager;
        config_register_upgrades(manager);
        uint32_t status = 1;
        manager.upgradeIfNeeded(path.c_str(), status);
        // _exit skips the exit handlers and the test framework's own end, which belong to the
        // parent process.
        _exit(status == 0 ? 0 : 1);
    }
    std::string seen;
    size_t from = 0;
    // The answer may be written only after the prompt has shown: turning echo off discards pending
    // input, so anything sent earlier would be lost.
    EXPECT_TRUE(read_until(terminal, "Enter administrator password: ", &seen, &from)) << seen;
    EXPECT_EQ(write(terminal, "wrong\n", 6), 6);
    // Waiting for the refusal first moves the position past it, so the prompt found next is the
    // second one.
    EXPECT_TRUE(read_until(terminal, "not valid", &seen, &from)) << seen;
    EXPECT_TRUE(read_until(terminal, "Enter administrator password: ", &seen, &from)) << seen;
    EXPECT_EQ(write(terminal, "adm-pw\r\n", 8), 8);
    int status = -1;
    // Remembers where the output after the second prompt begins, so that the message check at the
    // end ignores what came before it.
    size_t rest = from;
    // The byte is not expected to appear, so the call reads on until the terminal closes, and its
    // result is of no interest. Draining the output also keeps the child from blocking on a full
    // terminal buffer.
    read_until(terminal, "\x01", &seen, &from);  // everything up to the child's end
    pid_t done = 0;
    // Polls for at most 3000 times 10 ms, about 30 seconds, and then kills the child, so a hanging
    // upgrade fails the test instead of stopping the whole run.
    for (int i = 0; i < 3000 && (done = waitpid(child, &status, WNOHANG)) == 0; ++i) {
        usleep(10000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // The terminal would have shown the typed password had echo still been on, so its absence
    // proves that echo was off in time.
    EXPECT_EQ(seen.find("adm-pw"), std::string::npos);
    EXPECT_EQ(seen.find("NTXCF051", rest), std::string::npos) << seen;
    // The groups were created in the child process, so this process has to load the registry file
    // anew to see them.
    ksreg::reset_registry();
    ksreg::Group g;
    ASSERT_EQ(ksreg::registry()->find_group("su-admins", &g), 0u);
    // rfind with position 0 tests for a prefix: it can match only at the very start.
    EXPECT_EQ(g.description.rfind("USE WITH CAUTION - Members of this group", 0), 0u);
    ASSERT_EQ(ksreg::registry()->find_group("su-excluded", &g), 0u);
    EXPECT_EQ(g.description,
              "Members of this group cannot be impersonated using the Switch User operation.");
    ksreg::reset_registry();
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSAUTHZN_POLICY_FILE");
}

}  // namespace
