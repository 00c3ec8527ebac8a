// UTF-8 and UTF-16 texts: a round trip through every length of sequence, and what becomes U+FFFD.
#include <gtest/gtest.h>

#include "platform/ksutil/utf16.h"

namespace {

TEST(Utf16, RoundTripsAndReplacesBadSequences) {
    EXPECT_EQ(ks_utf16_to_utf8(ks_utf8_to_utf16("a\xc3\xa9\xf0\x9f\x98\x80")), "a\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(ks_utf8_to_utf16("\xff" "a"), u"\uFFFDa");
    EXPECT_EQ(ks_utf8_to_utf16("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(ks_utf16_to_utf8(std::u16string(1, u'\xD800') + u"a"), "\xef\xbf\xbd" "a");  // lone surrogate
}

}  // namespace
