/*
 * Checks the shared configuration helpers against real files, directories and child processes.
 * Apart from the substitution test, which works on strings alone, the tests build a small
 * installation tree in a temporary directory, call a helper, and compare its result with the files
 * left behind and the messages caught on standard error. A capture has to be ended before the next
 * one starts, since the test library allows one at a time. The last test runs the instance script
 * and compares its result with the paths Layout computes.
 */
#include "reverseproxy/config/cfg_common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/ksz/zstanza_file_properties.h"

namespace fs = std::filesystem;

namespace {

class CfgCommonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so the name has to be a writable array.
        char tmpl[] = "/tmp/vrwebcfg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/etc");
    }
    void TearDown() override { fs::remove_all(root); }
    // Replaces an existing file, which later steps use to change an instance's status. The
    // temporary stream is closed at the end of the statement, so a helper called next sees the
    // whole text.
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(root + "/" + rel).parent_path());
        std::ofstream(root + "/" + rel, std::ios::binary) << text;
    }
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string root;
};

// The search restarts on each line: a second mark on the same line stays, while marks on two lines
// are both replaced. A name without its closing percent sign is no mark, and the value 50%s comes
// out literally, so it is not used as a format.
TEST(CfgSubstituteTest, OnlyTheFirstPlaceholderOfALineIsReplaced) {
    struct Case {
        const char* text;
        const char* value;
        const char* out;
    } cases[] = {
        {"a %KSWEBLOGDIR%/x %KSWEBLOGDIR%/y\n", "C:\\log", "a C:/log/x %KSWEBLOGDIR%/y\n"},
        {"%KSWEBLOGDIR%\n%KSWEBLOGDIR%", "/l", "/l\n/l"},
        {"no mark here\r\n%KSWEBLOGDIR\n", "/l", "no mark here\r\n%KSWEBLOGDIR\n"},
        {"p=%KSWEBLOGDIR%%d\n", "50%s", "p=50%s%d\n"},
        {"", "/l", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vrwebcfg::substitutePlaceholder(c.text, "KSWEBLOGDIR", c.value), c.out) << c.text;
    }
}

TEST_F(CfgCommonTest, ReplacePlaceholderWritesTheFileAndReportsAMissingTemplate) {
    write("etc/routing.template", "FATAL:FILE:%KSWEBLOGDIR%/msg.log:-\n");
    ASSERT_TRUE(vrwebcfg::replacePlaceholder(root + "/etc/routing.template", root + "/etc/routing",
                                             "KSWEBLOGDIR", "D:\\vx\\log"));
    EXPECT_EQ(read(root + "/etc/routing"), "FATAL:FILE:D:/vx/log/msg.log:-\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vrwebcfg::replacePlaceholder(root + "/etc/none", root + "/etc/out", "X", "y"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXCF0453E"), std::string::npos);
}

TEST_F(CfgCommonTest, RequiredValuesAreReportedOptionalOnesAreNot) {
    write("etc/a.conf", "[vexgard-config]\nstatus =\nversion = 7.0.0\n[ksrte]\nazn-app-host =\n");
    // This file opens but has a line without an equals sign; it then counts as unreadable, with
    // the same message as a file that does not exist.
    write("etc/bad.conf", "[vexgard-config]\nno equals sign here\n");
    struct Case {
        const char* file;
        const char* stanza;
        const char* key;
        vrwebcfg::CfgRead::Status status;
        const char* value;
        const char* message;  // on the routing (standard error before the catalogues are set up)
    } cases[] = {
        {"etc/a.conf", "vexgard-config", "version", vrwebcfg::CfgRead::Found, "7.0.0", ""},
        {"etc/a.conf", "ksrte", "azn-app-host", vrwebcfg::CfgRead::Missing, "", ""},
        {"etc/a.conf", "ksrte", "kelvani_common_dir", vrwebcfg::CfgRead::Missing, "", ""},
        {"etc/a.conf", "vexgard-config", "status", vrwebcfg::CfgRead::Missing, "", "NTXCF0495E"},
        {"etc/none.conf", "vexgard-config", "status", vrwebcfg::CfgRead::Unreadable, "",
         "NTXCF0452E"},
        {"etc/bad.conf", "vexgard-config", "status", vrwebcfg::CfgRead::Unreadable, "",
         "NTXCF0452E"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        vrwebcfg::CfgRead r = vrwebcfg::getCfgValue(root + "/" + c.file, c.stanza, c.key);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, c.status) << c.key;
        EXPECT_EQ(r.value, c.value) << c.key;
        if (*c.message != '\0') {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.key << ": " << err;
        } else {
            EXPECT_EQ(err, "") << c.key;
        }
    }
}

TEST_F(CfgCommonTest, AnObfuscatedValueIsNeverWrittenWithoutAKey) {
    write("etc/i.conf", "[ldap]\nssl-keyfile-pwd = old\n");
    EXPECT_FALSE(
        vrwebcfg::setCfgValue(root + "/etc/i.conf", "ldap", "ssl-keyfile-pwd", "s3cret", true));
    EXPECT_EQ(read(root + "/etc/i.conf"), "[ldap]\nssl-keyfile-pwd = old\n");
    EXPECT_TRUE(
        vrwebcfg::setCfgValue(root + "/etc/i.conf", "vexgard-config", "status", "config", false));
    EXPECT_EQ(vrwebcfg::getCfgValue(root + "/etc/i.conf", "vexgard-config", "status").value,
              "config");
}

// web1 and web3 count as configured because the status only has to differ from unconfig, so
// partial is enough. The template is not an instance, and the broken file is named without
// stopping the listing.
TEST_F(CfgCommonTest, InstanceQueriesSkipABrokenFile) {
    write("etc/vexgardd-web1.conf", "[vexgard-config]\nstatus = config\n");
    write("etc/vexgardd-web2.conf", "[vexgard-config]\nstatus = unconfig\n");
    write("etc/vexgardd-web3.conf", "[vexgard-config]\nstatus = partial\n");
    write("etc/vexgardd-broken.conf", "[vexgard-config\nstatus = config\n");
    write("etc/vexgardd.conf.template", "[vexgard-config]\nstatus = config\n");
    write("etc/old/VEXGARDD-Web9.CONF", "[vexgard-config]\nstatus = config\n");
    testing::internal::CaptureStderr();
    vrwebcfg::InstanceList list = vrwebcfg::listConfiguredInstances(root);
    std::string err = testing::internal::GetCapturedStderr();
    // Directory listing order is unspecified, so the names are sorted before the comparison.
    std::sort(list.names.begin(), list.names.end());
    EXPECT_EQ(list.names, (std::vector<std::string>{"web1", "web3"}));
    EXPECT_EQ(list.broken, std::vector<std::string>{"vexgardd-broken.conf"});
    EXPECT_NE(err.find("vexgardd-broken.conf"), std::string::npos) << err;
    EXPECT_FALSE(vrwebcfg::isDefaultNameFree(root));

    // The search by name enters subdirectories, ignores letter case and returns the path as
    // spelled on disk. The listing above left this same file out although its status is config.
    EXPECT_EQ(vrwebcfg::findConfFile(root, "web9"), root + "/etc/old/VEXGARDD-Web9.CONF");
    EXPECT_EQ(vrwebcfg::findConfFile(root, "web1"), root + "/etc/vexgardd-web1.conf");
    EXPECT_EQ(vrwebcfg::findConfFile(root, "web4"), "");

    // After these changes the instance files directly under etc all say unconfig; the configured
    // one in etc/old does not make the default name taken.
    fs::remove(root + "/etc/vexgardd-broken.conf");
    fs::remove(root + "/etc/vexgardd-web1.conf");
    write("etc/vexgardd-web3.conf", "[vexgard-config]\nstatus = unconfig\n");
    EXPECT_TRUE(vrwebcfg::isDefaultNameFree(root));
}

// With version 7.0.0, an original 5.0.9 is neither equal to it nor above 5.0.9 and gives false,
// while 5.1.0 is above and gives true. An unreadable or absent orig-version gives no answer rather
// than false. web1 needs no file, since its name alone decides.
TEST_F(CfgCommonTest, TheDefaultInstanceNamesPolicyByItsFirstRelease) {
    struct Case {
        const char* instance;
        const char* conf;  // of the instance; null: none written
        std::optional<bool> uses;
    } cases[] = {
        {"web1", nullptr, true},
        {"default", "orig-version = 5.0.9\nversion = 7.0.0\n", false},
        {"default", "orig-version = 5.1.0\nversion = 7.0.0\n", true},
        {"default", "orig-version = 7.0.0\nversion = 7.0.0\n", true},
        {"default", "orig-version = five\nversion = 7.0.0\n", std::nullopt},
        {"default", "version = 7.0.0\n", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.conf != nullptr)
            write("etc/vexgardd-" + std::string(c.instance) + ".conf",
                  std::string("[vexgard-config]\n") + c.conf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vrwebcfg::usesInstanceServerName(root, c.instance), c.uses)
            << (c.conf ? c.conf : c.instance);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(CfgCommonTest, DirectoriesAndCopies) {
    EXPECT_TRUE(vrwebcfg::makeDirectory(root + "/one"));
    EXPECT_TRUE(vrwebcfg::makeDirectory(root + "/one"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vrwebcfg::makeDirectory(root + "/two/three")) << "no missing parents are made";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXCF0471E"), std::string::npos);

    write("src/docs/index.html", "<p>hi</p>");
    write("src/docs/pics/a.gif", "GIF");
    fs::create_directories(root + "/www");
    ASSERT_TRUE(vrwebcfg::copyDirectoryTree(root + "/src/docs", root + "/www/docs"));
    EXPECT_EQ(read(root + "/www/docs/pics/a.gif"), "GIF");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vrwebcfg::copyDirectoryTree(root + "/src/none", root + "/www/x"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXCF0470E"), std::string::npos);

    write("kept", "old");
    // Success means that the destination exists, not that it has the source's contents: without
    // overwrite the old text stays.
    EXPECT_TRUE(vrwebcfg::copyFileTo(root + "/src/docs/index.html", root + "/kept", false));
    EXPECT_EQ(read(root + "/kept"), "old");
    EXPECT_TRUE(vrwebcfg::copyFileTo(root + "/src/docs/index.html", root + "/kept", true));
    EXPECT_EQ(read(root + "/kept"), "<p>hi</p>");

    // The empty text passes, so a caller that needs a number has to check for emptiness itself.
    for (const char* t : {"", "0", "7234"})
        EXPECT_TRUE(vrwebcfg::isNumeric(t)) << t;
    for (const char* t : {"72a4", " 80", "-1", "8.0"})
        EXPECT_FALSE(vrwebcfg::isNumeric(t)) << t;
}

TEST_F(CfgCommonTest, ChildProgramsGetArgumentsNotShellTextAndATimeLimit) {
    int code = -1;
    std::string out;
    const std::string marker = root + "/made";
    // A shell would have run the touch command and split the text at the semicolon; the literal
    // output and the absent marker file show that none was involved.
    ASSERT_TRUE(
        vrwebcfg::runCommand({"/bin/echo", "$(touch " + marker + ")", "a;b"}, 10, &code, &out));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "$(touch " + marker + ") a;b\n");
    EXPECT_FALSE(fs::exists(marker));

    // A non-zero exit code still returns true: the return value says that the program ended by
    // itself, the code says how.
    ASSERT_TRUE(vrwebcfg::runCommand({"/bin/sh", "-c", "exit 81"}, 10, &code));
    EXPECT_EQ(code, 81);

    code = 0;
    EXPECT_FALSE(vrwebcfg::runCommand({root + "/no-such-program"}, 10, &code))
        << "a program that cannot start is a failure, not a success";

    // The program would run for 30 seconds and the limit is 1, so returning within 10 shows that
    // it was killed and not waited for.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vrwebcfg::runCommand({"/bin/sleep", "30"}, 1, &code));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The layout above is where the instance script puts an instance's files: its instance file
// names the same places.
TEST_F(CfgCommonTest, TheLayoutIsTheOneTheInstanceScriptLaysOut) {
    const std::string inst = root + "/inst";
    // Laid out by root, the root's account (nobody) passes through the test's directory.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The child's standard output is dropped while its errors stay visible. _exit is reached only
    // when bash cannot be started; it skips the test program's exit handlers, and 127 fails the
    // parent's check.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/bin/bash", "bash", KS_SOURCE_DIR "/scripts/vexgard_layout.sh", inst.c_str(), "8080",
              "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "vexgard_layout.sh failed";
    vrwebcfg::Layout l{inst, "default"};
    for (const std::string& p :
         {l.confFile(), l.confTemplate(), l.routingFile(), l.serverRoot(), l.junctionDir(),
          l.serverLibDir(), l.certDir(), l.docRoot(), l.requestLogDir(), l.logDir()}) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    // is_symlink looks at the link itself, whereas exists would follow it and depend on the
    // target.
    EXPECT_TRUE(fs::is_symlink(l.serverProgram())) << l.serverProgram();
    ZStanzaFileProperties conf(l.confFile().c_str());
    // These paths are compared as text with what the script wrote, so a log or pid file need not
    // exist yet.
    const std::map<std::pair<std::string, std::string>, std::string> names = {
        {{"server", "server-root"}, l.serverRoot()},
        {{"server", "unix-pid-file"}, l.pidFile()},
        {{"logging", "server-log"}, l.serverLog()},
        {{"logging", "config-data-log"}, l.configDataLog()},
        {{"ssl", "vexgard-cert-keyfile"}, l.keyDatabase()},
        {{"ssl", "vexgard-cert-keyfile-stash"}, l.keyStash()},
    };
    for (const auto& [at, path] : names) {
        const char* v = conf.getProperty(at.first.c_str(), at.second.c_str());
        // A missing key gives a null pointer; as an empty string it fails the comparison with the
        // key's name instead of crashing.
        EXPECT_EQ(v == nullptr ? "" : std::string(v), path) << at.first << " " << at.second;
    }
}

}  // namespace
