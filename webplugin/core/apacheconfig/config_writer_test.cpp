#include "webplugin/core/apacheconfig/config_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/status.h"

using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            out.insert(e->d_name);
        }
    }
    if (d) {
        closedir(d);
    }
    return out;
}

// Records the order of the switches; failAt makes that switch (1-based) fail.
class RecordingWriter : public GTWApacheConfigWriter {
  public:
    std::vector<std::string> switched;
    size_t failAt = 0;

  protected:
    uint32_t switchFile(const std::string& written, const std::string& target) override {
        if (switched.size() + 1 == failAt) {
            return GTW_S_SYS_FAILED;
        }
        switched.push_back(target.substr(target.rfind('/') + 1));
        return GTWApacheConfigWriter::switchFile(written, target);
    }
};

GTWLCPStringRef lcp(const std::string& s) {
    return GTWLCPStringRef(s.c_str());
}

TEST(ApacheConfigWriter, EditsToTwoFilesInFirstNamedOrder) {
    TempDir dir;
    std::string a = dir.write("a.conf", "a1\na2\na3\n");
    std::string b = dir.write("b.conf", "b1\nb2\n");
    dir.write("a.conf.gtw", "stale backup\n");
    RecordingWriter w;
    EXPECT_FALSE(w.hasChanges());
    ASSERT_EQ(w.insertLine(lcp(b), 1, lcp("b0\n")), 0u);
    EXPECT_TRUE(w.hasChanges());
    ASSERT_EQ(w.deleteLine(lcp(a), 2), 0u);
    ASSERT_EQ(w.insertLine(lcp(a), 3, lcp("A")), 0u);
    ASSERT_EQ(w.insertLine(lcp(b), 3, lcp("b3\n")), 0u);
    ASSERT_EQ(w.write(), 0u);
    EXPECT_EQ(w.switched, (std::vector<std::string>{"b.conf", "a.conf"}));
    EXPECT_EQ(readFile(a), "a1\nA\na3\n");
    EXPECT_EQ(readFile(b), "b0\nb1\nb2\n\nb3\n");
    EXPECT_EQ(readFile(a + ".gtw"), "a1\na2\na3\n");
    EXPECT_EQ(readFile(b + ".gtw"), "b1\nb2\n");
    EXPECT_EQ(entries(dir.path),
              (std::set<std::string>{"a.conf", "a.conf.gtw", "b.conf", "b.conf.gtw"}));
}

TEST(ApacheConfigWriter, NothingQueuedTouchesNothing) {
    TempDir dir;
    dir.write("a.conf", "a\n");
    GTWApacheConfigWriter w;
    EXPECT_EQ(w.write(), 0u);
    EXPECT_EQ(entries(dir.path), std::set<std::string>{"a.conf"});
}

TEST(ApacheConfigWriter, KeepsModeOwnerAndLinks) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("available").c_str(), 0755), 0);
    std::string site = dir.write("available/site.conf", "<VirtualHost *:80>\n</VirtualHost>\n");
    std::string link = dir.file("site-link.conf");
    ASSERT_EQ(symlink(site.c_str(), link.c_str()), 0);
    ASSERT_EQ(chmod(site.c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(site.c_str(), 1, 2), 0);
    }
    GTWApacheConfigWriter w;
    ASSERT_EQ(w.insertLine(lcp(link), 2, lcp("ServerName shop\n")), 0u);
    ASSERT_EQ(w.write(), 0u);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(site.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1u);
        EXPECT_EQ(st.st_gid, 2u);
    }
    EXPECT_EQ(readFile(site), "<VirtualHost *:80>\nServerName shop\n</VirtualHost>\n");
    EXPECT_EQ(readFile(link + ".gtw"), "<VirtualHost *:80>\n</VirtualHost>\n");
    EXPECT_EQ(entries(dir.file("available")), std::set<std::string>{"site.conf"});
}

TEST(ApacheConfigWriter, FailuresLeaveEveryFilePresent) {
    TempDir dir;
    std::string a = dir.write("a.conf", "a\n");
    std::string b = dir.write("b.conf", "b\n");
    {
        RecordingWriter w;
        w.failAt = 2;
        w.insertLine(lcp(a), 1, lcp("new a\n"));
        w.insertLine(lcp(b), 1, lcp("new b\n"));
        EXPECT_EQ(w.write(), GTW_S_SYS_FAILED);
        EXPECT_EQ(readFile(a), "new a\na\n");
        EXPECT_EQ(readFile(b), "b\n");
    }
    EXPECT_EQ(entries(dir.path),
              (std::set<std::string>{"a.conf", "a.conf.gtw", "b.conf", "b.conf.gtw"}));

    // A file that cannot be read fails the write before anything is switched.
    std::string missing = dir.file("missing.conf");
    RecordingWriter w;
    w.insertLine(lcp(a), 1, lcp("again\n"));
    w.deleteLine(lcp(missing), 1);
    EXPECT_NE(w.write(), 0u);
    EXPECT_TRUE(w.switched.empty());
    EXPECT_EQ(readFile(a), "new a\na\n");
}

}  // namespace
