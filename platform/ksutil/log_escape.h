// The escaping that keeps a logged value, whatever a client sent, one field on one line: '"',
// '\', the control bytes (below 0x20, and 0x7F) and every byte that is not part of a well-formed
// UTF-8 sequence are written as "\xHH" (lower-case hex); a well-formed multi-byte sequence is
// kept as it is. Every log that carries a client's text writes it through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length (2 to 4) of the well-formed UTF-8 sequence of a non-ASCII character at the start
// of text, or 0: no overlong form, no surrogate, nothing above U+10FFFF, none cut short.
size_t ks_utf8_sequence_length(const char* text, size_t length);

// Whether the ASCII byte is written as it is.
inline bool ks_log_byte_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Writes the escaped bytes of text into to, which has room for 4 * length bytes; returns the
// number written.
size_t ks_log_escape(char* to, const char* text, size_t length);

// Appends the escaped text to out.
void ks_log_escape_append(std::string* out, std::string_view text);
