// Stanza-file properties (reading, invalid data, changes that keep the layout, atomic
// storing), the constant string and the array list.
#include "platform/ksz/zstanza_file_properties.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksz/zarray_list.h"
#include "platform/ksz/zutf8_const_string.h"

namespace {

ZStanzaFileProperties parsed(const std::string& text) {
    ZStanzaFileProperties p;
    p.parse(text.data(), text.size());
    return p;
}

}  // namespace

TEST(ZStanzaFileProperties, ReadsEntriesAndRejectsInvalidLines) {
    ZStanzaFileProperties p =
        parsed("# comment\n; other\n\n[server]\n  port = 80 \r\nname=a = b\nport = 81\n[empty]\n");
    EXPECT_STREQ(p.getProperty("server", "port"), "80");  // the first entry
    EXPECT_STREQ(p.getProperty("server", "name"), "a = b");
    EXPECT_EQ(p.getProperty("server", "missing"), nullptr);
    EXPECT_EQ(p.getProperty("nowhere", "port"), nullptr);
    EXPECT_TRUE(p.hasStanza("empty"));

    struct Bad {
        const char* text;
        int line;
    };
    const Bad bad[] = {
        {"[a]\nk = v\n[b\n", 3},      // no closing bracket
        {"[a]\njust words\n", 2},     // no '='
        {"k = v\n[a]\n", 1},          // before the first stanza
        {"[a]\n = v\n", 2},           // no key
        {"[a]\n[b]\n# x\n[a]\n", 4},  // a stanza a second time
    };
    for (const Bad& b : bad) {
        try {
            parsed(b.text);
            ADD_FAILURE() << b.text;
        } catch (const ZInvalidDataException& e) {
            EXPECT_EQ(e.getLineNumber(), b.line) << b.text;
            EXPECT_NE(e.getSourceLine(), 0);
        }
    }
    try {
        ZStanzaFileProperties missing("/nonexistent/dir/file.conf");
        ADD_FAILURE();
    } catch (const ZIOException& e) {
        EXPECT_EQ(e.getErrorNumber(), ENOENT);
    }
}

TEST(ZStanzaFileProperties, ChangesKeepTheLayout) {
    ZStanzaFileProperties p = parsed("# head\n[a]\nx = 1\n# about y\n\n[b]\ny = 2\n");
    p.setProperty("a", "x", "one");
    p.setProperty("a", "z", "3");  // after the stanza's last entry
    p.setProperty("c", "w", "4");  // a new stanza at the end
    p.setProperty("b", "y", "");
    EXPECT_EQ(p.toText(), "# head\n[a]\nx = one\nz = 3\n# about y\n\n[b]\ny = \n\n[c]\nw = 4\n");
    ZStanzaFileProperties e = parsed("[only]\n");
    e.setProperty("only", "k", "v");
    EXPECT_EQ(e.toText(), "[only]\nk = v\n");
}

TEST(ZStanzaFileProperties, EntriesGroupEachKeysValuesInFileOrder) {
    // Interleaved keys: each key once, where it first appears, with all of its values; the
    // other stanza's entries stay out.
    ZStanzaFileProperties p =
        parsed("[a]\nk = 1\nj = x\n# note\nk = 2\n[b]\nk = 9\n[a2]\n");
    using Entries = std::vector<std::pair<std::string, std::vector<std::string>>>;
    EXPECT_EQ(p.entries("a"), (Entries{{"k", {"1", "2"}}, {"j", {"x"}}}));
    EXPECT_EQ(p.entries("a2"), Entries{});
    EXPECT_EQ(p.entries("missing"), Entries{});
    EXPECT_EQ(p.entryNames("a"), (std::vector<std::string>{"k", "j"}));
}

TEST(ZStanzaFileProperties, TakenEntriesStayOutAndInvalidLinesStillFail) {
    const std::string text = "[a]\nk = 1\n[bulk]\n# data\nc_0 = AAAA \r\nc_1 =\n[z]\nk = 2\n";
    std::vector<std::string> seen;
    ZStanzaFileProperties p;
    p.parse(text.data(), text.size(),
            [&seen](std::string_view stanza, std::string_view key, std::string_view value) {
                seen.push_back(std::string(stanza) + "|" + std::string(key) + "|" +
                               std::string(value));
                return stanza == "bulk";
            });
    EXPECT_EQ(seen, (std::vector<std::string>{"a|k|1", "bulk|c_0|AAAA", "bulk|c_1|", "z|k|2"}));
    EXPECT_EQ(p.keyNames(), (std::vector<std::string>{"a", "bulk", "z"}));
    EXPECT_TRUE(p.entries("bulk").empty());
    EXPECT_STREQ(p.getProperty("z", "k"), "2");
    EXPECT_EQ(p.toText(), "[a]\nk = 1\n[bulk]\n# data\n[z]\nk = 2\n");
    for (const char* bad : {"k = v\n[bulk]\n", "[bulk]\n = v\n", "[bulk]\nwords\n"}) {
        std::string t = bad;
        EXPECT_THROW(p.parse(t.data(), t.size(), [](auto, auto, auto) { return true; }),
                     ZInvalidDataException)
            << bad;
    }
}

TEST(ZStanzaFileProperties, ValuesGoBeforeTheFirstAfterTheLastOrAtTheStanzasEnd) {
    ZStanzaFileProperties p = parsed("[a]\nk = 1\nj = x\nk = 2\n# note\n\n[b]\ny = 1\n");
    p.insertValue("a", "k", "0");    // before the first k
    p.addValue("a", "k", "3");       // after the last k
    p.appendValue("a", "k", "4");    // after the stanza's last entry and its comment
    p.insertValue("a", "new", "n");  // no such key: at the stanza's end
    p.appendValue("c", "z", "9");    // a new stanza at the file's end
    EXPECT_EQ(p.toText(),
              "[a]\nk = 0\nk = 1\nj = x\nk = 2\nk = 3\n# note\nk = 4\nnew = n\n\n[b]\n"
              "y = 1\n\n[c]\nz = 9\n");
    // Only the entries of the key with that value go, in that stanza.
    EXPECT_EQ(p.removeValue("a", "k", "2"), 1u);
    EXPECT_EQ(p.removeValue("a", "j", "2"), 0u);
    EXPECT_EQ(p.removeValue("b", "k", "1"), 0u);
    EXPECT_EQ(p.removeValue("missing", "k", "1"), 0u);
    EXPECT_EQ(p.entryValues("a", "k"), (std::vector<std::string>{"0", "1", "3", "4"}));
}

// Run by root, the file replaced keeps its owner and group too: a server's file that root
// changes stays readable by the account the server runs as (nobody here).
TEST(ZStanzaFileProperties, StoreReplacesTheFileAndKeepsItsModeAndOwner) {
    char tmpl[] = "/tmp/ksz_props_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/f.conf";
    std::ofstream(path) << "[a]\nk = v\n";
    chmod(path.c_str(), 0640);
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ZStanzaFileProperties p(path.c_str());
    p.setProperty("a", "k", "changed");
    p.store(path.c_str());
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "[a]\nk = changed\n");
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    std::string fresh = dir + "/new.conf";
    p.store(fresh.c_str());
    stat(fresh.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THROW(p.store((dir + "/no/such/dir").c_str()), ZIOException);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(ZUTF8ConstString, RefersToTheCallersText) {
    char text[] = "caf\xC3\xA9 Bar";
    ZUTF8ConstString s(text);
    EXPECT_EQ(s.getChars(), text);
    EXPECT_EQ(s.length(), 9u);
    EXPECT_EQ(s.charCount(), 8u);
    EXPECT_EQ(s.hash(), ZUTF8String(text).hash());
    EXPECT_TRUE(s.equals(ZUTF8String(text)));
    EXPECT_FALSE(s.equals(ZObject()));
    EXPECT_LT(s.compareTo("d"), 0);
    EXPECT_EQ(s.compareToIgnoreCase("CAF\xC3\xA9 bAR"), 0);
    EXPECT_TRUE(s.contains("Bar") && s.contains('B') && !s.contains("bar"));
    EXPECT_EQ(s.indexOf('a', 2), 7);
    const char* any[] = {"zz", "Ba", "f", nullptr};
    EXPECT_EQ(s.indexOfOneOf(any, 0), 2);
    EXPECT_EQ(s.lastIndexOf("a"), 7);
    EXPECT_TRUE(s.endsWith("Bar") && s.beginsWith("caf") && !s.isEmpty());
    EXPECT_STREQ(s.codeSet(), "UTF8");
    std::unique_ptr<ZObject> c(s.clone());
    EXPECT_TRUE(c->equals(s));
    s.setChars(nullptr);
    EXPECT_TRUE(s.isEmpty());
}

TEST(ZArrayList, OwningCopyClones) {
    ZArrayList list;
    list.add(new ZUTF8String("a"));
    list.add(new ZUTF8String("b"));
    list.add(new ZObject());  // cannot be cloned: left out of copies
    ZArrayList copy(list);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(copy.get(0), list.get(0));
    EXPECT_TRUE(copy.get(1)->equals(*list.get(1)));
    EXPECT_EQ(copy.get(5), nullptr);
    ZArrayList borrowed(4, false);
    ZUTF8String held("x");
    borrowed.add(&held);
    ZArrayList view(borrowed);
    EXPECT_EQ(view.get(0), &held);  // a non-owning copy shares the pointers
    copy = list;
    EXPECT_EQ(copy.size(), 2u);
    list.removeAll();
    EXPECT_TRUE(list.isEmpty());
}
