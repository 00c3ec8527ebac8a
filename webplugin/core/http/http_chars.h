// Byte classes of the HTTP readers: 256-entry tables, true where a byte belongs to the class,
// built at compile time. Shared by the request parser, the URL helpers and the cookie classes.
#pragma once

#include <cstdint>
#include <cstring>

namespace gtw_http {

struct ByteClass {
    bool in[256];
    constexpr bool operator[](unsigned char c) const { return in[c]; }
};

constexpr bool isTokenByte(int c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

template <class F>
constexpr ByteClass makeClass(F admits) {
    ByteClass t{};
    for (int i = 0; i < 256; ++i) {
        t.in[i] = admits(i);
    }
    return t;
}

inline constexpr ByteClass kToken = makeClass([](int c) { return isTokenByte(c); });
// Form and query names: tokens without '&', which separates the pairs.
inline constexpr ByteClass kFormName =
    makeClass([](int c) { return isTokenByte(c) && c != '&'; });
inline constexpr ByteClass kURI =
    makeClass([](int c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; });
inline constexpr ByteClass kText =
    makeClass([](int c) { return c == 0x09 || (c >= 0x20 && c <= 0x7E) || c >= 0x80; });
inline constexpr ByteClass kReason =
    makeClass([](int c) { return (c >= 0x20 && c <= 0x7E) || c >= 0x80; });
inline constexpr ByteClass kCookieValue = makeClass([](int c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x7E && c != ',' && c != ';') || c >= 0x80;
});
inline constexpr ByteClass kHex = makeClass([](int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
});

inline bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t';
}
inline bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
inline unsigned char asciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// Compares n bytes with ASCII letters folded to one case: 0 when equal.
inline int asciiNCaseCompare(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int x = asciiLower(static_cast<unsigned char>(a[i]));
        int y = asciiLower(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x - y;
        }
    }
    return 0;
}
// True when the text of length bytes equals word (wordLength bytes) without regard to case.
inline bool asciiNCaseEquals(const char* text, int32_t length, const char* word,
                             int32_t wordLength) {
    return length == wordLength &&
           asciiNCaseCompare(text, word, static_cast<size_t>(wordLength)) == 0;
}

}  // namespace gtw_http
