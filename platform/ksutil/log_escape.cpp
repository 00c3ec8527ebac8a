#include "platform/ksutil/log_escape.h"

#include <cstring>

size_t ks_utf8_sequence_length(const char* text, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (length == 0) {
        return 0;
    }
    unsigned char c = s[0];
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
        if (c >= 0x80) {
            if (size_t n = ks_utf8_sequence_length(text + i, length - i); n != 0) {
                memcpy(at, text + i, n);
                at += n;
                i += n;
                continue;
            }
        }
        *at++ = '\\';
        *at++ = 'x';
        *at++ = kHex[c >> 4];
        *at++ = kHex[c & 0xF];
        ++i;
    }
    return static_cast<size_t>(at - to);
}

void ks_log_escape_append(std::string* out, std::string_view text) {
    size_t used = out->size();
    out->resize(used + 4 * text.size());
    out->resize(used + ks_log_escape(out->data() + used, text.data(), text.size()));
}
