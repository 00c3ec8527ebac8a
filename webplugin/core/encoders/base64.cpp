#include "webplugin/core/encoders/base64.h"

#include <cstdio>
#include <cstdlib>

#include "serviceability/base/gtw_assert.h"

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUriAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

struct DecodeTable {
    unsigned char v[128];
    constexpr explicit DecodeTable(const char* alphabet) : v() {
        for (unsigned char& e : v) {
            e = 255;
        }
        for (int i = 0; i < 64; ++i) {
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};

constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUriTable(kUriAlphabet);

bool encode(const char* alphabet, const unsigned char* src, size_t len, char* dst, size_t dstsize) {
    if (dst == nullptr) {
        return false;
    }
    if (dstsize < gtw_base64_encoded_size(len) || (src == nullptr && len > 0)) {
        if (dstsize > 0) {
            dst[0] = '\0';
        }
        return false;
    }
    char* out = dst;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned g = (unsigned{src[i]} << 16) | (unsigned{src[i + 1]} << 8) | src[i + 2];
        out[0] = alphabet[(g >> 18) & 63];
        out[1] = alphabet[(g >> 12) & 63];
        out[2] = alphabet[(g >> 6) & 63];
        out[3] = alphabet[g & 63];
        out += 4;
    }
    const size_t rest = len - i;
    if (rest > 0) {
        unsigned g = unsigned{src[i]} << 16;
        if (rest == 2) {
            g |= unsigned{src[i + 1]} << 8;
        }
        out[0] = alphabet[(g >> 18) & 63];
        out[1] = alphabet[(g >> 12) & 63];
        out[2] = rest == 2 ? alphabet[(g >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    *out = '\0';
    return true;
}

bool decode(const DecodeTable& table, const char* src, size_t len, unsigned char* dst,
            size_t dstsize, size_t* outlen) {
    if (dst == nullptr && dstsize > 0) {
        gtw_assert_fail(__FILE__, __LINE__, "dst != NULL");
    }
    size_t n = 0;
    bool fits = true;
    size_t pos = 0;
    bool ended = src == nullptr;
    while (!ended && pos < len) {
        unsigned vals[4];
        int count = 0;
        while (count < 4) {
            if (pos >= len) {
                ended = true;
                break;
            }
            const unsigned char c = static_cast<unsigned char>(src[pos++]);
            if (c == '=') {
                ended = true;
                break;
            }
            if (c >= 128 || table.v[c] == 255) {
                continue;
            }
            vals[count++] = table.v[c];
        }
        if (count < 2) {
            break;
        }
        for (int k = count; k < 4; ++k) {
            vals[k] = 0;
        }
        const unsigned g = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
        const unsigned char bytes[3] = {static_cast<unsigned char>(g >> 16),
                                        static_cast<unsigned char>(g >> 8),
                                        static_cast<unsigned char>(g)};
        for (int k = 0; k < count - 1; ++k) {
            if (n >= dstsize) {
                fits = false;
                break;
            }
            dst[n++] = bytes[k];
        }
        if (!fits) {
            break;
        }
    }
    if (outlen != nullptr) {
        *outlen = n;
    }
    return fits;
}

}  // namespace

bool gtw_base64_std_encode(const unsigned char* src, size_t len, char* dst, size_t dstsize) {
    return encode(kStdAlphabet, src, len, dst, dstsize);
}

bool gtw_base64_uri_encode(const unsigned char* src, size_t len, char* dst, size_t dstsize) {
    return encode(kUriAlphabet, src, len, dst, dstsize);
}

bool gtw_base64_std_decode(const char* src, size_t len, unsigned char* dst, size_t dstsize,
                           size_t* outlen) {
    return decode(kStdTable, src, len, dst, dstsize, outlen);
}

bool gtw_base64_uri_decode(const char* src, size_t len, unsigned char* dst, size_t dstsize,
                           size_t* outlen) {
    return decode(kUriTable, src, len, dst, dstsize, outlen);
}

bool gtw_base64_std_decode(const char* src, size_t len, unsigned char* dst, size_t* outlen) {
    return decode(kStdTable, src, len, dst, len, outlen);
}

bool gtw_base64_uri_decode(const char* src, size_t len, unsigned char* dst, size_t* outlen) {
    return decode(kUriTable, src, len, dst, len, outlen);
}
