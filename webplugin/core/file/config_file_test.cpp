#include "webplugin/core/file/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"

using gtwtest::CapturedLog;
using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

std::string roundTrip(const TempDir& dir, const std::string& text, uint32_t* status = nullptr) {
    std::string p = dir.write("f.conf", text);
    GTWConfigFile f;
    uint32_t st = f.read(p.c_str());
    if (status != nullptr) {
        *status = st;
    }
    if (st != 0) {
        return "READ:" + std::to_string(st);
    }
    st = f.write();
    if (st != 0) {
        return "WRITE:" + std::to_string(st);
    }
    return readFile(p);
}

TEST(ConfigFileModel, ReadAndWriteBack) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"writer's own form", "# head\n# more\n\n\n[a]\n# sc\nk = v\n# ec\nj = w\n\n\n[b]\nx = 1\n",
         "# head\n# more\n\n\n[a]\n# sc\nk = v\n# ec\nj = w\n\n\n[b]\nx = 1\n"},
        {"two blank lines before each header", "# head\n[a]\nk = v\n[b]\nx = 1\n",
         "# head\n\n\n[a]\nk = v\n\n\n[b]\nx = 1\n"},
        {"more blank lines are kept", "[a]\nk = v\n\n\n\n\n[b]\n", "\n\n[a]\nk = v\n\n\n\n\n[b]\n"},
        {"leading blanks of entries dropped", "[a]\n   k = v   \n", "\n\n[a]\nk = v\n"},
        {"comment between stanzas stays with the earlier one",
         "[a]\nk = v\n# about b\n\n\n[b]\nx = 1\n", "\n\n[a]\nk = v\n# about b\n\n\n[b]\nx = 1\n"},
        {"CR LF header", "[a]\r\nk = v\r\n", "\n\n[a]\nk = v\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(dir, c.in), c.out) << c.name;
    }
    uint32_t st = 0;
    roundTrip(dir, "# only\n\n# comments\n", &st);
    EXPECT_EQ(st, GTWCFGFILE_S_EOF);
}

TEST(ConfigFileModel, KeysValuesAndMatching) {
    TempDir dir;
    std::string p = dir.write("f.conf",
                              "[vhost]\nk = v\nk=v\nm = two words\n  # indented\n[vhost:a]\n"
                              "[vhost:b]\n[other]\n");
    GTWConfigFile f;
    ASSERT_EQ(f.read(p.c_str()), 0u);
    GTWList<GTWConfigFileStanza> found(false);
    ASSERT_EQ(f.findStanzas("[vhost]", found), 0u);
    EXPECT_EQ(found.entries(), 3u);
    GTWList<GTWConfigFileStanza> none(false);
    f.findStanzas("vhost", none);
    EXPECT_EQ(none.entries(), 0u);
    GTWConfigFileStanza* s = found.getAt(0);
    std::vector<std::string> keys;
    for (auto it = s->getEntries().begin(); !it.atEnd(); ++it) {
        keys.push_back(std::string((*it)->getKey().getData()) + "|" + (*it)->getValue().getData());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"k|v", "k|v", "m|two", "#|"}));
    // Both spellings of the entry are the key k.
    GTWList<GTWConfigFileEntry> ks(false);
    s->findEntries("k", ks);
    EXPECT_EQ(ks.entries(), 2u);

    // Copies are deep: the copy lives on after its source changes.
    GTWConfigFileStanza copy(nullptr, *s);
    ASSERT_TRUE(copy.copied());
    ASSERT_EQ(f.addStanza(copy), 0u);
    ASSERT_EQ(f.write(), 0u);
    EXPECT_EQ(readFile(p),
              "\n\n[vhost]\nk = v\nk=v\nm = two words\n# indented\n\n\n[vhost:a]\n\n\n[vhost:b]\n"
              "\n\n[other]\n\n\n[vhost]\nk = v\nk=v\nm = two words\n# indented\n");
}

// The key ends at the first blank or "="; the value is the first word after the "=".
TEST(ConfigFileModel, KeyAndValueWhateverTheBlanksAroundTheEqualsSign) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"workers = 8", "workers", "8"},   {"workers=8", "workers", "8"},
        {"workers= 8", "workers", "8"},    {"workers =8", "workers", "8"},
        {"workers\t=\t8", "workers", "8"}, {"m=two words", "m", "two"},
        {"url = a=b", "url", "a=b"},       {"stray", "stray", ""},
        {"k =", "k", ""},                  {"=v", "", "v"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string p = dir.write("f.conf", std::string("[a]\n") + c.line + "\n");
        GTWConfigFile f;
        ASSERT_EQ(f.read(p.c_str()), 0u) << c.line;
        GTWList<GTWConfigFileStanza> found(false);
        ASSERT_EQ(f.findStanzas("[a]", found), 0u);
        ASSERT_EQ(found.entries(), 1u);
        const GTWConfigFileEntry* e = found.getAt(0)->getEntries().getAt(0);
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_STREQ(e->getKey().getData(), c.key) << c.line;
        EXPECT_STREQ(e->getValue().getData(), c.value) << c.line;
        EXPECT_STREQ(e->getLine().getData(), c.line) << "the line is written back as read";
    }
}

TEST(ConfigFileModel, WriteKeepsBackupAndReplacesAtomically) {
    TempDir dir;
    std::string original = "[a]\nk = v\n";
    std::string p = dir.write("f.conf", original);
    chmod(p.c_str(), 0640);
    GTWConfigFile f;
    ASSERT_EQ(f.read(p.c_str()), 0u);
    ASSERT_EQ(f.write(), 0u);
    EXPECT_EQ(readFile(p + ".bck"), original);
    EXPECT_EQ(readFile(p), "\n\n[a]\nk = v\n");
    struct stat st {};
    stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A later write keeps the backup that the first one made.
    ASSERT_EQ(f.write(), 0u);
    EXPECT_EQ(readFile(p + ".bck"), original);

    // A file that is gone: nothing is written.
    unlink(p.c_str());
    EXPECT_NE(f.write(), 0u);
    EXPECT_NE(access(p.c_str(), F_OK), 0);

    CapturedLog log;
    GTWConfigFile missing;
    EXPECT_EQ(missing.read(dir.file("none.conf").c_str()), GTWCFGFILE_S_FILE_OPEN);
    EXPECT_TRUE(log.has(0x35F02005));
    // A directory where no new file can be made: the write fails, the file stays.
    chmod(dir.path.c_str(), 0755);
    std::string g = dir.write("g.conf", original);
    chmod(g.c_str(), 0666);
    EXPECT_EXIT(
        {
            bool ok = gtwtest::dropPrivileges();
            gtwcfg_set_log_sink([](int, int, int, uint32_t, const char*) {});
            GTWConfigFile model;
            ok = ok && model.read(g.c_str()) == 0 && model.write() != 0 && readFile(g) == original;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ConfigFileModel, LongLinesAreReadAsTwo) {
    TempDir dir;
    std::string longLine = "k = " + std::string(2100, 'x');
    std::string out = roundTrip(dir, "[a]\n" + longLine + "\n");
    EXPECT_EQ(out, "\n\n[a]\n" + longLine.substr(0, 2047) + "\n" + longLine.substr(2047) + "\n");
}

}  // namespace
