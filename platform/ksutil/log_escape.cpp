/*
 * Escapes text in one left-to-right pass, keeping no state between calls. ks_log_escape_append
 * makes room for the worst case and lets ks_log_escape fill it. That asks ks_utf8_sequence_length
 * about each non-ASCII byte it reaches, then copies the whole character or escapes it.
 */
#include "platform/ksutil/log_escape.h"

#include <cstring>

size_t ks_utf8_sequence_length(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (length == 0) {
        return 0;
    }
    unsigned char c = s[0];
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they
    // give 0 as ASCII and stray continuation bytes do.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || n > length) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    // The second byte's range where the first allows an overlong form, a surrogate or a
    // character above U+10FFFF.
    if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] >= 0xA0) || (c == 0xF0 && s[1] < 0x90) ||
        (c == 0xF4 && s[1] >= 0x90)) {
        return 0;
    }
    return n;
}

size_t ks_log_escape(char* to, const char* text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    char* at = to;
    size_t i = 0;
    while (i < length) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (ks_log_byte_plain(c)) {
            *at++ = static_cast<char>(c);
            ++i;
            continue;
        }
        // A character that breaks or reorders a line has each of its bytes escaped.
        size_t n = 1;
        if (c >= 0x80) {
            n = ks_utf8_sequence_length(text + i, length - i);
            if (n != 0 && ks_utf8_line_breaker(text + i, n) == 0) {
                memcpy(at, text + i, n);
                at += n;
                i += n;
                continue;
            }
            // A malformed sequence costs one byte at a time: for C3 28 only C3 is escaped, and the
            // scan resumes at "(", which stays plain.
            n = n != 0 ? n : 1;
        }
        for (size_t end = i + n; i < end; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            *at++ = '\\';
            *at++ = 'x';
            *at++ = kHex[b >> 4];
            *at++ = kHex[b & 0xF];
        }
    }
    return static_cast<size_t>(at - to);
}

void ks_log_escape_append(std::string* out, std::string_view text) {
    size_t used = out->size();
    // One byte becomes at most four characters. The text must not lie inside *out, as growing it
    // may move the storage.
    out->resize(used + 4 * text.size());
    out->resize(used + ks_log_escape(out->data() + used, text.data(), text.size()));
}
