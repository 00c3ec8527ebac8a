#include "webplugin/core/sundry/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

// Words are decoded in the text library's default code set: UTF-8 here.
class Utf8Default : public ::testing::Environment {
  public:
    void SetUp() override { nqs_set_def_cs(nqs_get_utf8_cs()); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Utf8Default);

struct Result {
    uint32_t status;
    std::vector<std::string> words;
};

Result Tokenize(const std::string& line, GTWAllocator* alloc = nullptr) {
    GTWTokenizer tok(alloc);
    GTWList<GTWStringRef> words;
    GTWStringRef text(line.data(), static_cast<int32_t>(line.size()));
    Result r{tok.tokenize(text, &words), {}};
    for (auto it = words.begin(); !it.atEnd(); ++it) {
        r.words.emplace_back((*it)->getData(), (*it)->getLen());
    }
    return r;
}

TEST(GTWTokenizer, TableOfQuotingAndComments) {
    using W = std::vector<std::string>;
    const struct {
        std::string line;
        uint32_t status;
        W words;
    } cases[] = {
        {"set \"a b\" c # a note", 0, W{"set", "a b", "c"}},
        {"a\"b\"", 0, W{"a", "b"}},
        {"x#", 0, W{"x"}},
        {"\"abc", GTWTokenizer::kNotAvailable, W{}},
        {"ok \"abc", GTWTokenizer::kNotAvailable, W{}},
        {"", 0, W{}},
        {"   \t  ", 0, W{}},
        {"\"\"", 0, W{""}},
        {"\"\"\"\"", 0, W{"", ""}},
        {"# only a comment \"", 0, W{}},
        {"\"# not a comment\" after", 0, W{"# not a comment", "after"}},
        {"  lead   and\ttabs\nnewline  ", 0, W{"lead", "and", "tabs", "newline"}},
        {"a#b c", 0, W{"a"}},
        {"k=v \"q\"tail", 0, W{"k=v", "q", "tail"}},
        {"caf\xc3\xa9 \"na\xc3\xafve words\"", 0, W{"caf\xc3\xa9", "na\xc3\xafve words"}},
        {"a\xe3\x80\x80"
         "b",
         0, W{"a", "b"}},  // U+3000 is white space
        {std::string("a\0b", 3), GTWTokenizer::kBadCharacter, W{}},
        {"good \xe3\x80", GTWTokenizer::kBadCharacter, W{}},  // cut inside a character
        {"\"open \xc3", GTWTokenizer::kBadCharacter, W{}},
    };
    for (const auto& c : cases) {
        const Result r = Tokenize(c.line);
        EXPECT_EQ(r.status, c.status) << "line: " << c.line;
        EXPECT_EQ(r.words, c.words) << "line: " << c.line;
    }
}

TEST(GTWTokenizer, WordsReferToTheCallersText) {
    const std::string line = "alpha \"beta gamma\"";
    GTWTokenizer tok(nullptr);
    GTWList<GTWStringRef> words;
    ASSERT_EQ(tok.tokenize(GTWStringRef(line.data(), static_cast<int32_t>(line.size())), &words),
              0u);
    ASSERT_EQ(words.entries(), 2u);
    EXPECT_EQ(words.getAt(0)->getData(), line.data());
    EXPECT_EQ(words.getAt(1)->getData(), line.data() + 7);
    EXPECT_EQ(words.getAt(1)->getLen(), 10);
}

TEST(GTWTokenizer, OutListIsEmptiedFirst) {
    GTWTokenizer tok(nullptr);
    GTWList<GTWStringRef> words;
    ASSERT_EQ(tok.tokenize(GTWStringRef("one two"), &words), 0u);
    ASSERT_EQ(tok.tokenize(GTWStringRef("three"), &words), 0u);
    ASSERT_EQ(words.entries(), 1u);
    EXPECT_EQ(std::string(words.getAt(0)->getData(), words.getAt(0)->getLen()), "three");
}

TEST(GTWTokenizer, NoMemoryForAWordRecord) {
    CountingAllocator alloc;
    alloc.failAfter = 1;
    const Result r = Tokenize("first second", &alloc);
    EXPECT_EQ(r.status, GTWTokenizer::kNoMemory);
    EXPECT_TRUE(r.words.empty());
    EXPECT_EQ(alloc.outstanding(), 0u);  // the first word went back
}

TEST(GTWTokenizer, FailureEmptiesANonOwningListWithoutLeaking) {
    CountingAllocator alloc;
    GTWTokenizer tok(&alloc);
    GTWList<GTWStringRef> words(false);
    EXPECT_EQ(tok.tokenize(GTWStringRef("a b \"c"), &words), GTWTokenizer::kNotAvailable);
    EXPECT_EQ(words.entries(), 0u);
    EXPECT_EQ(alloc.outstanding(), 0u);
}

}  // namespace
