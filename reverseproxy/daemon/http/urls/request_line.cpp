#include "reverseproxy/daemon/http/urls/request_line.h"

#include <strings.h>

#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the n bytes at p hold a blank or tab; sixteen at a time where SSE2 is there (the
// last piece overlapping the one before it, so nothing past the bytes is read).
bool has_blank(const char* p, size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i tab = _mm_set1_epi8('\t');
        auto hit = [&](const char* q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            return _mm_movemask_epi8(
                       _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab))) != 0;
        };
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            if (hit(p + i)) {
                return true;
            }
        }
        return i < n && hit(p + n - 16);
    }
#endif
    for (size_t i = 0; i < n; ++i) {
        if (is_blank(p[i])) {
            return true;
        }
    }
    return false;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// The high bit of each byte of w that is a blank or tab, and perhaps of bytes above the lowest
// such byte (the borrow runs on): the lowest set bit is always exact.
uint64_t blank_bytes(uint64_t w) {
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return zero(w ^ (' ' * kOnes)) | zero(w ^ ('\t' * kOnes));
}

// The first blank or tab in [p, end), or end; eight bytes a step while eight are left.
const char* find_blank(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            const uint64_t hits = blank_bytes(w);
            if (hits != 0) {
                return p + (__builtin_ctzll(hits) >> 3);
            }
            p += 8;
        }
    }
    while (p < end && !is_blank(*p)) {
        ++p;
    }
    return p;
}

// Whether the eight bytes at p are a version word: "HTTP/" in any case first, no blank or tab.
bool version_word(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        w = __builtin_bswap64(w);
    }
    // Letters in either case by their 0x20 bit (exact: no other byte folds onto them).
    constexpr uint64_t kFold = 0x20202020ull;
    constexpr uint64_t kHttp = 0x0000002f70747468ull;  // "http/" as loaded
    if (((w & 0xFFFFFFFFFFull) | kFold) != kHttp) {
        return false;
    }
    return blank_bytes(w) == 0;
}

}  // namespace

int request_line_split(const char* line, size_t length, request_line_words* words) {
    const char* p = line;
    const char* end = line + length;
    while (p < end && is_blank(*p)) {
        ++p;
    }
    if (p == end) {
        return 0;
    }
    const char* method = p;
    p = find_blank(p, end);
    if (p == end) {
        return 0;
    }
    const size_t method_length = static_cast<size_t>(p - method);
    ++p;
    while (p < end && is_blank(*p)) {
        ++p;
    }
    if (p == end) {
        return 0;
    }
    const char* rest = p;
    const char* rest_end = end;
    while (rest_end > rest && is_blank(rest_end[-1])) {
        --rest_end;
    }
    if (rest_end - rest <= 1) {
        return 0;
    }
    words->method = static_cast<size_t>(method - line);
    words->method_length = method_length;
    words->target = static_cast<size_t>(rest - line);
    words->target_length = static_cast<size_t>(rest_end - rest);
    words->version = 0;
    words->version_length = 0;
    // The last word is the version when it reads "HTTP/" and has at least eight characters.
    // Mostly it is eight characters after a blank: looked at as a word, without a search.
    const char* last = rest_end - 8;
    if (!(rest_end - rest > 9 && is_blank(last[-1]) && version_word(last))) {
        last = rest_end;
        while (last > rest && !is_blank(last[-1])) {
            --last;
        }
        if (last == rest || rest_end - last < 8 || strncasecmp(last, "HTTP/", 5) != 0) {
            return 2;
        }
    }
    // A blank or tab is before the version either way: the trim starts past it.
    const char* target_end = last - 1;
    while (target_end > rest && is_blank(target_end[-1])) {
        --target_end;
    }
    // A target holding a blank or tab is never split off: written raw into a back-end request
    // line it would change the words of that line.
    if (has_blank(rest, static_cast<size_t>(target_end - rest))) {
        return 2;
    }
    words->target_length = static_cast<size_t>(target_end - rest);
    words->version = static_cast<size_t>(last - line);
    words->version_length = static_cast<size_t>(rest_end - last);
    return 3;
}

bool request_line_split_as_sent(const char* line, size_t length, request_line_words* words) {
    const int split = request_line_split(line, length, words);
    if (split == 3 || split == 0) {
        return split == 3;
    }
    // The target runs to the end of the line: the version is its last word, when it is one.
    const char* rest = line + words->target;
    const char* end = rest + words->target_length;
    const char* last = end;
    while (last > rest && !is_blank(last[-1])) {
        --last;
    }
    if (last == rest || end - last < 8 || strncasecmp(last, "HTTP/", 5) != 0) {
        return false;
    }
    const char* target_end = last;
    while (target_end > rest && is_blank(target_end[-1])) {
        --target_end;
    }
    words->target_length = static_cast<size_t>(target_end - rest);
    words->version = static_cast<size_t>(last - line);
    words->version_length = static_cast<size_t>(end - last);
    return true;
}

extern "C" int split_request_line(char* line, char** parts) {
    parts[0] = parts[1] = parts[2] = nullptr;
    request_line_words w{};
    int result = request_line_split(line, strlen(line), &w);
    if (result == 0) {
        return 0;
    }
    for (size_t i = 0; i < w.method_length; ++i) {
        line[w.method + i] = upper(line[w.method + i]);
    }
    line[w.method + w.method_length] = '\0';
    line[w.target + w.target_length] = '\0';
    parts[0] = line + w.method;
    parts[1] = line + w.target;
    if (result == 3) {
        char* version = line + w.version;
        version[w.version_length] = '\0';
        for (int i = 0; i < 4; ++i) {
            version[i] = upper(version[i]);
        }
        parts[2] = version;
    }
    return result;
}
