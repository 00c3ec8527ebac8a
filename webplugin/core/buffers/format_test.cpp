#include "webplugin/core/buffers/format.h"

#include <gtest/gtest.h>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

TEST(GTWFormatTest, TableOfPatterns) {
    struct Case {
        const char* pattern;
        const char* expect;
    } cases[] = {
        {"%u on %h", "alice on web1"},
        {"100%%", "100%"},
        {"50%", "50%"},
        {"%x", "x"},
        {"plain", "plain"},
        {"%e[%u]", "[alice]"},
        {"", ""},
    };
    for (const Case& c : cases) {
        GTWStringRef pattern(c.pattern);
        GTWStringRef values[] = {GTWStringRef("alice"), GTWStringRef("web1"), GTWStringRef("")};
        GTWString out("old text");
        EXPECT_TRUE(gtw_format_string(pattern, "uhe", values, out)) << c.pattern;
        EXPECT_STREQ(out.getData(), c.expect) << c.pattern;
    }
}

TEST(GTWFormatTest, LocalCodePageAndUnterminatedPattern) {
    GTWLCPStringRef pattern("%w/%t-ignored", 5);
    GTWLCPStringRef values[] = {GTWLCPStringRef("site"), GTWLCPStringRef("path")};
    GTWLCPString out;
    EXPECT_TRUE(gtw_format_lcp_string(pattern, "wt", values, out));
    EXPECT_STREQ(out.getData(), "site/path");
}

TEST(GTWFormatTest, OutOfMemoryIsFalse) {
    CountingAllocator a;
    std::string longValue(300, 'v');
    GTWStringRef pattern("%u");
    GTWStringRef values[] = {GTWStringRef(longValue.c_str())};
    GTWString out(&a);
    a.failAfter = 0;
    EXPECT_FALSE(gtw_format_string(pattern, "u", values, out));
}

}  // namespace
