#include "reverseproxy/daemon/http/filters/modules/compression/gzip_crc.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// CRC-32 (RFC 1952's, bit-reflected polynomial 0xEDB88320) by folding with carry-less
// multiplication: four 128-bit lanes fold 64 bytes per step, then into one lane, 16 bytes at a
// time, then to 64 and by Barrett reduction to 32 bits. The constants are x^k mod P for the
// fold distances (bit-reflected, shifted by one), P itself and floor(x^64 / P). length is a
// multiple of 16, at least 64; crc is the inverted running value.
#define KS_CLMUL __attribute__((target("pclmul,sse4.1")))

KS_CLMUL inline __m128i load16(const unsigned char* q) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// x folded over 128 bits onto next with the distance constants k.
KS_CLMUL inline __m128i fold16(__m128i x, __m128i next, __m128i k) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

KS_CLMUL uint32_t fold(uint32_t crc, const unsigned char* p, size_t length) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = load16(p);
    __m128i x2 = load16(p + 16);
    __m128i x3 = load16(p + 32);
    __m128i x4 = load16(p + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    length -= 64;
    while (length >= 64) {
        __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
        __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
        __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
        __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
        x1 = _mm_clmulepi64_si128(x1, k, 0x11);
        x2 = _mm_clmulepi64_si128(x2, k, 0x11);
        x3 = _mm_clmulepi64_si128(x3, k, 0x11);
        x4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load16(p));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load16(p + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load16(p + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load16(p + 48));
        p += 64;
        length -= 64;
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold16(x1, x2, k);
    x1 = fold16(x1, x3, k);
    x1 = fold16(x1, x4, k);
    while (length >= 16) {
        x1 = fold16(x1, load16(p), k);
        p += 16;
        length -= 16;
    }
    // 128 bits to 64.
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, mask);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x00), x2);
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, mask);
    x2 = _mm_clmulepi64_si128(x2, k, 0x10);
    x2 = _mm_and_si128(x2, mask);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

uint32_t gzip_crc32(uint32_t crc, const unsigned char* data, size_t length) {
#if defined(__x86_64__)
    if (length >= 64 && have_clmul()) {
        size_t folded = length & ~size_t{15};
        crc = ~fold(~crc, data, folded);
        data += folded;
        length -= folded;
    }
#endif
    // The rest (and everything without the instructions): zlib's table-driven CRC.
    while (length > 0) {
        uInt part = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
        crc = static_cast<uint32_t>(crc32(crc, data, part));
        data += part;
        length -= part;
    }
    return crc;
}
