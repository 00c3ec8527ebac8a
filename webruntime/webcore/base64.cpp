#include "webruntime/webcore/base64.h"

#include <array>
#include <cstdlib>

#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kMime[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

using DecodeTable = std::array<signed char, 128>;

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

char* encode(const char* alpha, const unsigned char* in, uint32_t len, char* out,
             uint32_t* outlen) {
    uint32_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = alpha[(v >> 18) & 63];
        out[o++] = alpha[(v >> 12) & 63];
        out[o++] = alpha[(v >> 6) & 63];
        out[o++] = alpha[v & 63];
    }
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

void decode(const DecodeTable& table, const char* in, uint32_t len, unsigned char* out,
            uint32_t* outlen) {
    uint32_t o = 0;
    if (in == nullptr || len == 0) {
        if (outlen != nullptr) {
            *outlen = 0;
        }
        return;
    }
    uint32_t group = 0;
    int n = 0;
    uint32_t i = 0;
    // Whole groups of four alphabet characters at a time; any other character (padding,
    // white space, a stray byte) leaves the rest to the loop below, one character at a time.
    for (; i + 4 <= len; i += 4) {
        const auto* q = reinterpret_cast<const unsigned char*>(in + i);
        const unsigned c0 = q[0], c1 = q[1], c2 = q[2], c3 = q[3];
        if ((c0 | c1 | c2 | c3) >= 128) {
            break;
        }
        const int v0 = table[c0], v1 = table[c1], v2 = table[c2], v3 = table[c3];
        if ((v0 | v1 | v2 | v3) < 0) {
            break;
        }
        const uint32_t g = static_cast<uint32_t>(v0) << 18 | static_cast<uint32_t>(v1) << 12 |
                           static_cast<uint32_t>(v2) << 6 | static_cast<uint32_t>(v3);
        out[o] = static_cast<unsigned char>(g >> 16);
        out[o + 1] = static_cast<unsigned char>(g >> 8);
        out[o + 2] = static_cast<unsigned char>(g);
        o += 3;
    }
    for (; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '=') {
            break;
        }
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

uint32_t encoded_size(uint32_t len) {
    return 4 * ((len + 2) / 3) + 1;
}

}  // namespace

extern "C" char* base64_std_encode2(const unsigned char* in, uint32_t len, char* out,
                                    uint32_t* outlen) {
    return encode(kStd, in, len, out, outlen);
}

extern "C" char* mime64_encode2(const unsigned char* in, uint32_t len, char* out,
                                uint32_t* outlen) {
    return encode(kMime, in, len, out, outlen);
}

extern "C" char* base64_std_encode(const unsigned char* in, uint32_t len) {
    char* out = static_cast<char*>(xmalloc(encoded_size(len)));
    return encode(kStd, in, len, out, nullptr);
}

extern "C" char* mime64_encode(const unsigned char* in, uint32_t len) {
    char* out = static_cast<char*>(xmalloc(encoded_size(len)));
    return encode(kMime, in, len, out, nullptr);
}

extern "C" void base64_std_decode2(const char* in, uint32_t len, unsigned char* out,
                                   uint32_t* outlen) {
    decode(kStdTable, in, len, out, outlen);
}

extern "C" void mime64_decode2(const char* in, uint32_t len, unsigned char* out, uint32_t* outlen) {
    decode(kMimeTable, in, len, out, outlen);
}

extern "C" void base64_std_decode(const char* in, uint32_t len, unsigned char** out,
                                  uint32_t* outlen) {
    *out = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + 1));
    if (*out == nullptr) {
        return;
    }
    decode(kStdTable, in, len, *out, outlen);
}

extern "C" void mime64_decode(const char* in, uint32_t len, unsigned char** out, uint32_t* outlen) {
    *out = static_cast<unsigned char*>(xmalloc(static_cast<uint64_t>(len) + 1));
    decode(kMimeTable, in, len, *out, outlen);
}
