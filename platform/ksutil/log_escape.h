// The escaping that keeps a logged value, whatever a client sent, one field on one line: '"',
// '\', the control bytes (below 0x20, and 0x7F), every byte that is not part of a well-formed
// UTF-8 sequence and each byte of a character that breaks or reorders a line for a reader that
// knows Unicode (ks_utf8_line_breaker) are written as "\xHH" (lower-case hex); any other
// well-formed multi-byte sequence is kept as it is. Every log that carries a client's text
// writes it through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length (2 to 4) of the well-formed UTF-8 sequence of a non-ASCII character at the start
// of text, or 0: no overlong form, no surrogate, nothing above U+10FFFF, none cut short.
size_t ks_utf8_sequence_length(const char* text, size_t length);

// The length (2 or 3) of the well-formed UTF-8 sequence at the start of text when its character
// ends a line or reorders one for a reader that knows Unicode, else 0: the C1 controls
// (U+0080-U+009F, NEL among them), the line and paragraph separators (U+2028, U+2029) and the
// bidirectional formatting characters: the marks (U+061C, U+200E, U+200F), the embeddings and
// overrides (U+202A-U+202E) and the isolates (U+2066-U+2069).
inline size_t ks_utf8_line_breaker(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (length >= 2 && ((s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F) ||
                        (s[0] == 0xD8 && s[1] == 0x9C))) {
        return 2;
    }
    if (length >= 3 && s[0] == 0xE2 &&
        ((s[1] == 0x80 && (s[2] == 0x8E || s[2] == 0x8F || (s[2] >= 0xA8 && s[2] <= 0xAE))) ||
         (s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9))) {
        return 3;
    }
    return 0;
}

// Whether the ASCII byte is written as it is.
inline bool ks_log_byte_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Writes the escaped bytes of text into to, which has room for 4 * length bytes; returns the
// number written.
size_t ks_log_escape(char* to, const char* text, size_t length);

// Appends the escaped text to out.
void ks_log_escape_append(std::string* out, std::string_view text);
