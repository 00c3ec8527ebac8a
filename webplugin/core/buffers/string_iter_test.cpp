#include "webplugin/core/buffers/string_iter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> tokens(const char* text, bool readOnly, bool noQuotes = false,
                                std::vector<bool>* terminated = nullptr) {
    GTWString s(text);
    GTWStringIter it(s, ',', readOnly, noQuotes);
    std::vector<std::string> out;
    GTWStringRef e;
    while (it.next(e)) {
        out.emplace_back(e.getData(), static_cast<size_t>(e.getLen()));
        if (terminated != nullptr) {
            terminated->push_back(e.isTerminated());
        }
    }
    return out;
}

using V = std::vector<std::string>;

TEST(GTWStringIterTest, TableOfListCases) {
    struct Case {
        const char* text;
        V expect;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a,b", {"a", "b"}},
        {"a, b", {"a", "b"}},
        {"a ,b", {"a ", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"a,  ", {"a", ""}},
        {"'x,y',z", {"x,y", "z"}},
        {"'x'junk,z", {"x", "z"}},
        {"'xyz", {"xyz"}},
        {"\"q,r\" , s", {"q,r", "s"}},
        {" 'a', \"b\"", {"a", "b"}},
        {"en-US, fr;q=0.5", {"en-US", "fr;q=0.5"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tokens(c.text, false), c.expect) << c.text;
        EXPECT_EQ(tokens(c.text, true), c.expect) << c.text;
        GTWString s(c.text);
        GTWStringIter it(s, ',', true);
        EXPECT_EQ(it.count(), static_cast<int32_t>(c.expect.size())) << c.text;
    }
    EXPECT_EQ(tokens("'x,y',z", false, true), (V{"'x", "y'", "z"}));
}

TEST(GTWStringIterTest, WritingIteratorTerminatesInPlace) {
    GTWString s("ab,'c,d',e");
    GTWStringIter it(s, ',');
    GTWStringRef e;
    std::vector<const char*> seen;
    while (it.next(e)) {
        EXPECT_TRUE(e.isTerminated());
        seen.push_back(e.getNullTermData());
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_STREQ(seen[0], "ab");
    EXPECT_STREQ(seen[1], "c,d");
    EXPECT_STREQ(seen[2], "e");
    EXPECT_EQ(std::string(s.getData(), 10), std::string("ab\0'c,d\0,e", 10));
    // Counting after the zero units were written gives the same number.
    EXPECT_EQ(it.count(), 3);
    GTWStringIter again(s, ',', true);
    EXPECT_EQ(again.count(), 3);
}

TEST(GTWStringIterTest, ReadOnlyIteratorLeavesTextAlone) {
    std::vector<bool> terminated;
    GTWString s("a,b,c");
    GTWStringIter it(s, ',', true);
    GTWStringRef e;
    while (it.next(e)) {
        terminated.push_back(e.isTerminated());
    }
    EXPECT_STREQ(s.getData(), "a,b,c");
    EXPECT_EQ(terminated, (std::vector<bool>{false, false, true}));
}

TEST(GTWStringIterTest, ContainsUsesTheWordsComparator) {
    GTWString s("a, b, c");
    GTWStringIter it(s, ',');
    EXPECT_TRUE(gtw_token_list_contains(it, GTWCaseStringRef("B")));
    EXPECT_FALSE(gtw_token_list_contains(it, GTWStringRef("B")));
    EXPECT_TRUE(gtw_token_list_contains(it, GTWStringRef("c")));
    EXPECT_FALSE(gtw_token_list_contains(it, GTWStringRef("d")));
    // The iterator's position did not move.
    GTWStringRef e;
    ASSERT_TRUE(it.next(e));
    EXPECT_EQ(std::string(e.getData(), e.getLen()), "a");
}

TEST(GTWStringIterDeathTest, DelimiterMustBeBelow0x40) {
    GTWString s("a");
    EXPECT_DEATH(GTWStringIter(s, 'x'), "delimiter < 0x40");
}

}  // namespace
