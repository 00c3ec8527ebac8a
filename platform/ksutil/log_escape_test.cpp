// The log escaping: what a client can send that would end a field or a line, or that a log
// reader could not decode, against what is written.
#include <gtest/gtest.h>

#include <string>

#include "platform/ksutil/log_escape.h"

namespace {

TEST(LogEscape, KeepsEveryValueOneFieldOnOneLine) {
    struct Case {
        const char* what;
        std::string given;
        std::string logged;
    };
    const Case cases[] = {
        {"plain text", "/index.html?a=1&b=%41", "/index.html?a=1&b=%41"},
        {"a quote ends no field", "/q\" 200 999 forged", "/q\\x22 200 999 forged"},
        {"a backslash cannot fake an escape", "a\\x22b", "a\\x5cx22b"},
        {"line ends and other controls", "a\r\nb\tc\x1b[1m\x7f", "a\\x0d\\x0ab\\x09c\\x1b[1m\\x7f"},
        {"a NUL inside the value", std::string("a\0b", 3), "a\\x00b"},
        {"well-formed UTF-8 kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a lead byte without its continuation", "\xc3(", "\\xc3("},
        {"a sequence cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bytes no UTF-8 has", "\xfe\xff", "\\xfe\\xff"},
        // Characters that end a line, or reorder one, for a reader that knows Unicode: each
        // byte escaped; their neighbours in the same ranges are kept.
        {"C1 controls, NEL among them", "a\xc2\x85z\xc2\x80\xc2\x9f", "a\\xc2\\x85z\\xc2\\x80\\xc2\\x9f"},
        {"the first character past C1", "\xc2\xa0", "\xc2\xa0"},
        {"line and paragraph separators", "a\xe2\x80\xa8z\xe2\x80\xa9", "a\\xe2\\x80\\xa8z\\xe2\\x80\\xa9"},
        {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
        {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
        {"bidirectional marks", "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
        {"their neighbours", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xe2\x80\x8d"},
    };
    for (const Case& c : cases) {
        std::string out = "[";
        ks_log_escape_append(&out, c.given);
        EXPECT_EQ(out, "[" + c.logged) << c.what;
    }
}

TEST(LogEscape, Utf8SequenceLengths) {
    EXPECT_EQ(ks_utf8_sequence_length("\xc2\x80", 2), 2u);
    EXPECT_EQ(ks_utf8_sequence_length("\xef\xbf\xbf", 3), 3u);
    EXPECT_EQ(ks_utf8_sequence_length("\xf4\x8f\xbf\xbf", 4), 4u);
    EXPECT_EQ(ks_utf8_sequence_length("\xf4\x8f\xbf", 3), 0u);
    EXPECT_EQ(ks_utf8_sequence_length("\xc1\xbf", 2), 0u);
    EXPECT_EQ(ks_utf8_sequence_length("a", 1), 0u);
}

}  // namespace
