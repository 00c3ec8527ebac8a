// The file-system object: path parsing, examination, delete, move, copy, parents, listing and
// tree removal and copy, on real files in a temporary directory.
#include "reverseproxy/utils/filesystem/ksw_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

// Exposes the parse and the share-root flag.
class ParsedFile : public KSWFile {
  public:
    explicit ParsedFile(const char* path) : KSWFile(path) {}
    bool parseSetsShareRoot() {
        m_share_root = false;
        parsePath();
        return m_share_root;
    }
    bool shareRootAfterExamination() const { return m_share_root; }
    const char* ext() const { return m_ext.getChars(); }
};

using vrwebtest::slurp;
using vrwebtest::TempDir;

std::set<std::string> names(const KSWFile& dir) {
    VRWList<ZUTF8String> list;
    EXPECT_EQ(dir.listChildren(list), 0u);
    std::set<std::string> out;
    for (auto* n = list.head(); n != nullptr; n = n->next) {
        out.insert(n->item->getChars());
    }
    return out;
}

}  // namespace

TEST(KSWFile, ParseTable) {
    struct Case {
        const char* in;
        const char* path;
        const char* parent;
        const char* base;
        const char* ext;
        bool share_root;
    };
    const Case cases[] = {
        {"a//b///c/", "a/b/c", "a/b", "c", "", false},
        {"./x.tar.gz", "x.tar.gz", ".", "x.tar.gz", "gz", false},
        {"dir/.profile", "dir/.profile", "dir", ".profile", "", false},
        {"dir/name.", "dir/name.", "dir", "name.", "", false},
        {"//server/share", "//server/share", "//server", "share", "", true},
        {"//server/share/dir", "//server/share/dir", "//server/share", "dir", "", false},
        {"//x", "//x", "//", "x", "", false},
        {"//", "//", "", "//", "", false},
        {"/", "/", "", "/", "", false},
        {"/..", "/..", "", "/", "", false},
        {"/.", "/.", "", "/", "", false},
        {"..", "..", "", "..", "", false},
        {"file.txt", "file.txt", ".", "file.txt", "txt", false},
        {"/x", "/x", "/", "x", "", false},
        {"/etc//hosts", "/etc/hosts", "/etc", "hosts", "", false},
    };
    for (const Case& c : cases) {
        ParsedFile f(c.in);
        EXPECT_STREQ(f.getUTF8Path().getChars(), c.path) << c.in;
        EXPECT_STREQ(f.getParentDir().getChars(), c.parent) << c.in;
        EXPECT_STREQ(f.getBaseName().getChars(), c.base) << c.in;
        EXPECT_STREQ(f.ext(), c.ext) << c.in;
        EXPECT_FALSE(f.shareRootAfterExamination()) << c.in;  // consumed by the examination
        EXPECT_EQ(f.parseSetsShareRoot(), c.share_root) << c.in;
    }
}

TEST(KSWFile, Examination) {
    TempDir dir;
    std::string file = dir.write("data.bin", std::string(5000, 'x'));
    KSWFile f(file.c_str());
    EXPECT_TRUE(f.exists());
    EXPECT_FALSE(f.isDirectory());
    EXPECT_FALSE(f.isExecutable());
    EXPECT_TRUE(f.isReadable());
    EXPECT_TRUE(f.isWritable());
    EXPECT_EQ(f.getLength(), 5000u);
    EXPECT_GT(f.getLastModTime(), 0);
    chmod(file.c_str(), 0700);
    f.statSelf();
    EXPECT_TRUE(f.isExecutable());

    KSWFile d(dir.path.c_str());
    EXPECT_TRUE(d.isDirectory());
    EXPECT_FALSE(d.isExecutable());  // only a regular file counts
    KSWFile child(d, "data.bin");
    EXPECT_TRUE(child.exists());
    KSWFile grown(dir.path.c_str());
    grown.becomeChild("data.bin");
    EXPECT_EQ(grown.getLength(), 5000u);

    KSWFile missing((dir / "none").c_str());
    EXPECT_FALSE(missing.exists());
    EXPECT_FALSE(missing.fileSystemError());
    KSWFile below((file + "/x").c_str());  // a component that is not a directory
    EXPECT_FALSE(below.exists());
    EXPECT_FALSE(below.fileSystemError());

    symlink("/etc", (dir / "link").c_str());
    KSWFile link((dir / "link").c_str());
    EXPECT_TRUE(link.isSymlink());
    EXPECT_FALSE(link.isDirectory());

    KSWFile bad("/tmp/\xFF\xFE");
    EXPECT_TRUE(bad.convError());
    EXPECT_FALSE(bad.exists());
    EXPECT_TRUE(bad.getLCPath().isEmpty());
    EXPECT_TRUE(KSWFile::isAlias_utf8("/docs/PROGRA~1/x"));
    EXPECT_FALSE(KSWFile::isAlias_lcp("/docs/x"));
}

TEST(KSWFile, DeleteMoveCopy) {
    TempDir dir;
    KSWFile none((dir / "none").c_str());
    EXPECT_EQ(none.deleteFile(), 0u);

    std::string a = dir.write("a", "alpha");
    chmod(a.c_str(), 0600);
    KSWFile fa(a.c_str());
    EXPECT_EQ(fa.copyFile((dir / "b").c_str()), 0u);
    EXPECT_EQ(slurp(dir / "b"), "alpha");
    struct stat st {};
    stat((dir / "b").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner-only mode stays
    dir.write("c", "old contents, longer");
    EXPECT_EQ(fa.copyFile((dir / "c").c_str()), 0u);  // replaces
    EXPECT_EQ(slurp(dir / "c"), "alpha");

    mkdir((dir / "empty").c_str(), 0700);
    EXPECT_EQ(fa.copyFile((dir / "empty").c_str()), 0u);  // an empty directory gives way
    EXPECT_EQ(slurp(dir / "empty"), "alpha");
    mkdir((dir / "full").c_str(), 0700);
    dir.write("full/x", "x");
    EXPECT_EQ(fa.copyFile((dir / "full").c_str()), 0x38AD52FBu);

    // A link planted at the destination is replaced, its target left alone.
    std::string target = dir.write("target", "keep");
    symlink(target.c_str(), (dir / "planted").c_str());
    EXPECT_EQ(fa.copyFile((dir / "planted").c_str()), 0u);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(slurp(dir / "planted"), "alpha");

    EXPECT_EQ(none.copyFile((dir / "z").c_str()), 0x38AD5300u);
    KSWFile d(dir.path.c_str());
    EXPECT_EQ(d.copyFile((dir / "z").c_str()), 0x38AD5300u);
    EXPECT_EQ(d.moveFile((dir / "z").c_str()), 0x38AD52FCu);
    EXPECT_EQ(none.moveFile((dir / "z").c_str()), 0x38AD52FCu);

    KSWFile fb((dir / "b").c_str());
    EXPECT_EQ(fb.moveFile((dir / "c").c_str()), 0u);  // over an existing file
    EXPECT_FALSE(KSWFile((dir / "b").c_str()).exists());
    EXPECT_EQ(slurp(dir / "c"), "alpha");

    KSWFile fc((dir / "c").c_str());
    EXPECT_EQ(fc.deleteFile(), 0u);
    EXPECT_FALSE(fc.exists());
    KSWFile full((dir / "full").c_str());
    EXPECT_EQ(full.deleteFile(), 0x38AD52FBu);
    KSWFile e((dir / "full/x").c_str());
    EXPECT_EQ(e.deleteFile(), 0u);
    full.statSelf();
    EXPECT_EQ(full.deleteFile(), 0u);  // now empty
}

TEST(KSWFile, StreamsParentsAndListing) {
    TempDir dir;
    KSWFile f((dir / "deep/er/file.txt").c_str());
    EXPECT_EQ(f.makeParent(), 0u);
    EXPECT_TRUE(KSWFile((dir / "deep/er").c_str()).isDirectory());
    FileOutStream* out = nullptr;
    ASSERT_EQ(f.openFile(&out), 0u);
    uint64_t n = 0;
    EXPECT_EQ(out->doWrite("hello", 5, &n), 0u);
    delete out;
    f.statSelf();
    EXPECT_EQ(f.getLength(), 5u);
    FileInStream* in = nullptr;
    ASSERT_EQ(f.openFile(&in), 0u);
    delete in;
    KSWFile missing((dir / "no/such").c_str());
    EXPECT_NE(missing.openFile(&in), 0u);
    EXPECT_EQ(in, nullptr);

    KSWFile root_child("/x-not-there");
    EXPECT_EQ(root_child.makeParent(), 0u);
    KSWFile under_file((dir / "deep/er/file.txt/sub/x").c_str());
    EXPECT_EQ(under_file.makeParent(), 0x38AD52F7u);

    EXPECT_EQ(names(KSWFile((dir / "deep").c_str())), (std::set<std::string>{"er"}));
    mkdir((dir / "void").c_str(), 0700);
    EXPECT_TRUE(names(KSWFile((dir / "void").c_str())).empty());
    VRWList<ZUTF8String> list;
    EXPECT_EQ(KSWFile((dir / "nothing").c_str()).listChildren(list), 0x38CF042Fu);
    EXPECT_EQ(list.count(), 0u);
}

TEST(KSWFile, RemoveDirectoryStaysInsideTheTree) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0700);
    dir.write("outside/precious", "keep");
    mkdir((dir / "tree").c_str(), 0700);
    mkdir((dir / "tree/sub").c_str(), 0700);
    dir.write("tree/sub/f", "1");
    dir.write("tree/g", "2");
    symlink((dir / "outside").c_str(), (dir / "tree/link").c_str());
    symlink((dir / "outside").c_str(), (dir / "tree/sub/link2").c_str());
    KSWFile tree((dir / "tree").c_str());
    EXPECT_EQ(tree.removeDirectory(), 0u);
    EXPECT_FALSE(KSWFile((dir / "tree").c_str()).exists());
    EXPECT_EQ(slurp(dir / "outside/precious"), "keep");

    // A link given as the tree itself is removed, not followed.
    symlink((dir / "outside").c_str(), (dir / "top").c_str());
    KSWFile top((dir / "top").c_str());
    EXPECT_EQ(top.removeDirectory(), 0u);
    EXPECT_EQ(slurp(dir / "outside/precious"), "keep");
}

// The examination made when the object was built may be stale by the time of the removal:
// what the path names then decides, and a link found there is removed, never followed.
TEST(KSWFile, RemovalActsOnWhatThePathNamesNow) {
    TempDir dir;
    auto precious = [&] { return slurp(dir / "outside/precious"); };
    mkdir((dir / "outside").c_str(), 0700);
    dir.write("outside/precious", "keep");

    // Examined as a directory, then replaced by a link to another tree.
    mkdir((dir / "tree").c_str(), 0700);
    KSWFile tree((dir / "tree").c_str());
    ASSERT_TRUE(tree.isDirectory());
    rmdir((dir / "tree").c_str());
    symlink((dir / "outside").c_str(), (dir / "tree").c_str());
    EXPECT_EQ(tree.removeDirectory(), 0u);
    EXPECT_EQ(precious(), "keep");
    struct stat st {};
    EXPECT_NE(lstat((dir / "tree").c_str(), &st), 0);  // the link itself went

    struct Case {
        const char* name;
        std::function<void(const std::string&)> before;  // makes the examined state
        std::function<void(const std::string&)> after;   // changes it before the delete
    } cases[] = {
        {"created after", [](const std::string&) {},
         [&](const std::string& p) { std::ofstream(p) << "new"; }},
        {"removed after", [](const std::string& p) { std::ofstream(p) << "old"; },
         [](const std::string& p) { unlink(p.c_str()); }},
        {"file became a link", [](const std::string& p) { std::ofstream(p) << "old"; },
         [&](const std::string& p) {
             unlink(p.c_str());
             symlink((dir / "outside").c_str(), p.c_str());
         }},
        {"directory became a link", [](const std::string& p) { mkdir(p.c_str(), 0700); },
         [&](const std::string& p) {
             rmdir(p.c_str());
             symlink((dir / "outside/precious").c_str(), p.c_str());
         }},
        {"directory became a file", [](const std::string& p) { mkdir(p.c_str(), 0700); },
         [](const std::string& p) {
             rmdir(p.c_str());
             std::ofstream(p) << "x";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = dir / "victim";
        c.before(p);
        KSWFile f(p.c_str());
        c.after(p);
        EXPECT_EQ(f.deleteFile(), 0u);
        EXPECT_FALSE(f.exists());
        EXPECT_NE(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(precious(), "keep");
    }
}

// Directories in the tree swapped for links to another tree while the walk goes on: the walk
// holds each directory open and removes entries relative to it, so nothing outside goes.
TEST(KSWFile, RemoveDirectoryWithLinksSwappedInMidWalk) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0700);
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 4; ++i) {
            dir.write("outside/precious" + std::to_string(i), "keep");
        }
        mkdir((dir / "tree").c_str(), 0700);
        for (int i = 0; i < 4; ++i) {
            std::string sub = dir / ("tree/sub" + std::to_string(i));
            mkdir(sub.c_str(), 0700);
            std::ofstream(sub + "/f") << "1";
            symlink((dir / "outside").c_str(), (dir / ("tree/swap" + std::to_string(i))).c_str());
        }
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                for (int i = 0; i < 4; ++i) {
                    std::string a = dir / ("tree/sub" + std::to_string(i));
                    std::string b = dir / ("tree/swap" + std::to_string(i));
                    renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
                }
            }
        });
        KSWFile tree((dir / "tree").c_str());
        tree.removeDirectory();
        stop = true;
        swapper.join();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(slurp(dir / ("outside/precious" + std::to_string(i))), "keep")
                << "round " << round;
        }
        std::string clear = "rm -rf '" + (dir / "tree") + "'";
        ASSERT_EQ(std::system(clear.c_str()), 0);
    }
}

// One entry that cannot be deleted: everything else goes and its failure is returned. File
// rights bind only without root's rights, so the scenario runs in a child that gives them up.
TEST(KSWFileDeathTest, RemoveDirectoryGoesOnPastAnUndeletableEntry) {
    TempDir dir;
    mkdir((dir / "t2").c_str(), 0700);
    mkdir((dir / "t2/locked").c_str(), 0700);
    dir.write("t2/locked/stuck", "s");
    dir.write("t2/free", "f");
    EXPECT_EXIT(
        {
            if (geteuid() == 0) {
                std::string own = "chown -R 65534:65534 '" + dir.path + "'";
                if (std::system(own.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                    std::exit(2);
                }
            }
            chmod((dir / "t2/locked").c_str(), 0500);
            KSWFile t2((dir / "t2").c_str());
            uint32_t st = t2.removeDirectory();
            bool free_gone = !KSWFile((dir / "t2/free").c_str()).exists();
            bool stuck_kept = KSWFile((dir / "t2/locked/stuck").c_str()).exists();
            std::exit(st == 0x38AD50B2u && free_gone && stuck_kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KSWFile, CopyDirectoryOfAnInstalledDocumentationTree) {
    const char* source = "/usr/share/doc/valgrind";
    KSWFile src(source);
    ASSERT_TRUE(src.isDirectory()) << "the valgrind package's documentation";
    TempDir dir;
    std::string dest = dir / "copy";
    EXPECT_EQ(src.copyDirectory(dest.c_str()), 0u);
    EXPECT_EQ(
        std::system(("diff -r '" + std::string(source) + "' '" + dest + "' >/dev/null").c_str()),
        0);
    // Again over the copy: files are overwritten, the trees stay equal.
    EXPECT_EQ(src.copyDirectory(dest.c_str()), 0u);
    EXPECT_EQ(
        std::system(("diff -r '" + std::string(source) + "' '" + dest + "' >/dev/null").c_str()),
        0);

    // Into itself: refused, nothing made.
    mkdir((dir / "self").c_str(), 0700);
    dir.write("self/f", "x");
    KSWFile self((dir / "self").c_str());
    EXPECT_EQ(self.copyDirectory((dir / "self/inner").c_str()), 0x389D51D6u);
    EXPECT_FALSE(KSWFile((dir / "self/inner").c_str()).exists());
    EXPECT_EQ(self.copyDirectory((dir / "self").c_str()), 0x389D51D6u);
    KSWFile plain((dir / "self/f").c_str());
    EXPECT_EQ(plain.copyDirectory((dir / "other").c_str()), 0x389D51D6u);
}

// The source of a plain-file copy is opened without following a link: a link there (from the
// start, or swapped in after the examination) is refused and its target is not read.
TEST(KSWFile, CopyFileRefusesALinkAsItsSource) {
    TempDir dir;
    std::string secret = dir.write("secret", "not for copies");
    struct Case {
        const char* name;
        bool swappedAfter;  // a file when examined, a link when copied
    } cases[] = {{"a link when examined", false}, {"swapped in after", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        unlink(src.c_str());
        unlink(dst.c_str());
        if (c.swappedAfter) {
            dir.write("src", "plain");
        } else {
            ASSERT_EQ(symlink(secret.c_str(), src.c_str()), 0);
        }
        KSWFile f(src.c_str());
        if (c.swappedAfter) {
            unlink(src.c_str());
            ASSERT_EQ(symlink(secret.c_str(), src.c_str()), 0);
        }
        EXPECT_NE(f.copyFile(dst.c_str()), 0u);
        EXPECT_NE(slurp(dst), "not for copies");
    }
    // A pipe swapped in for the file is refused, not read (which would wait for a writer).
    std::string src = dir / "fifo-src";
    dir.write("fifo-src", "plain");
    KSWFile f(src.c_str());
    unlink(src.c_str());
    ASSERT_EQ(mkfifo(src.c_str(), 0600), 0);
    EXPECT_NE(f.copyFile((dir / "fifo-dst").c_str()), 0u);
}

// The tree copy copies a link as a link (its target is neither followed nor copied), and
// walks by descriptor: a directory swapped for a link to another tree mid-walk never brings
// that tree's files into the copy.
TEST(KSWFile, CopyDirectoryCopiesLinksAsLinksAndStaysInsideTheTree) {
    TempDir dir;
    mkdir((dir / "outside").c_str(), 0700);
    dir.write("outside/f", "secret");
    mkdir((dir / "tree").c_str(), 0700);
    dir.write("tree/plain", "p");
    symlink((dir / "outside").c_str(), (dir / "tree/dirlink").c_str());
    symlink((dir / "outside/f").c_str(), (dir / "tree/filelink").c_str());
    KSWFile tree((dir / "tree").c_str());
    ASSERT_EQ(tree.copyDirectory((dir / "copy").c_str()), 0u);
    for (const char* name : {"dirlink", "filelink"}) {
        KSWFile l((dir / "copy/" + name).c_str());
        EXPECT_TRUE(l.isSymlink()) << name;
    }
    EXPECT_EQ(slurp(dir / "copy/plain"), "p");
    EXPECT_EQ(vrwebtest::run("grep -rl secret '" + (dir / "copy") + "' 2>/dev/null"), "");

    std::string clear = "rm -rf '" + (dir / "tree") + "' '" + (dir / "copy") + "'";
    ASSERT_EQ(std::system(clear.c_str()), 0);
    int leaks = 0;
    for (int round = 0; round < 100 && leaks == 0; ++round) {
        mkdir((dir / "tree").c_str(), 0700);
        for (int i = 0; i < 4; ++i) {
            std::string sub = dir / ("tree/sub" + std::to_string(i));
            mkdir(sub.c_str(), 0700);
            for (int k = 0; k < 8; ++k) {
                std::ofstream(sub + "/f" + std::to_string(k)) << "1";
            }
            std::ofstream(sub + "/f") << "1";
            symlink((dir / "outside").c_str(), (dir / ("tree/swap" + std::to_string(i))).c_str());
        }
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                for (int i = 0; i < 4; ++i) {
                    std::string a = dir / ("tree/sub" + std::to_string(i));
                    std::string b = dir / ("tree/swap" + std::to_string(i));
                    renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
                }
            }
        });
        KSWFile t((dir / "tree").c_str());
        t.copyDirectory((dir / "copy").c_str());
        stop = true;
        swapper.join();
        if (!vrwebtest::run("grep -rl secret '" + (dir / "copy") + "' 2>/dev/null").empty()) {
            ++leaks;
        }
        ASSERT_EQ(std::system(clear.c_str()), 0);
        ASSERT_EQ(slurp(dir / "outside/f"), "secret");
    }
    EXPECT_EQ(leaks, 0);
}

// A move acts on what the paths name when it runs: a source gone or turned into a directory
// since its examination fails the move and leaves the destination as it was.
TEST(KSWFile, MoveFileOnAStaleExaminationKeepsTheDestination) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> after;  // changes the source after examination
    } cases[] = {
        {"source removed", [](const std::string& p) { unlink(p.c_str()); }},
        {"source became a directory",
         [](const std::string& p) {
             unlink(p.c_str());
             mkdir(p.c_str(), 0700);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = dir.write("src", "new");
        std::string dst = dir.write("dst", "keep");
        KSWFile f(src.c_str());
        c.after(src);
        EXPECT_EQ(f.moveFile(dst.c_str()), 0x38AD52FCu);
        EXPECT_EQ(slurp(dst), "keep");
        rmdir(src.c_str());
    }
    // A link at the destination is replaced, its target left alone; a link as the source
    // moves as a link.
    std::string target = dir.write("target", "keep");
    std::string src = dir.write("src", "new");
    symlink(target.c_str(), (dir / "planted").c_str());
    EXPECT_EQ(KSWFile(src.c_str()).moveFile((dir / "planted").c_str()), 0u);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(slurp(dir / "planted"), "new");
    symlink(target.c_str(), (dir / "alink").c_str());
    EXPECT_EQ(KSWFile((dir / "alink").c_str()).moveFile((dir / "moved").c_str()), 0u);
    EXPECT_TRUE(KSWFile((dir / "moved").c_str()).isSymlink());
    EXPECT_EQ(slurp(target), "keep");
}
