/*
 * Runs ks_parse_stanza_line over a table of lines, with at least one for each kind, and checks the
 * kind, name and value it returns.
 */
#include "platform/ksutil/stanza_line.h"

#include <gtest/gtest.h>

namespace {

TEST(StanzaLine, Kinds) {
    struct Case {
        const char* line;
        ks_stanza_line_kind kind;
        const char* name;
        const char* value;
    };
    // Kinds that carry no name or value expect "", which an empty view equals. "[]" is a header
    // with an empty name, and "= v" an entry with an empty key, so neither counts as malformed.
    const Case cases[] = {
        {"", ks_stanza_line_kind::skip, "", ""},
        {" \t\r", ks_stanza_line_kind::skip, "", ""},
        {"  # note = 1", ks_stanza_line_kind::skip, "", ""},
        {"; note", ks_stanza_line_kind::skip, "", ""},
        {" [ levels ] ", ks_stanza_line_kind::stanza, "levels", ""},
        {"[]", ks_stanza_line_kind::stanza, "", ""},
        {"[levels", ks_stanza_line_kind::bad_stanza, "", ""},
        {"no equals here", ks_stanza_line_kind::no_equals, "", ""},
        {" a.b = 8 \r", ks_stanza_line_kind::entry, "a.b", "8"},
        {"k=v=w", ks_stanza_line_kind::entry, "k", "v=w"},
        {"= v", ks_stanza_line_kind::entry, "", "v"},
        {"k =", ks_stanza_line_kind::entry, "k", ""},
    };
    for (const Case& c : cases) {
        const ks_stanza_line l = ks_parse_stanza_line(c.line);
        EXPECT_EQ(l.kind, c.kind) << c.line;
        EXPECT_EQ(l.name, c.name) << c.line;
        EXPECT_EQ(l.value, c.value) << c.line;
    }
}

}  // namespace
