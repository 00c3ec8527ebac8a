/*
 * Converts bytes to base64 text and back over two alphabets, using lookup tables built at compile
 * time. The encoders share encode, and the lenient decoders share decode, which skips foreign
 * characters and stops at the first pad; the exact decoder has its own loop and refuses such text.
 * The extern "C" functions choose the tables and, in some forms, allocate the buffer. The two
 * tables passed to a shared coder must come from the same alphabet. Nothing is written to shared
 * state.
 */
#include "webruntime/webcore/base64.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kMime[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

using DecodeTable = std::array<signed char, 128>;

// Maps a character to its value from 0 to 63, or to -1. The fill with -1 has to come first,
// because 0 is a real value, that of 'A'. The table has 128 entries, so callers must check for
// larger bytes before they index it.
constexpr DecodeTable make_table(const char* alphabet) {
    DecodeTable t{};
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return t;
}

constexpr DecodeTable kStdTable = make_table(kStd);
constexpr DecodeTable kMimeTable = make_table(kMime);

// A group of four characters decodes as the OR of four looked-up values, each already shifted
// to its place in the group's 24 bits; a character outside the alphabet sets bit 24.
constexpr uint32_t kNotInAlphabet = 1u << 24;
using GroupTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr GroupTables make_group_tables(const DecodeTable& table) {
    GroupTables t{};
    for (int pos = 0; pos < 4; ++pos) {
        for (int c = 0; c < 256; ++c) {
            int v = c < 128 ? table[c] : -1;
            // The shifts are 18, 12, 6 and 0. For "YWJj" the values 24, 22, 9 and 35 combine to
            // 0x616263, which is "abc".
            t[pos][c] = v < 0 ? kNotInAlphabet : static_cast<uint32_t>(v) << (6 * (3 - pos));
        }
    }
    return t;
}

constexpr GroupTables kStdGroups = make_group_tables(kStdTable);
constexpr GroupTables kMimeGroups = make_group_tables(kMimeTable);

// The 24 bits of the group at q, or a value with kNotInAlphabet set.
inline uint32_t group_bits(const GroupTables& t, const unsigned char* q) {
    // The four values lie in separate six-bit fields, so OR joins them without loss, and one test
    // of bit 24 covers all four characters.
    return t[0][q[0]] | t[1][q[1]] | t[2][q[2]] | t[3][q[3]];
}

inline void put_group(uint32_t g, unsigned char* out) {
    out[0] = static_cast<unsigned char>(g >> 16);
    out[1] = static_cast<unsigned char>(g >> 8);
    out[2] = static_cast<unsigned char>(g);
}

// Two characters for each 12 bits: half a group at a time.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable make_pairs(const char* alphabet) {
    PairTable t{};
    for (int v = 0; v < 4096; ++v) {
        // The upper six bits of v give the first character, the lower six the second.
        t[v] = {alphabet[v >> 6], alphabet[v & 63]};
    }
    return t;
}

constexpr PairTable kStdPairs = make_pairs(kStd);
constexpr PairTable kMimePairs = make_pairs(kMime);

char* encode(const char* alpha, const PairTable& pairs, const unsigned char* in, uint32_t len,
             char* out, uint32_t* outlen) {
    uint32_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= len; i += 3) {
        // Three bytes form 24 bits; the upper and the lower 12 bits each index a pair of
        // characters.
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        memcpy(out + o, pairs[v >> 12].data(), 2);
        memcpy(out + o + 2, pairs[v & 0xfff].data(), 2);
        o += 4;
    }
    // One or two bytes may be left over. Missing bits count as zero: a lone 'd' (0x64) gives the
    // values 25 and 0, hence "ZA==".
    uint32_t rest = len - i;
    if (rest > 0) {
        uint32_t v = in[i] << 16;
        if (rest == 2) {
            v |= in[i + 1] << 8;
        }
        out[o++] = alpha[(v >> 18) & 63];
        out[o++] = alpha[(v >> 12) & 63];
        out[o++] = rest == 2 ? alpha[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    if (outlen != nullptr) {
        *outlen = o;
    }
    return out;
}

void decode(const DecodeTable& table, const GroupTables& groups, const char* in, uint32_t len,
            unsigned char* out, uint32_t* outlen) {
    uint32_t o = 0;
    if (in == nullptr || len == 0) {
        if (outlen != nullptr) {
            *outlen = 0;
        }
        return;
    }
    // group and n belong to the slow loop. The fast loop stops only between whole groups, so the
    // slow one can start with both at zero.
    uint32_t group = 0;
    int n = 0;
    uint32_t i = 0;
    // Whole groups of four alphabet characters at a time; any other character (padding,
    // white space, a stray byte) leaves the rest to the loop below, one character at a time.
    for (; i + 4 <= len; i += 4) {
        const uint32_t g = group_bits(groups, reinterpret_cast<const unsigned char*>(in + i));
        // '=' is outside the alphabet as well, so a padded last group also ends the fast loop.
        if (g >= kNotInAlphabet) {
            break;
        }
        put_group(g, out + o);
        o += 3;
    }
    // This loop runs to the end and does not go back to the fast one, since a skipped character
    // shifts the later groups away from multiples of four.
    for (; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '=') {
            break;
        }
        // The range test must come before the lookup, as the table ends at 127.
        if (c >= 128 || table[c] < 0) {
            continue;
        }
        group = (group << 6) | static_cast<uint32_t>(table[c]);
        if (++n == 4) {
            out[o++] = static_cast<unsigned char>(group >> 16);
            out[o++] = static_cast<unsigned char>(group >> 8);
            out[o++] = static_cast<unsigned char>(group);
            group = 0;
            n = 0;
        }
    }
    // A final group of n values yields n - 1 bytes.
    if (n >= 2) {
        // Moves the values to the top of the 24 bits, as if zeros followed. "YQ" gives 24 and 16,
        // whose first eight bits are 97, 'a'. A single value has only six bits, too few for a
        // byte, and is dropped.
        group <<= 6 * (4 - n);
        out[o++] = static_cast<unsigned char>(group >> 16);
        if (n == 3) {
            out[o++] = static_cast<unsigned char>(group >> 8);
        }
    }
    if (outlen != nullptr) {
        *outlen = o;
    }
}

// Adding 2 rounds up to whole groups: 4 bytes need 2 groups, so 8 characters and the terminator
// make 9.
uint32_t encoded_size(uint32_t len) {
    return 4 * ((len + 2) / 3) + 1;
}

}  // namespace

extern "C" char* base64_std_encode2(const unsigned char* in, uint32_t len, char* out,
                                    uint32_t* outlen) {
    return encode(kStd, kStdPairs, in, len, out, outlen);
}

extern "C" char* mime64_encode2(const unsigned char* in, uint32_t len, char* out,
                                uint32_t* outlen) {
    return encode(kMime, kMimePairs, in, len, out, outlen);
}

extern "C" char* base64_std_encode(const unsigned char* in, uint32_t len) {
    char* out = static_cast<char*>(xmalloc(encoded_size(len)));
    return encode(kStd, kStdPairs, in, len, out, nullptr);
}

extern "C" char* mime64_encode(const unsigned char* in, uint32_t len) {
    char* out = static_cast<char*>(xmalloc(encoded_size(len)));
    return encode(kMime, kMimePairs, in, len, out, nullptr);
}

extern "C" void base64_std_decode2(const char* in, uint32_t len, unsigned char* out,
                                   uint32_t* outlen) {
    decode(kStdTable, kStdGroups, in, len, out, outlen);
}

extern "C" void mime64_decode2(const char* in, uint32_t len, unsigned char* out, uint32_t* outlen) {
    decode(kMimeTable, kMimeGroups, in, len, out, outlen);
}

extern "C" bool base64_std_decode_exact(const char* in, size_t len, unsigned char* out,
                                        size_t* outlen) {
    *outlen = 0;
    if (len % 4 != 0) {
        return false;
    }
    if (len == 0) {
        return true;
    }
    const auto* q = reinterpret_cast<const unsigned char*>(in);
    size_t o = 0;
    size_t i = 0;
    // The strict comparison keeps the last group out of this loop, so a pad in any earlier group
    // fails the lookup.
    for (; i + 4 < len; i += 4) {
        const uint32_t g = group_bits(kStdGroups, q + i);
        if (g >= kNotInAlphabet) {
            return false;
        }
        put_group(g, out + o);
        o += 3;
    }
    // The last group: four values, or two or three and the pad.
    unsigned char last[4];
    memcpy(last, q + i, 4);
    // Only the last two places can count as pads. In "Z===" the second character is still '=', and
    // in "Zm=v" the third is; the lookup below refuses both.
    int values = last[3] != '=' ? 4 : last[2] != '=' ? 3 : 2;
    for (int k = values; k < 4; ++k) {
        // 'A' has the value 0, so in place of a pad it passes the lookup and adds no bits.
        last[k] = 'A';
    }
    const uint32_t g = group_bits(kStdGroups, last);
    if (g >= kNotInAlphabet) {
        return false;
    }
    // The group is unpacked here first, so that only its values - 1 real bytes reach the caller's
    // buffer.
    unsigned char bytes[3];
    put_group(g, bytes);
    memcpy(out + o, bytes, static_cast<size_t>(values - 1));
    *outlen = o + static_cast<size_t>(values - 1);
    return true;
}

extern "C" void base64_std_decode(const char* in, uint32_t len, unsigned char** out,
                                  uint32_t* outlen) {
    *out = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + 1));
    // The request is at least one byte even for len 0, so null here means that the allocation
    // failed.
    if (*out == nullptr) {
        return;
    }
    decode(kStdTable, kStdGroups, in, len, *out, outlen);
}

// len is widened before 1 is added, because in 32 bits the sum would wrap to 0 for the largest
// len.
extern "C" void mime64_decode(const char* in, uint32_t len, unsigned char** out, uint32_t* outlen) {
    *out = static_cast<unsigned char*>(xmalloc(static_cast<uint64_t>(len) + 1));
    decode(kMimeTable, kMimeGroups, in, len, *out, outlen);
}
