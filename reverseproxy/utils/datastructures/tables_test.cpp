// Hash, MIME and token tables and the hash keys; the MIME table is loaded from the system's
// mime.types file.
#include <gtest/gtest.h>
#include <strings.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/utils/datastructures/hash_table.h"
#include "reverseproxy/utils/datastructures/hash_table_key_string.h"
#include "reverseproxy/utils/datastructures/token_table.h"

// The bucket counts fit size plus half of it in integer arithmetic, with at least one bucket: 10
// gives 15, 3 gives 4, 1 gives 1 and 0 still gives 1.
TEST(HashTable, BucketsHashAndShadowing) {
    struct Size {
        uint32_t size;
        uint32_t buckets;
    };
    for (Size s : {Size{10, 15}, Size{1, 1}, Size{0, 1}, Size{3, 4}}) {
        hash_table* t = nullptr;
        hash_table_create(&t, s.size, path_hash_func);
        EXPECT_EQ(t->buckets, s.buckets) << s.size;
        hash_table_destroy(&t, nullptr);
        // Destroy takes the address of the pointer so that it can also reset the caller's variable
        // to null.
        EXPECT_EQ(t, nullptr);
    }
    // Each step multiplies by 33 and adds the next char: 'a' is 97, 'b' is 98, and 97 * 33 + 98 =
    // 3299. Null hashes like the empty string, to 0.
    EXPECT_EQ(path_hash_func("ab"), 3299u);
    EXPECT_EQ(path_hash_func(""), 0u);
    EXPECT_EQ(path_hash_func(nullptr), 0u);
    // Chars are added as signed values, so byte 0xC3 counts as -61 and wraps to a large unsigned
    // number. Reading bytes as unsigned would move keys with non-ASCII text to other buckets.
    EXPECT_EQ(path_hash_func("\xC3"), static_cast<uint32_t>(-61));

    hash_table* t = nullptr;
    hash_table_create(&t, 2, path_hash_func);
    int a = 1;
    int b = 2;
    int c = 3;
    hash_table_add(t, "key", &a);
    hash_table_add(t, "key", &b);  // shadows
    hash_table_add(t, "Key", &c);
    EXPECT_EQ(hash_table_locate(t, "key"), &b);
    EXPECT_EQ(hash_table_locate(t, "Key"), &c);
    EXPECT_EQ(hash_table_locate(t, "KEY"), nullptr);
    EXPECT_EQ(hash_table_locate(t, nullptr), nullptr);
    // Removal by key drops just the newest entry, so the value it shadowed, &a, becomes visible
    // again. Removal by object finds the entry through its value pointer instead.
    hash_table_remove(t, "key");
    EXPECT_EQ(hash_table_locate(t, "key"), &a);
    hash_table_remove_obj(t, &c);
    EXPECT_EQ(hash_table_locate(t, "Key"), nullptr);
    int freed = 0;
    // A lambda with captures does not convert to a plain function pointer, so the count is reached
    // through a static pointer. The callback must not free anything: the values are locals of this
    // test. By now just the entry for &a is left, hence one call.
    static int* counter;
    counter = &freed;
    hash_table_destroy(&t, [](void*) { ++*counter; });
    EXPECT_EQ(freed, 1);
}

namespace {

// Deletes its table at scope exit and passes no value destructor, since the tests store addresses
// of locals. Do not copy it: both copies would delete the same table.
struct Mime {
    mimetable* t = mimetable_new(8);
    ~Mime() { mimetable_delete(t, nullptr); }
};

}  // namespace

TEST(MimeTable, PatternsAndLookups) {
    Mime m;
    int text = 1;
    int html = 2;
    int any = 3;
    // Starts non-zero so that the check for 0 proves that the put wrote the status.
    unsigned long st = 99;
    mimetable_put(m.t, "text/*", &text, &st);
    EXPECT_EQ(st, 0u);
    mimetable_put(m.t, "application/xhtml+xml", &html, &st);
    mimetable_put(m.t, "*/*", &any, &st);
    int png = 5;
    mimetable_put(m.t, "Image/PNG", &png, &st);
    // A pattern needs a family and a subtype around the slash, and a wildcard family is accepted
    // just with a wildcard subtype. The cast gives every list element the same type, without which
    // the loop would not compile.
    for (const char* bad :
         {"*/html", "text", "/html", "text/", "", static_cast<const char*>(nullptr)}) {
        mimetable_put(m.t, bad, &text, &st);
        EXPECT_EQ(st, 0x38B9A1C3u) << (bad != nullptr ? bad : "null");
    }
    struct Get {
        const char* type;
        void* value;
        unsigned long status;
    };
    const Get gets[] = {
        {"text/html", &text, 0},
        {"TEXT/html", &text, 0},  // media types compare without case
        {"application/xhtml+xml", &html, 0},
        {"Application/XHTML+XML", &html, 0},
        {"image/png", &png, 0},
        {"image/gif", &any, 0},
        {"text/html; charset=utf-8", &text, 0},  // the family still matches
        {"texthtml", nullptr, 0x38B9A1C5},
        {nullptr, nullptr, 0x38B9A1C5},
    };
    for (const Get& g : gets) {
        EXPECT_EQ(mimetable_get(m.t, g.type, &st), g.value) << (g.type ? g.type : "null");
        EXPECT_EQ(st, g.status) << (g.type ? g.type : "null");
    }
    int other = 4;
    // Putting an existing pattern again replaces its value.
    mimetable_put(m.t, "*/*", &other, &st);
    EXPECT_EQ(mimetable_get(m.t, "image/jpeg", &st), &other);
    Mime empty;
    EXPECT_EQ(mimetable_get(empty.t, "image/png", &st), nullptr);
    // A well-formed type with no match is no error: the result is null and the status 0.
    EXPECT_EQ(st, 0u);
}

TEST(MimeTable, AnswersEveryTypeOfTheSystemFile) {
    std::ifstream in("/etc/mime.types");
    ASSERT_TRUE(in) << "the media-types package provides /etc/mime.types";
    std::vector<std::string> types;
    std::set<std::string> families;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string type;
        // Blank lines fail the extraction, which also guards the look at type[0]. The file
        // extensions after the type are ignored.
        if (!(words >> type) || type[0] == '#') {
            continue;
        }
        types.push_back(type);
        families.insert(type.substr(0, type.find('/')));
    }
    // Keeps the loops below from passing on an empty or cut-off file.
    ASSERT_GT(types.size(), 500u);
    Mime m;
    std::vector<std::string> values(types);  // stable addresses for the values
    unsigned long st = 0;
    for (std::string& t : values) {
        mimetable_put(m.t, t.c_str(), &t, &st);
        ASSERT_EQ(st, 0u) << t;
    }
    std::map<std::string, std::string> wildcard_values;
    for (const std::string& f : families) {
        wildcard_values[f] = f + "/*";
    }
    // Binding by reference matters: the table stores the address of the map's own string, which
    // the last loop compares against.
    for (auto& [family, pattern] : wildcard_values) {
        mimetable_put(m.t, pattern.c_str(), &pattern, &st);
        ASSERT_EQ(st, 0u) << pattern;
    }
    for (const std::string& t : values) {
        auto* got = static_cast<std::string*>(mimetable_get(m.t, t.c_str(), &st));
        ASSERT_NE(got, nullptr) << t;
        // The file lists a few types twice in other cases (video/DV, video/dv): one entry.
        EXPECT_EQ(strcasecmp(got->c_str(), t.c_str()), 0) << t;
    }
    for (auto& [family, pattern] : wildcard_values) {
        std::string unknown = family + "/x-not-listed-anywhere";
        EXPECT_EQ(mimetable_get(m.t, unknown.c_str(), &st), &pattern) << unknown;
    }
}

namespace {
// Most tests keep their token tables reachable (in a plain array, which outlives the leak
// check at exit) instead of freeing them.
token_table* g_tables[8];
// Counts the tables kept so far. The slot index wraps at 8, so a ninth table would overwrite the
// first slot and make that table unreachable.
size_t g_kept = 0;
token_table* keep(token_table* t) {
    g_tables[g_kept++ % 8] = t;
    return t;
}
}  // namespace

TEST(TokenTable, CaseAndDashFolding) {
    token_table* folded = keep(token_table_create2(1));
    token_table* plain = keep(token_table_create());
    token_table_add_entry(folded, "max-age", 7);
    token_table_add_entry(plain, "max-age", 7);
    token_table_add_entry(plain, "max", 3);
    token_table_add_entry(plain, "", 9);
    struct Case {
        token_table* t;
        const char* bytes;
        size_t length;
        uint64_t value;
    };
    // Both tables ignore case, but just the one created with 1 treats '-' and '_' alike. The
    // length decides where the token ends: "MAX-AGE" with length 3 finds "max". Prefixes such as
    // "ma" and longer tokens such as "max-ages" miss, and a miss returns 0.
    const Case cases[] = {
        {folded, "MAX_AGE", 7, 7}, {folded, "Max-Age", 7, 7}, {plain, "MAX-AGE", 7, 7},
        {plain, "max_age", 7, 0},  {plain, "max", 3, 3},      {plain, "MAX-AGE", 3, 3},
        {plain, "ma", 2, 0},       {plain, "", 0, 9},         {folded, "max-ages", 8, 0},
        {plain, "m\xFFx", 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(token_table_locate2(c.t, c.bytes, c.length), c.value) << c.bytes;
    }
    token_table_add_entry(plain, "MAX", 4);  // the same node: replaced
    EXPECT_EQ(token_table_locate2(plain, "max", 3), 4u);
}

// A table grown past its first slots and freed leaves no block behind (the leak check of the
// sanitizer build sees every key and slot array).
TEST(TokenTable, FreeReleasesKeysAndSlots) {
    token_table* t = token_table_create();
    for (int i = 0; i < 100; ++i) {
        // Values start at 1 because 0 means not found; token77 therefore holds 78. The key text is
        // a temporary that dies with this statement, so the later lookup relies on the table's own
        // copy.
        token_table_add_entry(t, ("token" + std::to_string(i)).c_str(), static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(token_table_locate2(t, "TOKEN77", 7), 78u);
    token_table_free(t);
    token_table_free(nullptr);
}

TEST(HashTableKeyString, ReferenceCopyAndOwnership) {
    char text[] = "Content-Type";
    HashTableKeyString ref(text);
    EXPECT_EQ(ref.getChars(), text);  // refers, no copy
    EXPECT_EQ(ref.hash(), ZUTF8String("Content-Type").hash());
    EXPECT_TRUE(ref.equals(ZUTF8String("Content-Type")));
    EXPECT_EQ(ref.compareToIgnoreCase("content-type"), 0);
    // Copying a key that merely refers yields another reference to the same buffer, which must
    // outlive both.
    HashTableKeyString shared(ref);
    EXPECT_EQ(shared.getChars(), text);

    HashTableKeyString owner(text);
    // Returns 0 on success and moves the key to a private copy of the text. It has to run before
    // the buffer is changed below.
    EXPECT_EQ(owner.takeOwnership(), 0u);
    EXPECT_NE(owner.getChars(), text);
    text[0] = 'X';  // the caller's text changes; the owned copy does not
    EXPECT_STREQ(owner.getChars(), "Content-Type");
    EXPECT_STREQ(ref.getChars(), "Xontent-Type");
    HashTableKeyString copy(owner);  // its own fresh copy
    EXPECT_NE(copy.getChars(), owner.getChars());
    EXPECT_TRUE(copy.equals(owner));
    HashTableKeyString assigned;
    EXPECT_TRUE(assigned.isEmpty());
    assigned = owner;
    EXPECT_STREQ(assigned.getChars(), "Content-Type");
    EXPECT_NE(assigned.getChars(), owner.getChars());
    // Positions count from 0: "Type" starts at 8. The search for 't' is case-sensitive, so it
    // skips the 'T' at 8 and stops at 6.
    EXPECT_EQ(owner.indexOf("Type", 0), 8);
    EXPECT_EQ(owner.lastIndexOf('t'), 6);
    EXPECT_TRUE(owner.beginsWith("Content") && owner.endsWith("Type"));
    // The hash is the integer's own bit pattern, so -5 becomes 4294967291.
    EXPECT_EQ(HashableInt(-5).hash(), static_cast<uint32_t>(-5));
    EXPECT_EQ(HashableInt().hash(), 0u);
}
