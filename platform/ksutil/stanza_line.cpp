/*
 * Splits and trims setting lines by returning views into the caller's characters, which must
 * outlive the results; ks_lower_ascii is the exception and returns a copy. ks_parse_stanza_line
 * classifies a trimmed line by its first character, then by its first "=".
 */
#include "platform/ksutil/stanza_line.h"

std::string_view ks_trim_blanks(std::string_view s) {
    const char* blanks = " \t\r\n";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) {
        return {};
    }
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

std::vector<std::string_view> ks_split_blanks(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
        }
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') {
            ++j;
        }
        // Blanks at the end of the text leave an empty run here, which is not a word.
        if (j > i) {
            out.push_back(s.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

std::string ks_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

ks_stanza_line ks_parse_stanza_line(std::string_view line) {
    const std::string_view t = ks_trim_blanks(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') {
        return {ks_stanza_line_kind::skip, {}, {}};
    }
    if (t.front() == '[') {
        // A lone "[" fails this test too, so the length below is at least 2 and the subtraction
        // cannot wrap.
        if (t.back() != ']') {
            return {ks_stanza_line_kind::bad_stanza, {}, {}};
        }
        return {ks_stanza_line_kind::stanza, ks_trim_blanks(t.substr(1, t.size() - 2)), {}};
    }
    // Only a comment sign at the start of the line counts: "a = 1 # b" has the value "1 # b".
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) {
        return {ks_stanza_line_kind::no_equals, {}, {}};
    }
    return {ks_stanza_line_kind::entry, ks_trim_blanks(t.substr(0, eq)),
            ks_trim_blanks(t.substr(eq + 1))};
}
