// The look-up of the well-known header names, inline for the callers that look up many names (the
// parser, once per header line) and behind HTTPHeaderSet::getHeaderIndex for the others.
//
// The 48 names sit lower-cased in a 128-slot array keyed on the length and the folded first and
// last bytes; the multiplier puts every name in a slot of its own, so a look-up is one slot and
// a comparison of at most three 8-byte words, folded eight bytes at a time (the parser's names
// of up to sixteen bytes, already in a vector, as one vector). The array is built at compile
// time in http_header_set.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http_header_names {

constexpr size_t kLongestName = 24;
constexpr uint32_t kNameSlots = 128;
constexpr uint32_t kNameHashMultiplier = 0x5623aebf;

struct NameKey {
    uint64_t word[kLongestName / 8];  // the lower-case name, bytes in load order, zero padded
    uint64_t letters[kLongestName / 8];  // 0x20 at each letter's byte: the bits a case fold sets
    // The name's end as loadEnd reads it, and its letters' 0x20 bits.
    uint64_t end;
    uint64_t endLetters;
    uint8_t length;
    uint8_t identity;
    uint8_t index;
};

// What a byte counts as in the slot key: ASCII letters lower-cased, '_' as '-'.
constexpr auto makeKeyFold() {
    struct Map {
        unsigned char m[256];
    } map{};
    for (int c = 0; c < 256; ++c) {
        map.m[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c == '_' ? '-' : c);
    }
    return map;
}
inline constexpr auto kKeyFold = makeKeyFold();

constexpr uint32_t nameSlot(size_t length, unsigned char first, unsigned char last) {
    uint32_t key = static_cast<uint32_t>(length) ^ static_cast<uint32_t>(kKeyFold.m[first]) << 8 ^
                   static_cast<uint32_t>(kKeyFold.m[last]) << 16;
    return (key * kNameHashMultiplier) >> 25;
}

// Byte i of a word lives at bits 8i, as a little-endian load puts it.
constexpr uint64_t atByte(unsigned char c, size_t i) {
    return static_cast<uint64_t>(c) << (8 * (i % 8));
}

// The keys sit in their slots (a free slot has length 0), so a look-up reads one slot.
struct NameIndex {
    NameKey slots[kNameSlots];
    bool homed = true;  // every name in its home slot (the table is built to make this so)
};
extern const NameIndex kNameIndex;

inline uint64_t loadWord(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

// The first four and the last four of the n (>= 4) bytes at p (overlapping under eight) as one
// word, the last four shifted up by shift bits.
inline uint64_t loadFirstLast4(const char* p, size_t n, unsigned shift) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
    }
    return static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << shift;
}

// The first n (< 8) bytes at p as a zero-padded word, without reading past them.
inline uint64_t loadTail(const char* p, size_t n) {
    auto b = [p](size_t i) { return atByte(static_cast<unsigned char>(p[i]), i); };
    if (n >= 4) {
        return loadFirstLast4(p, n, static_cast<unsigned>(8 * (n - 4)));
    }
    if (n == 0) {
        return 0;
    }
    return b(0) | b(n / 2) | b(n - 1);
}

// The end of a name of n (>= 4) bytes at p as one word: its last eight bytes, or under eight
// its first four and its last four (overlapping).
inline uint64_t loadEnd(const char* p, size_t n) {
    if (n >= 8) {
        return loadWord(p + n - 8);
    }
    return loadFirstLast4(p, n, 32);
}

constexpr uint64_t kHigh = 0x8080808080808080ull;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
constexpr uint64_t kOnes = 0x0101010101010101ull;

// The eight bytes with ASCII 'A'-'Z' lower-cased and, for an identity name, '_' as '-'.
inline uint64_t foldWord(uint64_t x, bool identity) {
    uint64_t h = x & kLow7;
    uint64_t upper = (h + 0x3f * kOnes) & ~(h + 0x25 * kOnes) & ~x & kHigh;
    x |= upper >> 2;
    if (identity) {
        uint64_t t = x ^ (0x5f * kOnes);
        uint64_t zero = ~(((t & kLow7) + kLow7) | t | kLow7);
        x ^= (zero >> 7) * ('_' ^ '-');
    }
    return x;
}

// An identity name ('_' as '-'): each word folded. Out of line: the usual names stay short.
bool sameIdentityName(const NameKey& k, const char* name, size_t length);

inline bool sameName(const NameKey& k, const char* name, size_t length) {
    if (k.identity != 0) {
        return sameIdentityName(k, name, length);
    }
    // A byte matches a lower-case letter of the key with its 0x20 bit set (exact: only the two
    // cases of that letter do), any other byte of the key as it is. The words before the end,
    // then the end word (overlapping the word before it).
    if (length < 4) {
        return (loadTail(name, length) | k.letters[0]) == k.word[0];
    }
    for (size_t w = 0; (w + 1) * 8 < length; ++w) {
        if ((loadWord(name + w * 8) | k.letters[w]) != k.word[w]) {
            return false;
        }
    }
    return (loadEnd(name, length) | k.endLetters) == k.end;
}

// The index of a well-known name of length bytes at name (not null) in any case, 0 for any
// other name.
[[gnu::always_inline]] inline uint32_t lookup(const char* name, size_t length) {
    if (length == 0 || length > kLongestName) {
        return 0;
    }
    const NameKey& k = kNameIndex.slots[nameSlot(length, static_cast<unsigned char>(name[0]),
                                                 static_cast<unsigned char>(name[length - 1]))];
    return k.length == length && sameName(k, name, length) ? k.index : 0;
}

#if defined(__SSE2__)
// lookup for a name of 1 to 16 bytes at name whose first sixteen bytes (the name and what
// follows it) are block: the name compared with the key's first two words in one vector.
[[gnu::always_inline]] inline uint32_t lookupBlock(const char* name, size_t length,
                                                   __m128i block) {
    const NameKey& k = kNameIndex.slots[nameSlot(length, static_cast<unsigned char>(name[0]),
                                                 static_cast<unsigned char>(name[length - 1]))];
    if (k.length != length) {
        return 0;
    }
    if (k.identity != 0) {
        return sameIdentityName(k, name, length) ? k.index : 0;
    }
    static_assert(sizeof k.word >= 16 && sizeof k.letters >= 16);
    const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.word));
    const __m128i letters = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.letters));
    const unsigned same = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(block, letters), word)));
    const unsigned want = (1u << length) - 1;
    return (same & want) == want ? k.index : 0;
}
#endif

}  // namespace http_header_names
