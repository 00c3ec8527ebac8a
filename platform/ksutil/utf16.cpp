/*
 * Converts in both directions one code point at a time: the next sequence is decoded to a number,
 * which is then written in the other encoding. Bad input never stops a conversion; it is replaced
 * and decoding goes on behind it.
 */
#include "platform/ksutil/utf16.h"

#include <cstdint>

std::u16string ks_utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // No byte yields more than one unit, and four bytes yield at most four, so this room is
    // enough.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // These defaults stand for a byte that cannot start a sequence: it is replaced and one
        // byte is consumed.
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
            n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            // The mask leaves the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four
            // bytes.
            uint32_t v = c & (0x3F >> (n - 1));
            bool ok = i + n <= text.size();
            for (size_t k = 1; ok && k < n; ++k) {
                const auto d = static_cast<unsigned char>(text[i + k]);
                ok = (d & 0xC0) == 0x80;
                v = (v << 6) | (d & 0x3F);
            }
            // The smallest code point for each length, which refuses overlong forms: C0 AF decodes
            // to 0x2F, below 0x80. Then n falls back to 1, so AF is looked at again by itself.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF))
                cp = v;
            else
                n = 1;
        }
        i += n;
        // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and whose lower ten give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string ks_utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            // The low half is used up; without this step it would come out again as a lone
            // surrogate.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
