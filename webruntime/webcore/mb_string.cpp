/*
 * Searches, counts and classifies text one character at a time with the C library's multi-byte
 * functions, so the results depend on the process's current LC_CTYPE locale. Stepping by whole
 * characters keeps a byte inside a longer character from being taken for a character of its own.
 * The searches return pointers into the caller's text, with const removed, or null. Undecodable
 * bytes end the case-blind search and the character count, while the byte searches step over them
 * one byte at a time.
 */
#include "webruntime/webcore/mb_string.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// Length of the character at p; an undecodable byte counts as one.
int char_len(const char* p) {
    int n = mblen(p, MB_CUR_MAX);
    return n < 1 ? 1 : n;
}

// Stops at the first match, or with last set keeps overwriting found until the text ends. The
// terminator is never compared, so searching for byte 0 gives null.
char* find_char(const char* text, int byte, bool last) {
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    const char* found = nullptr;
    for (const char* p = text; *p != '\0';) {
        int n = mblen(p, MB_CUR_MAX);
        // Only a byte that stands alone can match, whether it is a one-byte character or
        // undecodable. In UTF-8, 0xA9 is therefore not found inside the pair C3 A9. Both sides are
        // cast so that a negative char equals its 0 to 255 value.
        if ((n == 1 || n == -1) &&
            static_cast<unsigned char>(*p) == static_cast<unsigned char>(byte)) {
            found = p;
            if (!last) {
                break;
            }
        }
        p += n < 1 ? 1 : n;
    }
    return const_cast<char*>(found);
}

}  // namespace

extern "C" char* ksw_mb_stristr(const char* text, const char* pattern) {
    if (*pattern == '\0') {
        return const_cast<char*>(text);
    }
    size_t plen = strlen(pattern);
    size_t tlen = strlen(text);
    if (plen > tlen) {
        return nullptr;
    }
    const bool single = MB_CUR_MAX == 1;
    // Stops once fewer bytes remain than the pattern has: with 7 bytes of text and a 3-byte
    // pattern, the last start tried is offset 4.
    for (const char* start = text; strlen(start) >= plen;) {
        const char* t = start;
        const char* p = pattern;
        bool match = true;
        while (*p != '\0') {
            // Reached only in multi-byte locales, where matching upper and lower case forms can
            // differ in byte length and t can run ahead of p.
            if (*t == '\0') {
                match = false;
                break;
            }
            if (single) {
                if (toupper(static_cast<unsigned char>(*t)) !=
                    toupper(static_cast<unsigned char>(*p))) {
                    match = false;
                    break;
                }
                ++t;
                ++p;
                continue;
            }
            wchar_t wt = 0;
            wchar_t wp = 0;
            int nt = mbtowc(&wt, t, MB_CUR_MAX);
            int np = mbtowc(&wp, p, MB_CUR_MAX);
            if (nt < 1 || np < 1) {
                return nullptr;  // an undecodable character ends the search
            }
            if (static_cast<uint16_t>(towupper(wt)) != static_cast<uint16_t>(towupper(wp))) {
                match = false;
                break;
            }
            t += nt;
            p += np;
        }
        if (match) {
            return const_cast<char*>(start);
        }
        if (single) {
            ++start;
        } else {
            // Moves by a whole character, so that a match cannot begin in the middle of one.
            int n = mblen(start, MB_CUR_MAX);
            if (n < 1) {
                return nullptr;
            }
            start += n;
        }
    }
    return nullptr;
}

extern "C" char* ksw_mb_strchr(const char* text, int byte) {
    return find_char(text, byte, false);
}

extern "C" char* ksw_mb_strrchr(const char* text, int byte) {
    return find_char(text, byte, true);
}

extern "C" uint32_t ksw_mbs_strlen(const char* text) {
    uint32_t count = 0;
    for (const char* p = text; *p != '\0'; ++count) {
        int n = mblen(p, MB_CUR_MAX);
        // The all-ones result marks undecodable text and replaces the characters counted so far.
        if (n < 1) {
            return 0xFFFFFFFFu;
        }
        p += n;
    }
    return count;
}

extern "C" int ksw_mbs_isdigit(const char* text) {
    // Looks at the first character only, so "7x" gives 1. Empty text gives 0, because mblen
    // returns 0 at the terminator.
    return mblen(text, MB_CUR_MAX) == 1 && isdigit(static_cast<unsigned char>(*text)) ? 1 : 0;
}

extern "C" int ksw_mbs_checkascii(const char* text, const char* allowed) {
    for (const char* p = text; *p != '\0';) {
        int n = mblen(p, MB_CUR_MAX);
        // A multi-byte character fails even when allowed lists its bytes, since strchr would
        // compare them singly. Empty text passes.
        if (n >= 2) {
            return 0;
        }
        if (n == 1 && strchr(allowed, *p) == nullptr) {
            return 0;
        }
        p += char_len(p);
    }
    return 1;
}
