// Byte classes of the HTTP readers: 256-entry tables, true where a byte belongs to the class,
// built at compile time, and 16-byte scans of the same classes (runs, line breaks, separator
// counts). Shared by the request parser, the URL helpers and the cookie classes.
#pragma once

#include <emmintrin.h>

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

// 16-byte scans (SSE2, which every x86-64 has). For each class, the lanes of 16 bytes that do
// not belong to it, as 0xFF; runEnd gives the index of the first byte at or after from (and
// before length) outside the class, or length when all belong.

inline __m128i bytesEqual(__m128i v, char b) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(b));
}
// Bytes at most hi (unsigned).
inline __m128i bytesAtMost(__m128i v, char hi) {
    return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(hi)), v);
}
// ASCII bytes from lo to hi (both below 0x80).
inline __m128i bytesBetween(__m128i v, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
}

struct TextLanes {  // kText: a tab, 0x20..0x7E, 0x80 and above
    __m128i operator()(__m128i v) const {
        return _mm_or_si128(_mm_andnot_si128(bytesEqual(v, '\t'), bytesAtMost(v, 0x1F)),
                            bytesEqual(v, 0x7F));
    }
};
struct CookieValueLanes {  // kCookieValue: kText without ',' and ';'
    __m128i operator()(__m128i v) const {
        return _mm_or_si128(TextLanes()(v), _mm_or_si128(bytesEqual(v, ','), bytesEqual(v, ';')));
    }
};
struct ReasonLanes {  // kReason: 0x20..0x7E, 0x80 and above
    __m128i operator()(__m128i v) const {
        return _mm_or_si128(bytesAtMost(v, 0x1F), bytesEqual(v, 0x7F));
    }
};
struct URILanes {  // kURI: 0x21..0x7E, 0x80 and above
    __m128i operator()(__m128i v) const {
        return _mm_or_si128(bytesAtMost(v, 0x20), bytesEqual(v, 0x7F));
    }
};
struct TokenLanes {  // kToken: 0x21..0x7E without the separators "(),/:;<=>?@[\]{}
    __m128i operator()(__m128i v) const {
        __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x21)), bytesEqual(v, 0x7F));
        bad = _mm_or_si128(bad, _mm_or_si128(bytesEqual(v, '"'), bytesBetween(v, '(', ')')));
        bad = _mm_or_si128(bad, _mm_or_si128(bytesEqual(v, ','), bytesEqual(v, '/')));
        bad = _mm_or_si128(bad, _mm_or_si128(bytesBetween(v, ':', '@'), bytesBetween(v, '[', ']')));
        return _mm_or_si128(bad, _mm_or_si128(bytesEqual(v, '{'), bytesEqual(v, '}')));
    }
};

template <class Lanes>
inline int32_t runEnd(const unsigned char* d, int32_t from, int32_t length, const ByteClass& cls,
                      Lanes outside) {
    int32_t i = from;
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        if (int mask = _mm_movemask_epi8(outside(v))) {
            return i + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
    while (i < length && cls[d[i]]) {
        ++i;
    }
    return i;
}

// The first CR, LF or NUL at or after from, or length.
inline int32_t lineBreakAt(const unsigned char* d, int32_t from, int32_t length) {
    int32_t i = from;
    for (; i + 16 <= length; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        if (int mask = _mm_movemask_epi8(hit)) {
            return i + __builtin_ctz(static_cast<unsigned>(mask));
        }
    }
    while (i < length && d[i] != '\r' && d[i] != '\n' && d[i] != '\0') {
        ++i;
    }
    return i;
}

// How many of the bytes are a or b. Lanes count up to 255 matches each, then are summed.
inline int32_t countEither(const unsigned char* d, int32_t length, unsigned char a,
                           unsigned char b) {
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    int64_t count = 0;
    int32_t i = 0;
    while (i + 16 <= length) {
        __m128i lanes = _mm_setzero_si128();
        for (int step = 0; step < 255 && i + 16 <= length; ++step, i += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
            lanes = _mm_sub_epi8(lanes, _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
        }
        __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    for (; i < length; ++i) {
        count += d[i] == a || d[i] == b;
    }
    return static_cast<int32_t>(count);
}

}  // namespace gtw_http
