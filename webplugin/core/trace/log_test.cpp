/*
 * Checks the time format, the line layout, the file mode and the behaviour of the file log when
 * its path cannot be opened, is renamed or is removed. The file tests share a fixture that gives
 * each test process its own path and deletes the file before and after, then read the lines back
 * from disk.
 */
#include "webplugin/core/trace/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/file/read_file_test_util.h"

namespace {

class FileLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "/gtwlog" + std::to_string(getpid()) + ".log";
        // The log opens for appending, so lines left by an earlier run would upset the line
        // counts.
        remove(path.c_str());
    }
    void TearDown() override { remove(path.c_str()); }
    std::string path;
};

TEST(GTWLogTime, LocalTimeWithItsOffset) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    // A POSIX zone string counts hours west of UTC as positive, so EST5 must print as -05:00. It
    // names no daylight saving time, which makes the result independent of the date.
    setenv("TZ", "EST5", 1);
    tzset();
    char buf[32];
    GTWLog::getTimeString(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3}-05:00)")))
        << buf;
    setenv("TZ", "UTC0", 1);
    tzset();
    GTWLog::getTimeString(buf);
    EXPECT_TRUE(std::regex_match(buf, std::regex(R"(.*\+00:00)"))) << buf;
    // The zone is process-wide state, so it is put back for the tests that follow, or unset if
    // there was none.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(FileLogTest, LineLayout) {
    {
        GTWFileLog log(path.c_str());
        ASSERT_TRUE(log.isOpen());
        log.log(GTW_LOG_TRACE0 + 3, "server.cpp", 120, "kswebgtw.session", "session created", -1);
        // A length of 8 must end the line after "cut here", although the string goes on.
        log.log(GTW_LOG_INFO, "a.cpp", 7, "comp", "cut here and not there", 8);
        log.flog(GTW_LOG_ERROR, "b.cpp", 9, "comp", "n=%d s=%s", 5, "x");
        log.logLCP(GTW_LOG_WARNING, "c.cpp", 1, "comp", "lcp text", -1);
    }
    auto l = gtwtest::fileLines(path);
    ASSERT_EQ(l.size(), 4u);
    std::ostringstream pid;
    // The process id is right-aligned in eight columns, as the %8u of the line head prints it.
    pid.width(8);
    pid << getpid();
    std::regex head(
        R"(\S+ kswebgtw\.session TRACE 3 server\.cpp 120 (.{8}) [0-9a-f]+ session created)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[0], m, head)) << l[0];
    EXPECT_EQ(m[1].str(), pid.str());
    EXPECT_NE(l[1].find(" comp INFO    a.cpp 7 "), std::string::npos) << l[1];
    EXPECT_TRUE(l[1].size() > 8 && l[1].substr(l[1].size() - 9) == " cut here");
    EXPECT_NE(l[2].find(" comp ERROR   b.cpp 9 "), std::string::npos);
    EXPECT_NE(l[2].find("n=5 s=x"), std::string::npos);
    EXPECT_NE(l[3].find(" comp WARNING c.cpp 1 "), std::string::npos);
    for (int s = 0; s <= GTW_LOG_TRACE9; ++s)
        EXPECT_EQ(strlen(gtw_log_severity_word(s)), 7u);
}

// The log is made for its owner and group only, whatever the umask.
TEST_F(FileLogTest, TheFileIsOwnerAndGroupOnly) {
    // With the umask at 0 the mode given to open reaches the file unfiltered; a file made with
    // 0666 would fail below.
    const mode_t before = umask(0);
    GTWFileLog log(path.c_str());
    umask(before);
    ASSERT_TRUE(log.isOpen());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0137 covers execute for the owner, write and execute for the group and everything for
    // others. A mode of 0640 has none of these bits.
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << (st.st_mode & 07777);
}

TEST_F(FileLogTest, UnopenableFileIsSilent) {
    GTWFileLog log("/nonexistent/dir/x.log");
    EXPECT_FALSE(log.isOpen());
    // Logging without a stream must do nothing, not crash.
    log.log(GTW_LOG_ERROR, "f", 1, "c", "dropped", -1);
    GTWFileLog later;
    later.open(path.c_str());
    later.log(GTW_LOG_ERROR, "f", 1, "c", "kept", -1);
    EXPECT_EQ(gtwtest::fileLines(path).size(), 1u);
}

// A rotation renames the file (or removes it): the line before stays in the renamed file, the
// lines after go to a new file of the path, none is lost.
TEST_F(FileLogTest, LinesAfterARenameGoToANewFile) {
    std::string rotated = path + ".1";
    GTWFileLog log(path.c_str());
    log.log(GTW_LOG_INFO, "f", 1, "c", "before", -1);
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    log.log(GTW_LOG_INFO, "f", 2, "c", "after", -1);
    auto old = gtwtest::fileLines(rotated), fresh = gtwtest::fileLines(path);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_NE(old[0].find("before"), std::string::npos);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0].find("after"), std::string::npos);
    remove(path.c_str());
    // The path no longer exists, so this line creates the file anew and is its only line.
    log.log(GTW_LOG_INFO, "f", 3, "c", "removed", -1);
    EXPECT_EQ(gtwtest::fileLines(path).size(), 1u);
    // Now path and descriptor agree again, so the line must be appended and not start another
    // file.
    log.log(GTW_LOG_INFO, "f", 4, "c", "same file", -1);
    EXPECT_EQ(gtwtest::fileLines(path).size(), 2u);
    remove(rotated.c_str());
}

}  // namespace
