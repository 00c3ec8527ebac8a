#include "webplugin/core/file/stanza.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "webplugin/core/file/test_util.h"

using gtwtest::CapturedLog;
using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

// Reads every stanza and entry through the API into one line of text:
// "[stanza]key=value;key=(null);" or "ERR:<status>" when a call fails.
std::string readAll(const std::string& path, int flags = GTW_STZ_READ_ONLY) {
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(path.c_str(), flags, &st);
    if (h == nullptr) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "OPEN:%#x", st);
        return buf;
    }
    std::string out;
    while (h->stzStatus == 0 && h->stzStanza != nullptr) {
        out += "[" + std::string(h->stzStanza) + "]";
        int guard = 0;
        while (h->stzKey != nullptr && guard++ < 100) {
            out += std::string(h->stzKey) + "=" + (h->stzValue ? h->stzValue : "(null)") + ";";
            if (!gtwStzMoveNextEntry(h)) {
                break;
            }
        }
        if (h->stzStatus != 0 || !gtwStzMoveNextStanza(h)) {
            break;
        }
    }
    if (h->stzStatus != 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "ERR:%#x", h->stzStatus);
        out += buf;
    }
    gtwStzFileClose(h);
    return out;
}

struct SyntaxCase {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(StanzaSyntax, TableOfLines) {
    ASSERT_TRUE(gtwtest::kUtf8Locale);
    std::string longKey = "k=" + std::string(2045, 'x');  // 2047 bytes: one read
    const SyntaxCase cases[] = {
        {"plain", "[s]\nk=v\n", "[s]k=v;"},
        {"blanks around equals", "[s]\nk = v\n", "[s]k=v;"},
        {"padded", "[s]\n  k   =   v  \n", "[s]k=v;"},
        {"tabs", "[s]\n\tk\t=\tv\t\n", "[s]k=v;"},
        {"no value", "[s]\nk =\n", "[s]k=(null);"},
        {"comment as value", "[s]\nk = # note\n", "[s]k=(null);"},
        {"value with comment", "[s]\nk = a b # c\n", "[s]k=a b;"},
        {"hash inside value", "[s]\nk = a#b\n", "[s]k=a;"},
        {"quotes kept", "[s]\nk = \"a b\"\n", "[s]k=\"a b\";"},
        {"name untrimmed", "[ s ] rest\nk=v\n", "[ s ]k=v;"},
        {"name with colon", "[s:vh1]\nk=v\n", "[s:vh1]k=v;"},
        {"empty name", "[]\nk=v\n", "[]k=v;"},
        {"header without bracket", "[s\nk=v\n", "ERR:0x35f020c9"},
        {"entry without separator", "[s]\nnovalue\n", "ERR:0x35f020c7"},
        {"entry starting with equals", "[s]\n=v\n", "ERR:0x35f020c7"},
        {"CR LF line ends", "[s]\r\nk = v\r\n", "[s]k=v;"},
        {"comments and blanks", "# c\n\n   # indented\n[s]\n# c2\nk=v", "[s]k=v;"},
        {"entries before first header", "k0=v0\n[s]\nk=v\n", "[s]k=v;"},
        {"empty stanza", "[a]\n[b]\nk=v\n", "[a][b]k=v;"},
        {"repeated key", "[s]\nk=1\nk=2\n", "[s]k=1;k=2;"},
        {"repeated stanza, sequential", "[a]\nk=1\n[a]\nk=2\n", "[a]k=1;[a]k=2;"},
        {"invalid byte in comment", "[s]\n# \xff\nk=v\n", "ERR:0x35f0203b"},
        {"invalid byte before header", "# \xff\n[s]\nk=v\n", "ERR:0x35f0203b"},
        {"long line split, rest invalid", "[s]\n" + longKey + "yy\n",
         "[s]k=" + std::string(2045, 'x') + ";ERR:0x35f020c7"},
        {"long line split, rest valid", "[s]\n" + longKey + "b=1\n",
         "[s]k=" + std::string(2045, 'x') + ";b=1;"},
        {"bad line after an entry", "[a]\nk=1\nbad\n", "[a]k=1;ERR:0x35f020c7"},
    };
    TempDir dir;
    CapturedLog log;
    for (const auto& c : cases) {
        std::string p = dir.write("f.conf", c.text);
        EXPECT_EQ(readAll(p), c.expected) << c.name;
    }
}

TEST(StanzaSyntax, StanzaMovesPassOverBadEntries) {
    TempDir dir;
    CapturedLog log;
    std::string p = dir.write("f.conf", "[a]\nk=1\nbad line\n[b]\nk=v\n");
    uint32_t st = 1;
    gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), GTW_STZ_READ_ONLY, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(gtwStzMoveStanza(h, "b"), 1);
    EXPECT_STREQ(h->stzKey, "k");
    EXPECT_EQ(gtwStzValidate(h), 0);
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_NO_SEPARATOR);
    int32_t line = 0;
    const char* text = nullptr;
    EXPECT_EQ(gtwStzGetLineError(h, &line, &text), GTW_STZ_S_NO_SEPARATOR);
    EXPECT_EQ(line, 3);
    EXPECT_STREQ(text, "bad line");
    EXPECT_TRUE(log.has(0x35F020C6));
    gtwStzFileClose(h);
}

TEST(StanzaSyntax, MalformedSecretLineIsMasked) {
    TempDir dir;
    CapturedLog log;
    std::string p = dir.write("f.conf", "[a]\nzorb-password s3cret\n");
    EXPECT_EQ(readAll(p), "ERR:0x35f020c7");
    EXPECT_EQ(log.all().find("s3cret"), std::string::npos) << log.all();
}

TEST(StanzaIndex, FindsLastOfRepeatedStanzaAndRestartsEntries) {
    TempDir dir;
    std::string p = dir.write("f.conf", "[a]\nk=1\n[b]\n[a]\nk=2\nj\t= x\n");
    EXPECT_EQ(readAll(p, 9), "[a]k=2;j=x;[b][a]k=1;");
    uint32_t st = 0;
    gtwStanzaFile* seq = gtwStzFileOpen(p.c_str(), 1, &st);
    gtwStanzaFile* idx = gtwStzFileOpen(p.c_str(), 9, &st);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx->stzStream, nullptr);
    EXPECT_EQ(gtwStzMoveEntry(seq, "a", "k"), 1);
    EXPECT_STREQ(seq->stzValue, "1");
    EXPECT_EQ(gtwStzMoveEntry(idx, "a", "k"), 1);
    EXPECT_STREQ(idx->stzValue, "2");
    EXPECT_EQ(gtwStzStanzaSize(idx), 2);
    EXPECT_STREQ(idx->stzKey, "k");
    // Past the last entry: the sequential handle stays at the end, the index starts over.
    gtwStzMoveEntry(seq, "a", "k");
    EXPECT_EQ(gtwStzMoveNextEntry(seq), 1);
    EXPECT_EQ(seq->stzKey, nullptr);
    EXPECT_EQ(gtwStzMoveNextEntry(seq), 1);
    EXPECT_EQ(seq->stzKey, nullptr);
    gtwStzMoveNextEntry(idx);
    EXPECT_EQ(gtwStzMoveNextEntry(idx), 1);
    EXPECT_EQ(idx->stzKey, nullptr);
    EXPECT_EQ(gtwStzMoveNextEntry(idx), 1);
    EXPECT_STREQ(idx->stzKey, "k");
    // Empty stanza: found, no entry.
    EXPECT_EQ(gtwStzMoveStanza(idx, "b"), 1);
    EXPECT_EQ(idx->stzKey, nullptr);
    EXPECT_EQ(gtwStzMoveStanza(idx, "zz"), 0);
    // Edits through an index fail: its file is closed.
    gtwStzAddEntry(idx, "x", "y");
    EXPECT_EQ(idx->stzStatus, GTW_STZ_S_NOT_OPEN);
    gtwStzFileClose(seq);
    gtwStzFileClose(idx);
}

TEST(StanzaIndex, MalformedLineIsRecordedWithNumberAndText) {
    TempDir dir;
    CapturedLog log;
    std::string p = dir.write("f.conf", "[a]\nk=1\n\n[b]\nbroken\n[c]\nk=3\n");
    uint32_t st = 1;
    gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), 9, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st, 0u);
    int32_t line = 0;
    const char* text = nullptr;
    EXPECT_EQ(gtwStzGetLineError(h, &line, &text), GTW_STZ_S_NO_SEPARATOR);
    EXPECT_EQ(line, 5);
    EXPECT_STREQ(text, "broken");
    EXPECT_EQ(gtwStzValidate(h), 0);
    EXPECT_EQ(gtwStzMoveStanza(h, "a"), 1);
    gtwStzFileClose(h);
}

TEST(StanzaOpen, FlagsAndMissingFiles) {
    TempDir dir;
    CapturedLog log;
    std::string p = dir.write("f.conf", "[s]\nk=v\n");
    for (int flags : {0, 4, 16, 10, 32 | 1}) {
        uint32_t st = 0;
        EXPECT_EQ(gtwStzFileOpen(p.c_str(), flags, &st), nullptr) << flags;
        EXPECT_EQ(st, GTW_STZ_S_BAD_ARG) << flags;
    }
    for (int flags : {1, 2, 9, 5, 3}) {
        uint32_t st = 1;
        gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), flags, &st);
        ASSERT_NE(h, nullptr) << flags;
        EXPECT_EQ(st, 0u);
        EXPECT_STREQ(h->stzStanza, "s");
        EXPECT_STREQ(h->stzKey, "k");
        gtwStzFileClose(h);
    }
    uint32_t st = 0;
    EXPECT_EQ(gtwStzFileOpen(dir.file("missing").c_str(), 1, &st), nullptr);
    EXPECT_EQ(st, GTW_STZ_S_OPEN_FAILED);
    EXPECT_TRUE(log.has(0x35F02005));
}

// File permissions, as an ordinary user sees them.
TEST(StanzaOpen, PermissionsBind) {
    TempDir dir;
    chmod(dir.path.c_str(), 0755);
    std::string p = dir.write("f.conf", "[s]\nk = 1\n");
    std::string q = dir.write("g.conf", "[s]\nk = 1\n");
    chmod(p.c_str(), 0);
    chmod(q.c_str(), 0666);
    EXPECT_EXIT(
        {
            bool ok = gtwtest::dropPrivileges();
            gtwcfg_set_log_sink([](int, int, int, uint32_t, const char*) {});
            uint32_t st = 0;
            ok =
                ok && gtwStzFileOpen(p.c_str(), 1, &st) == nullptr && st == GTW_STZ_S_NO_PERMISSION;
            // No new file can be made in the directory: the edit fails, the file stays.
            gtwStanzaFile* h = gtwStzFileOpen(q.c_str(), GTW_STZ_UPDATE, &st);
            ok = ok && h != nullptr;
            if (h != nullptr) {
                gtwStzMoveStanza(h, "s");
                gtwStzAddEntry(h, "n", "2");
                ok = ok && h->stzStatus == GTW_STZ_S_UPDATE_FAILED;
                gtwStzFileClose(h);
            }
            ok = ok && readFile(q) == "[s]\nk = 1\n";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StanzaNavigation, EntryLookupsAndIteration) {
    TempDir dir;
    std::string p = dir.write("f.conf", "[s]\na=1\nb=2\na=3\n[t]\na=9\n");
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), 1, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gtwStzMoveEntry(h, "s", "a"), 1);
    EXPECT_STREQ(h->stzValue, "1");
    EXPECT_EQ(gtwStzMoveEntryInStanza(h, "a"), 1);  // already there: stays
    EXPECT_STREQ(h->stzValue, "1");
    EXPECT_EQ(gtwStzIterateEntryInStanza(h, "a"), 1);
    EXPECT_STREQ(h->stzValue, "3");
    EXPECT_EQ(gtwStzIterateEntryInStanza(h, "a"), 0);
    EXPECT_EQ(gtwStzMoveEntryInStanza(h, "zz"), 0);
    EXPECT_EQ(gtwStzMoveEntry(h, "s", "b"), 1);
    EXPECT_EQ(gtwStzStanzaSize(h), 3);
    EXPECT_STREQ(h->stzKey, "b");
    EXPECT_EQ(gtwStzMoveEntry(h, "t", "a"), 1);
    EXPECT_STREQ(h->stzValue, "9");
    EXPECT_EQ(gtwStzValidate(h), 1);
    gtwStzFileClose(h);
}

class StanzaEdit : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path;
    gtwStanzaFile* h = nullptr;
    void open(const std::string& text, int flags = GTW_STZ_UPDATE) {
        path = dir.write("f.conf", text);
        uint32_t st = 0;
        h = gtwStzFileOpen(path.c_str(), flags, &st);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { gtwStzFileClose(h); }
    std::string contents() { return readFile(path); }
};

TEST_F(StanzaEdit, AddExistingKeyChangesFirstOccurrence) {
    open("[s]\nk = 1\nk = 2\n");
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "k", "9");
    EXPECT_EQ(h->stzStatus, 0u);
    EXPECT_EQ(contents(), "[s]\nk = 9\nk = 2\n");
    EXPECT_STREQ(h->stzValue, "9");
    EXPECT_EQ(gtwStzMoveNextEntry(h), 1);
    EXPECT_STREQ(h->stzValue, "2");
}

TEST_F(StanzaEdit, AddNewKeyGoesBeforeNextHeader) {
    open("[s]\nk = 1\n# trailing comment\n\n[t]\nx = 1\n");
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "n", "new");
    EXPECT_EQ(h->stzStatus, 0u);
    EXPECT_EQ(contents(), "[s]\nk = 1\n# trailing comment\n\nn = new\n[t]\nx = 1\n");
    EXPECT_STREQ(h->stzKey, "n");
    gtwStzMoveStanza(h, "t");
    gtwStzAddEntry(h, "y", nullptr);
    EXPECT_EQ(contents(), "[s]\nk = 1\n# trailing comment\n\nn = new\n[t]\nx = 1\ny = \n");
}

TEST_F(StanzaEdit, AppendAfterLastLineWithoutLineEnd) {
    open("[s]\nk = 1");
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "n", "2");
    EXPECT_EQ(contents(), "[s]\nk = 1\nn = 2\n");
    gtwStzFileClose(h);
    open("[s]\nk = 1");
    gtwStzAddStanza(h, "t");
    EXPECT_EQ(contents(), "[s]\nk = 1\n[t]\n");
    EXPECT_STREQ(h->stzStanza, "t");
    EXPECT_EQ(h->stzKey, nullptr);
    gtwStzAddEntry(h, "a", "b");
    EXPECT_EQ(contents(), "[s]\nk = 1\n[t]\na = b\n");
}

TEST_F(StanzaEdit, ChangeToNullAndExistingStanza) {
    open("[s]\nk = 1\n[t]\nz = 0\n");
    gtwStzMoveEntry(h, "s", "k");
    gtwStzChangeValue(h, nullptr);
    EXPECT_EQ(h->stzStatus, 0u);
    EXPECT_EQ(h->stzValue, nullptr);
    EXPECT_EQ(contents(), "[s]\nk = \n[t]\nz = 0\n");
    gtwStzAddStanza(h, "t");
    EXPECT_EQ(contents(), "[s]\nk = \n[t]\nz = 0\n");
    EXPECT_STREQ(h->stzKey, "z");
}

TEST_F(StanzaEdit, DeleteAndInsert) {
    open("[s]\na = 1\nb = 2\n");
    EXPECT_EQ(gtwStzDeleteEntry(h, "s", "zz"), 0);
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_NOT_PRESENT);
    EXPECT_EQ(gtwStzDeleteEntry(h, "s", "a"), 1);
    EXPECT_EQ(contents(), "[s]\nb = 2\n");
    EXPECT_STREQ(h->stzKey, "a");  // the removed entry's texts stay
    gtwStzMoveEntry(h, "s", "b");
    gtwStzInsertEntry(h, "c", "3");
    EXPECT_EQ(contents(), "[s]\nc = 3\nb = 2\n");
    gtwStzMoveEntry(h, "s", "b");
    EXPECT_EQ(gtwStzDeleteCurrentEntry(h), 1);
    EXPECT_EQ(contents(), "[s]\nc = 3\n");
}

TEST_F(StanzaEdit, RefusedEdits) {
    open("[s]\nk = 1\n", GTW_STZ_READ_ONLY);
    gtwStzAddEntry(h, "x", "y");
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_READ_ONLY);
    gtwStzFileClose(h);
    open("[s]\nk = 1\n");
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "x", std::string(2100, 'v').c_str());
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_BAD_ARG);
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "x", "1\n[admin]\nk = injected");
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_BAD_ARG);
    gtwStzAddEntry(h, nullptr, "1");
    EXPECT_EQ(contents(), "[s]\nk = 1\n");
    // No current stanza.
    gtwStzMoveStanza(h, "nothere");
    gtwStzAddEntry(h, "a", "b");
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_NULL_ARG);
}

TEST(StanzaRewrite, FailedRewriteLeavesOriginalAndNoScratchFile) {
    TempDir dir;
    // A directory whose scratch-file path would pass 1023 bytes: no scratch file is made.
    std::string deep = dir.path;
    while (deep.size() < 1030) {
        deep += "/" + std::string(200, 'd');
        mkdir(deep.c_str(), 0700);
    }
    std::string p = deep + "/f.conf";
    { std::ofstream(p) << "[s]\nk = 1\n"; }
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), GTW_STZ_UPDATE, &st);
    ASSERT_NE(h, nullptr);
    CapturedLog log;
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "n", "2");
    EXPECT_EQ(h->stzStatus, GTW_STZ_S_UPDATE_FAILED);
    EXPECT_TRUE(log.has(0x35F02005));
    gtwStzFileClose(h);
    EXPECT_EQ(readFile(p), "[s]\nk = 1\n");
    EXPECT_EQ(std::system(("test \"$(ls -A " + deep + ")\" = f.conf").c_str()), 0);
}

TEST_F(StanzaEdit, RewriteKeepsPermissions) {
    open("[s]\nk = 1\n");
    chmod(path.c_str(), 0640);
    gtwStzMoveStanza(h, "s");
    gtwStzAddEntry(h, "k", "2");
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Edits on a copy of a real Debian unit file change only the lines they touch.
TEST(StanzaRealFile, EditsLeaveOtherBytesAlone) {
    std::string original =
        readFile(gtwtest::sourcePath("webplugin/core/file/testdata/console-getty.service"));
    ASSERT_FALSE(original.empty());
    TempDir dir;
    std::string p = dir.write("console-getty.service", original);
    uint32_t st = 0;
    gtwStanzaFile* h = gtwStzFileOpen(p.c_str(), GTW_STZ_UPDATE, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gtwStzValidate(h), 1);
    ASSERT_EQ(gtwStzMoveEntry(h, "Service", "Type"), 1);
    EXPECT_STREQ(h->stzValue, "idle");
    gtwStzChangeValue(h, "simple");
    ASSERT_EQ(gtwStzMoveEntry(h, "Unit", "After"), 1);
    EXPECT_STREQ(h->stzValue, "systemd-user-sessions.service plymouth-quit-wait.service");
    ASSERT_EQ(gtwStzIterateEntryInStanza(h, "After"), 1);
    EXPECT_STREQ(h->stzValue, "rc-local.service getty-pre.target");
    gtwStzMoveStanza(h, "Unit");
    gtwStzAddEntry(h, "Wants", "extra.target");
    EXPECT_EQ(gtwStzDeleteEntry(h, "Service", "TTYVHangup"), 1);
    gtwStzMoveStanza(h, "Install");
    gtwStzAddEntry(h, "Alias", "console.service");
    EXPECT_EQ(h->stzStatus, 0u);
    gtwStzFileClose(h);

    std::string expected = original;
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("Type=idle\n", "Type = simple\n");
    replace("\n[Service]", "\nWants = extra.target\n[Service]");
    replace("TTYVHangup=yes\n", "");
    expected += "Alias = console.service\n";
    EXPECT_EQ(readFile(p), expected);
}

}  // namespace
