/*
 * Checks the stanza cursor and the line scan against small files whose content stands next to the
 * expected result. A fixture test writes its text to a temporary directory, opens it, moves the
 * cursor and compares the handle's fields after each step. The return value tells whether a move
 * worked, while a null name tells that the walk has run out, so the tests check both. One test
 * walks real files and compares the result with what Python's configparser reads from them, and
 * another compares the scan's records with a full expected list.
 */
#include "webruntime/webcore/stanza.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Gives each test its own directory and closes the handle left in h_ when the test ends. open()
// overwrites h_ without closing the earlier handle, so a test that opens twice must close the
// first one itself and reset h_ to null.
class StanzaFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/stanza_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (h_ != nullptr) {
            stzFileClose(h_);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string& text, const char* name = "f.conf") {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps "\r\n" and byte counts as given. The temporary stream is destroyed at
        // the end of this statement, so the text is flushed and the file closed before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    stzFile* open(const std::string& text, int flags = STZ_READ) {
        // Starts at a value other than 0, so the check below proves that a successful open stores
        // 0 itself.
        int err = -1;
        h_ = stzFileOpen(write(text).c_str(), flags, &err);
        EXPECT_EQ(err, 0);
        return h_;
    }
    std::string dir_;
    stzFile* h_ = nullptr;
};

// Makes null printable and distinct from an empty text: a null value compares as "<null>", not as
// "". It also avoids building a std::string from a null pointer, which is undefined.
std::string str(const char* s) {
    return s == nullptr ? "<null>" : s;
}

}  // namespace

// Entries before the first header belong to no stanza. The open still succeeds, but leaves no
// current stanza, and a lookup finds nothing.
TEST_F(StanzaFile, NoHeaderMeansNoStanza) {
    stzFile* h = open("a = 1\nb = 2\n");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->stanzaName, nullptr);
    EXPECT_EQ(stzMoveEntry(h, "x", "a"), 0);
}

// The text between the brackets is not trimmed, so "[ a b ]" is found as " a b " and not as "a b";
// what follows the bracket is ignored. "[]" gives an empty name, which differs from the null that
// marks the end. Opening already puts the cursor on the first entry of the first stanza.
TEST_F(StanzaFile, NamesAreTakenUnchanged) {
    stzFile* h = open("[]\nk = v\n[ a b ] trailing\nmy key = v2\n");
    EXPECT_STREQ(h->stanzaName, "");
    EXPECT_STREQ(h->entryName, "k");
    ASSERT_EQ(stzMoveNextStanza(h), 1);
    EXPECT_STREQ(h->stanzaName, " a b ");
    EXPECT_STREQ(h->entryName, "my key");
    EXPECT_STREQ(h->value, "v2");
    EXPECT_EQ(stzMoveEntry(h, " a b ", "my key"), 1);
}

// Covers where a value ends. The entry's name matters for '#': "key = a#b" is cut to "a", while
// "substring = a#b" keeps "a#b" and "policy-attr-separator = #" keeps "#" without STZ_LITERAL. The
// first '=' splits the line, outer white space and a trailing '\r' go, inner spaces stay, and a
// value with nothing left is null.
TEST_F(StanzaFile, ValuesAndComments) {
    struct {
        const char* line;
        const char* name;
        const char* value;
        int flags;
    } cases[] = {
        {"key = value # note", "key", "value", STZ_READ},
        {"key = # note", "key", nullptr, STZ_READ},
        {"key =", "key", nullptr, STZ_READ},
        {"key =   \t", "key", nullptr, STZ_READ},
        {"substring = a#b ", "substring", "a#b", STZ_READ},
        {"policy-attr-separator = #", "policy-attr-separator", "#", STZ_READ},
        {"key = a#b # c ", "key", "a#b # c", STZ_READ | STZ_LITERAL},
        {"key = a#b", "key", "a", STZ_READ | STZ_NOLOCK},
        {"  key\t=\tv  w  ", "key", "v  w", STZ_READ},
        {"key = v\r", "key", "v", STZ_READ},
        {"a=b=c", "a", "b=c", STZ_READ},
    };
    for (auto& c : cases) {
        stzFile* h = open(std::string("[s]\n") + c.line + "\n", c.flags);
        ASSERT_NE(h, nullptr) << c.line;
        EXPECT_EQ(str(h->entryName), str(c.name)) << c.line;
        EXPECT_EQ(str(h->value), str(c.value)) << c.line;
        stzFileClose(h);
        // Without this reset TearDown would close the same handle a second time, or the last one
        // if the loop ends early.
        h_ = nullptr;
    }
    // A blank line between comment lines does not break the group. Each line loses its
    // indentation, and they are joined by '\n' with none at the end. The next entry has no comment
    // lines before it, so the field goes back to null.
    stzFile* h = open("[s]\n# one\n\n  # two\nk = v\nj = w\n");
    EXPECT_STREQ(h->comment, "# one\n# two");
    ASSERT_EQ(stzMoveNextEntry(h), 1);
    EXPECT_EQ(h->comment, nullptr);
}

// A refused line ends the walk altogether: the cursor goes to the end of the file, offset 24 here,
// instead of staying in [s] or going on to [t]. Both names become null, and moving to the first
// stanza starts afresh.
TEST_F(StanzaFile, LineWithoutSeparatorIsErrorFive) {
    stzFile* h = open("[s]\na = 1\njust text\n[t]\n");
    ASSERT_EQ(stzMoveNextEntry(h), 0);
    EXPECT_STREQ(h->error, stzGetErrorDescription(STZ_ERR_NO_SEPARATOR));
    EXPECT_STREQ(h->error, "No separator between entry name and value");
    EXPECT_EQ(h->stanzaName, nullptr);
    EXPECT_EQ(h->entryName, nullptr);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/f.conf").c_str(), &st), 0);
    EXPECT_EQ(h->entryPos, static_cast<uint32_t>(st.st_size));
    EXPECT_EQ(ftell(h->stream), st.st_size);
    // The next operation clears the error.
    EXPECT_EQ(stzMoveFirstStanza(h), 1);
    EXPECT_EQ(h->error, nullptr);
}

TEST_F(StanzaFile, HeaderWithoutBracketIsErrorSix) {
    stzFile* h = open("[s]\na = 1\n[broken\n");
    EXPECT_EQ(stzMoveNextStanza(h), 0);
    EXPECT_STREQ(h->error, "No terminating bracket on stanza name");
}

// Running out of entries is a success with a null entryName, not a failure. Repeating the step
// stays in [s] and does not slip into [t]; only a stanza move goes there. Moving past the last
// stanza likewise returns 1, with a null stanzaName.
TEST_F(StanzaFile, EntryWalkStopsAtNextStanzaAndKeepsFindingNone) {
    stzFile* h = open("[s]\na = 1\nb = 2\n\n[t]\nc = 3\n");
    ASSERT_EQ(stzMoveNextEntry(h), 1);
    EXPECT_STREQ(h->entryName, "b");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(stzMoveNextEntry(h), 1);
        EXPECT_EQ(h->entryName, nullptr);
        EXPECT_STREQ(h->stanzaName, "s");
    }
    ASSERT_EQ(stzMoveNextStanza(h), 1);
    EXPECT_STREQ(h->stanzaName, "t");
    EXPECT_STREQ(h->entryName, "c");
    ASSERT_EQ(stzMoveNextStanza(h), 1);
    EXPECT_EQ(h->stanzaName, nullptr);
    EXPECT_EQ(stzStanzaSize(h), 0u);
}

TEST_F(StanzaFile, LookupsFindFirstAndSizeRestoresCursor) {
    stzFile* h = open("[s]\na = 1\na = 2\nb = 3\n[t]\n[s]\nz = 9\n");
    ASSERT_EQ(stzMoveEntry(h, "s", "b"), 1);
    EXPECT_STREQ(h->value, "3");
    // The size counts entries, duplicates included: a, a and b make 3. Counting has to visit them,
    // so the next check makes sure the cursor is back on b.
    EXPECT_EQ(stzStanzaSize(h), 3u);
    EXPECT_STREQ(h->entryName, "b");
    // The search starts from the stanza's beginning, so from b it still finds the first a.
    ASSERT_EQ(stzMoveEntryInStanza(h, "a"), 1);
    EXPECT_STREQ(h->value, "1");
    ASSERT_EQ(stzMoveNextEntry(h), 1);
    EXPECT_STREQ(h->value, "2");
    EXPECT_EQ(stzMoveEntryInStanza(h, "a"), 1);  // already there
    EXPECT_STREQ(h->value, "2");
    EXPECT_EQ(stzMoveEntryInStanza(h, "zz"), 0);
    EXPECT_EQ(stzMoveStanza(h, "t"), 1);
    EXPECT_EQ(h->entryName, nullptr);
    EXPECT_EQ(stzStanzaSize(h), 0u);
    EXPECT_EQ(stzMoveEntry(h, "s", "z"), 0);  // the first [s] is found
    EXPECT_EQ(stzMoveStanza(h, "nope"), 0);
    EXPECT_EQ(h->stanzaName, nullptr);
    EXPECT_EQ(stzMoveStanza(h, nullptr), 0);
    EXPECT_STREQ(h->error, "NULL argument");
}

TEST_F(StanzaFile, LongLinesSplitAt4095Bytes) {
    std::string line = "k = " + std::string(4996, 'x');  // 5000 bytes
    stzFile* h = open("[s]\n" + line + "\n");
    ASSERT_NE(h->value, nullptr);
    // The first piece of 4095 bytes includes the four of "k = ", which leaves 4091 for the value.
    EXPECT_EQ(strlen(h->value), 4095u - 4u);
    // The remaining 905 bytes form a line without '='.
    EXPECT_EQ(stzMoveNextEntry(h), 0);
    EXPECT_STREQ(h->error, "No separator between entry name and value");
}

TEST_F(StanzaFile, OpenErrorsAndDescriptions) {
    int err = 0;
    EXPECT_EQ(stzFileOpen((dir_ + "/missing").c_str(), STZ_READ, &err), nullptr);
    EXPECT_EQ(err, STZ_ERR_OPEN);
    std::string path = write("[s]\n");
    // 2 is no known flag and lacks STZ_READ. The next call has STZ_READ, yet is refused for the
    // unknown bit 0x10.
    EXPECT_EQ(stzFileOpen(path.c_str(), 2, &err), nullptr);
    EXPECT_EQ(err, STZ_ERR_INVALID_ARG);
    EXPECT_EQ(stzFileOpen(path.c_str(), 0x10 | STZ_READ, &err), nullptr);
    EXPECT_EQ(err, STZ_ERR_INVALID_ARG);
    // Root can open a file whatever its mode bits, so the permission case would fail there.
    if (geteuid() != 0) {
        chmod(path.c_str(), 0);
        EXPECT_EQ(stzFileOpen(path.c_str(), STZ_READ, &err), nullptr);
        EXPECT_EQ(err, STZ_ERR_PERMISSION);
    }
    EXPECT_STREQ(stzGetErrorDescription(0), "Unknown internal exception");
    EXPECT_STREQ(stzGetErrorDescription(7), "Unknown internal exception");
    EXPECT_STREQ(stzGetErrorDescription(99), "Unknown internal exception");
    EXPECT_STREQ(stzGetErrorDescription(10), "Could not open stanza file");
    EXPECT_STREQ(stzGetErrorDescription(13), "Permissions on stanza file prevent opening");
    EXPECT_EQ(stzMoveFirstStanza(nullptr), 0);
    EXPECT_EQ(stzStanzaSize(nullptr), 0u);
}

// Real Debian unit and desktop files agree with Python's configparser.
TEST(StanzaRealFiles, AgreeWithConfigparser) {
    const char* src = getenv("KS_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string dir = std::string(src) + "/webruntime/webcore/testdata/stanza/";
    const char* files[] = {"apt-daily.service", "getty@.service",           "dbus.socket",
                           "fstrim.timer",      "systemd-journald.service", "vim.desktop",
                           "python3.11.desktop"};
    for (const char* f : files) {
        std::string path = dir + f;
        using View = std::map<std::string, std::map<std::string, std::string>>;
        // Sorted maps make the comparison independent of order. A repeated entry keeps its last
        // value.
        View ours;
        int err = 0;
        stzFile* h = stzFileOpen(path.c_str(), STZ_READ, &err);
        ASSERT_NE(h, nullptr) << path;
        while (h->stanzaName != nullptr) {
            // Creates the stanza even if it has no entries, as the parsing of the dump does below.
            auto& section = ours[h->stanzaName];
            while (h->entryName != nullptr) {
                // The dump has no notion of a null value, so an empty one is stored as "".
                section[h->entryName] = h->value != nullptr ? h->value : "";
                ASSERT_EQ(stzMoveNextEntry(h), 1) << path << ": " << str(h->error);
            }
            ASSERT_EQ(stzMoveNextStanza(h), 1) << path;
        }
        stzFileClose(h);

        View theirs;
        std::string cmd = "python3 '" + dir + "configparser_dump.py' '" + path + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[8192];
        std::string current;
        while (fgets(line, sizeof line, p) != nullptr) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') {
                l.pop_back();
            }
            if (!l.empty() && l.front() == '[') {
                // Drops both brackets: "[Unit]" has 6 characters, and substr(1, 4) gives "Unit".
                current = l.substr(1, l.size() - 2);
                theirs[current];
                continue;
            }
            // Only the first tab separates name and value, so later tabs stay in the value.
            auto tab = l.find('\t');
            ASSERT_NE(tab, std::string::npos) << l;
            theirs[current][l.substr(0, tab)] = l.substr(tab + 1);
        }
        ASSERT_EQ(pclose(p), 0) << cmd;
        // Two empty maps would be equal, so agreement alone would not show that anything was read.
        EXPECT_FALSE(ours.empty()) << path;
        EXPECT_EQ(ours, theirs) << path;
    }
}

// The scan sees the file as the cursor reads it, with line numbers: headers, the entries of
// stanzas (not the lines before the first header), the lines a walk would refuse, a long
// line's rest on the line it continues.
TEST_F(StanzaFile, ScanGivesEveryLineWithItsNumber) {
    const std::string path = write(
        "loose = before any stanza\n"
        "no separator before any stanza\n"
        "[s]\r\n"
        "# a comment\n"
        "  a = 1\n"
        "\n"
        "just text\n"
        "= no name\n"
        "[ t ] trailing\n"
        "k = " + std::string(4996, 'x') + "\n"
        "[broken\n"
        "hidden = 1\n"
        "[u]\n"
        "b =\n");
    // Holds copies, because the texts of a stzLine last only for the visitor's call.
    struct Seen {
        uint32_t number;
        int kind;
        std::string stanza, name;
        int error;
    };
    std::vector<Seen> seen;
    // The lambda captures nothing, so it converts to the plain function pointer that the scan
    // takes; the vector travels through context.
    auto visit = [](const stzLine* l, void* context) {
        static_cast<std::vector<Seen>*>(context)->push_back(
            {l->number, l->kind, l->stanza != nullptr ? l->stanza : "<null>",
             l->name != nullptr ? l->name : "", l->error});
        return 1;
    };
    int err = -1;
    ASSERT_EQ(stzScanFile(path.c_str(), STZ_READ, visit, &seen, &err), 1);
    EXPECT_EQ(err, 0);
    const std::vector<Seen> expected = {
        {3, STZ_LINE_STANZA, "s", "", 0},
        {5, STZ_LINE_ENTRY, "s", "a", 0},
        {7, STZ_LINE_ERROR, "s", "", STZ_ERR_NO_SEPARATOR},
        {8, STZ_LINE_ERROR, "s", "", STZ_ERR_NO_SEPARATOR},
        {9, STZ_LINE_STANZA, " t ", "", 0},
        {10, STZ_LINE_ENTRY, " t ", "k", 0},
        {10, STZ_LINE_ERROR, " t ", "", STZ_ERR_NO_SEPARATOR},  // the rest past 4095 bytes
        {11, STZ_LINE_ERROR, "<null>", "", STZ_ERR_NO_BRACKET},
        {13, STZ_LINE_STANZA, "u", "", 0},
        {14, STZ_LINE_ENTRY, "u", "b", 0},
    };
    // Must stop the test on a mismatch, since the loop indexes both vectors.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].number, expected[i].number);
        EXPECT_EQ(seen[i].kind, expected[i].kind);
        EXPECT_EQ(seen[i].stanza, expected[i].stanza);
        EXPECT_EQ(seen[i].name, expected[i].name);
        EXPECT_EQ(seen[i].error, expected[i].error);
    }
    // A visit that answers 0 ends the scan; a missing file is the open's error.
    size_t calls = 0;
    auto first = [](const stzLine*, void* context) {
        ++*static_cast<size_t*>(context);
        return 0;
    };
    // Ending early by the visitor's choice still counts as success, so the result is 1 after a
    // single call.
    ASSERT_EQ(stzScanFile(path.c_str(), STZ_READ, first, &calls, &err), 1);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(stzScanFile((dir_ + "/none").c_str(), STZ_READ, first, &calls, &err), 0);
    EXPECT_EQ(err, STZ_ERR_OPEN);
}
