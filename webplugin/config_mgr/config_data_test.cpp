/*
 * Checks with GoogleTest how the value types parse, refuse, store and accumulate text. Most texts
 * enter through load, which calls the local-code-page setter, so types that work in UTF-8 run
 * their conversion as well. Tables pair input with the expected status and stored result, using a
 * new object for each row. What survives from one set to the next is checked by loading the same
 * object again.
 */
#include "webplugin/config_mgr/config_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"
#include "webplugin/core/list/list.h"

namespace {

uint32_t load(GTWConfigData& v, const char* text) {
    GTWLCPStringRef ref(text, -1, true);
    return v.setLCPValue(ref);
}

std::vector<std::string> values(GTWConfigMVString& v) {
    std::vector<std::string> out;
    GTWStringRef r;
    // Reads to the end and then rewinds, so the caller can iterate the same object again.
    while (v.next(&r)) {
        out.emplace_back(r.getData(), static_cast<size_t>(r.getLen()));
    }
    v.rewind();
    return out;
}

// Refused rows expect a value too, because parse stores the number before reporting failure: "1 2"
// leaves 1. The row 2147483648 is one above the maximum and becomes INT32_MIN where long has 64
// bits.
TEST(ConfigInt, TextsOfTheTable) {
    struct Case {
        const char* text;
        uint32_t status;
        int32_t value;
    } cases[] = {
        {"0x1F", 0, 31},
        {"017", 0, 15},
        {"-5", 0, -5},
        {"", 0, 0},
        {"   ", 0, 0},
        {" 12 ", 0, 12},
        {"2147483647", 0, 2147483647},
        {"08", GTWCFG_S_VALUE_INVALID, 0},
        {"1 2", GTWCFG_S_VALUE_INVALID, 1},
        {"2147483648", GTWCFG_S_VALUE_INVALID, INT32_MIN},
        {"12abc", GTWCFG_S_VALUE_INVALID, 12},
    };
    for (const auto& c : cases) {
        // A new object per row makes dataIsSet depend on this text alone, as a refusal does not
        // clear an earlier true.
        GTWConfigInt v;
        EXPECT_EQ(load(v, c.text), c.status) << c.text;
        EXPECT_EQ(v.getValue(), c.value) << c.text;
        EXPECT_EQ(v.dataIsSet(), c.status == 0) << c.text;
    }
    char buf[64];
    GTWConfigInt::toString(-42, buf);
    EXPECT_STREQ(buf, "-42");
}

TEST(ConfigBoolean, WordsAreExact) {
    struct Case {
        const char* text;
        uint32_t status;
        bool value;
    } cases[] = {{"yes", 0, true},
                 {"true", 0, true},
                 {"no", 0, false},
                 {"false", 0, false},
                 {"TRUE", GTWCFG_S_VALUE_INVALID, false},
                 {"Yes", GTWCFG_S_VALUE_INVALID, false},
                 {"1", GTWCFG_S_VALUE_INVALID, false}};
    for (const auto& c : cases) {
        GTWConfigBoolean v;
        EXPECT_EQ(load(v, c.text), c.status) << c.text;
        EXPECT_EQ(v.getValue(), c.value) << c.text;
    }
    GTWConfigBoolean v;
    load(v, "yes");
    EXPECT_EQ(load(v, "nope"), GTWCFG_S_VALUE_INVALID);
    EXPECT_TRUE(v.getValue());  // a rejected text keeps the earlier bool
    EXPECT_TRUE(v.dataIsSet());
    EXPECT_STREQ(GTWConfigBoolean::toString(false), "false");
}

TEST(ConfigEnum, MatchesWholeWords) {
    const char* colours[] = {"red", "green", "blue", nullptr};
    GTWConfigEnum e(colours);
    // No word is current before the first match, so the getter gives null.
    EXPECT_EQ(e.getValue(), nullptr);
    EXPECT_EQ(load(e, "green"), 0u);
    EXPECT_EQ(e.getIndex(), 1);
    EXPECT_STREQ(e.getValue(), "green");
    // A prefix is not a match. The index moves from 1 to 3, the number of words, instead of
    // staying on green.
    EXPECT_EQ(load(e, "gree"), GTWCFG_S_VALUE_INVALID);
    EXPECT_EQ(e.getIndex(), 3);
    EXPECT_EQ(e.getValue(), nullptr);
    // Still true from green: for this type the flag does not tell whether a word is current.
    EXPECT_TRUE(e.dataIsSet());
}

TEST(ConfigEnum, WordsFromAList) {
    GTWList<GTWString> words(true);
    words.append(new GTWString("session"));
    words.append(new GTWString("authentication"));
    // Uses the template constructor; indexes follow the list order, so authentication is 1.
    GTWConfigEnum e(words);
    EXPECT_EQ(load(e, "authentication"), 0u);
    EXPECT_EQ(e.getIndex(), 1);
    EXPECT_EQ(load(e, "Session"), GTWCFG_S_VALUE_INVALID);
}

TEST(ConfigString, StoresCopies) {
    GTWConfigString s;
    EXPECT_STREQ(s.getValue().getData(), "");
    // Expects the same bytes back, which holds when the local code page is itself UTF-8.
    EXPECT_EQ(load(s, "caf\xc3\xa9"), 0u);
    EXPECT_STREQ(s.getValue().getData(), "caf\xc3\xa9");
    GTWConfigLCPString l;
    GTWStringRef utf8("abc", 3, true);
    // The opposite direction: UTF-8 text is converted before the local-code-page string stores it.
    EXPECT_EQ(l.setValue(utf8), 0u);
    EXPECT_STREQ(l.getValue().getData(), "abc");
    EXPECT_TRUE(l.dataIsSet());
}

TEST(ConfigMultiValue, SplittingAndAccumulating) {
    struct Case {
        std::vector<const char*> texts;
        bool ignoreCommas;
        std::vector<std::string> expected;
        const char* accumulated;
    } cases[] = {
        {{"a, b", "c"}, false, {"a", "b", "c"}, "a, b,c"},
        {{"a, b", "c"}, true, {"a, b", "c"}, "a, b,c"},
        {{""}, false, {}, ""},
        {{"   "}, false, {}, "   "},
        {{"a,"}, false, {"a", ""}, "a,"},
        {{"a ,b"}, false, {"a ", "b"}, "a ,b"},
        {{"a,,b"}, false, {"a", "", "b"}, "a,,b"},
        {{" ,a"}, false, {"", "a"}, " ,a"},
        {{"\ta"}, false, {"\ta"}, "\ta"},
    };
    // Splitting affects only the values; the accumulated text keeps spaces and commas as given.
    // For " ,a" the leading space is skipped, leaving an empty first value.
    for (const auto& c : cases) {
        GTWConfigMVString v;
        v.ignoreCommas(c.ignoreCommas);
        for (const char* t : c.texts) {
            EXPECT_EQ(load(v, t), 0u);
        }
        EXPECT_TRUE(v.dataIsSet());
        EXPECT_TRUE(v.isMultiValued());
        EXPECT_EQ(values(v), c.expected) << c.texts[0];
        EXPECT_EQ(v.entries(), static_cast<int>(c.expected.size()));
        EXPECT_STREQ(v.getValue().getData(), c.accumulated);
    }
}

TEST(ConfigMultiValue, IntegersAndStickyBadNumber) {
    GTWConfigMVInt v;
    // The space before 0x10 is dropped by the split, and each piece picks its own base: 1, 16 and
    // octal 15.
    EXPECT_EQ(load(v, "1, 0x10,017"), 0u);
    std::vector<int32_t> got;
    int32_t n;
    while (v.next(&n)) {
        got.push_back(n);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{1, 16, 15}));
    GTWConfigMVInt bad;
    EXPECT_EQ(load(bad, "1,x"), GTWCFG_S_INPUT_INVALID);
    EXPECT_FALSE(bad.dataIsSet());
    // Neither the flag raised by x nor the stored values are cleared by a new set, so a valid 2 is
    // refused too.
    EXPECT_EQ(load(bad, "2"), GTWCFG_S_INPUT_INVALID);
}

TEST(ConfigMultiValue, Enumerations) {
    const char* colours[] = {"red", "green", "blue", nullptr};
    GTWConfigMVEnum v(colours);
    EXPECT_EQ(load(v, "red"), 0u);
    // The second set adds to the first and restarts reading, so the loop sees red and green.
    EXPECT_EQ(load(v, "green"), 0u);
    std::vector<int> idx;
    GTWConfigEnum* e;
    while (v.next(&e)) {
        idx.push_back(e->getIndex());
    }
    EXPECT_EQ(idx, (std::vector<int>{0, 1}));
    // The piece blue matches and is stored before Red fails on its capital letter; the failure
    // clears the flag but removes no earlier entries.
    EXPECT_EQ(load(v, "blue, Red"), GTWCFG_S_VALUE_INVALID);
    EXPECT_FALSE(v.dataIsSet());
    GTWConfigMVLCPString l;
    EXPECT_EQ(load(l, "x, y"), 0u);
    EXPECT_EQ(l.entries(), 2);
}

}  // namespace
