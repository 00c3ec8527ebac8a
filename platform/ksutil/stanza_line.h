// One line of a small stanza text (the settings file, the trace settings file):
//
//   # comment          ; comment too
//   [stanza]
//   key = value
//
// Blanks (space, tab, CR, LF) around the line, the stanza name, the key and the value do not
// count. The readers decide what a malformed line means (skipped, or reported).
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class ks_stanza_line_kind {
    skip,        // blank or a comment
    stanza,      // "[name]": `name` holds the name
    entry,       // "key = value": `name` holds the key (possibly empty), `value` the value
    bad_stanza,  // "[" without a closing "]"
    no_equals,   // neither a stanza nor a "key = value" line
};

struct ks_stanza_line {
    ks_stanza_line_kind kind;
    std::string_view name;
    std::string_view value;
};

// The text without the blanks at either end.
std::string_view ks_trim_blanks(std::string_view s);
// The words of a value: the runs between spaces and tabs.
std::vector<std::string_view> ks_split_blanks(std::string_view s);
// A copy with the ASCII letters in lower case (names that compare without regard to case).
std::string ks_lower_ascii(std::string_view s);

// What one line (without its line end) holds; the views point into `line`.
ks_stanza_line ks_parse_stanza_line(std::string_view line);
