// Internal layout of the code-set handle and helpers shared by the sources of
// the text-internationalisation library.
#ifndef SERVICEABILITY_NQS_NQS_INTERNAL_H
#define SERVICEABILITY_NQS_NQS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "serviceability/nqs/nqs.h"

// A handle may be shared by threads (the UTF-8 handle, a cached table's
// handle): conversions keep their shift state on the stack and write the
// handle's state bytes only when they change (kind 4 alone has any), and the
// substitution count is changed atomically.
struct nqs_cs_s {
    const uint8_t* table;  // whole table file, null for the built-in handles
    uint16_t kind;
    char name[32];
    uint8_t shared;  // the table belongs to another handle
    uint32_t table_size;

    // Views into the table, checked against its size when it was loaded.
    uint32_t map;                  // offset M of the mapping area
    uint16_t subst_cp;             // the code point that maps to the substitution byte
    uint8_t subst_byte;            // substitution byte of single-byte tables
    const uint8_t* blk_from[256];  // from-Unicode block per high byte
    const uint8_t* blk_to[256];    // to-Unicode blocks (kinds 2 and 4), or null
    // GB18030 range tables: records, segment index, values; [0] from-Unicode, [1] to-Unicode.
    const uint8_t* gb_rec[2];
    const uint8_t* gb_seg[2];
    const uint8_t* gb_val[2];
    size_t gb_rec_count[2];
    size_t gb_seg_count[2];
    size_t gb_val_count[2];
    // Two-byte GB18030 codes of characters beyond the BMP (code point, d).
    uint32_t gb_supp_cp[16];
    uint16_t gb_supp_d[16];
    uint8_t gb_supp_count;
    uint16_t** gb_slot[2];  // where the table's shared index is published, or null
    void* table_ref;        // the process's cache entry of the table, or null

    // Written while the handle is in use; nqs_cs_dup copies only what lies before.
    uint16_t subs;      // substitutions since the last nqs_check_subs (atomic)
    uint8_t enc_state;  // 1 = double-byte mode open on the output side (kind 4)
    uint8_t dec_state;  // 1 = double-byte mode on the input side (kind 4)
    // Direct index of the GB18030 ranges per direction, built on first use:
    // 0xFFFF unmappable, 0 look up the ranges, else the result (atomic).
    uint16_t* gb_direct[2];
    uint8_t gb_direct_owned;
};

struct nqs_loc_s {
    char name[32];
};

namespace nqs {

inline uint16_t rd16le(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t rd32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t rd32be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The handle a null argument stands for.
nqs_cs_t resolve(nqs_cs_t cs);

// True for the kinds in which a byte below 0x80 at a character boundary is an
// ASCII character.
inline bool ascii_kind(const nqs_cs_s* cs) {
    switch (cs->kind) {
        case NQS_KIND_SBCS:
        case NQS_KIND_DBCS:
        case NQS_KIND_MBCS:
        case NQS_KIND_UTF8:
        case NQS_KIND_GB18030:
            return true;
        default:
            return false;
    }
}
inline bool single_byte_kind(const nqs_cs_s* cs) {
    return cs->kind == NQS_KIND_SBCS || cs->kind == NQS_KIND_EBCDIC_SBCS ||
           (cs->kind != NQS_KIND_DBCS && cs->kind != NQS_KIND_MBCS &&
            cs->kind != NQS_KIND_EBCDIC_DBCS && cs->kind != NQS_KIND_UTF8 &&
            cs->kind != NQS_KIND_GB18030);
}

// Strict UTF-8 decoding of one code point: returns the bytes used (>0) with
// *cp set, 0 when the input ends inside a valid prefix, or -k when the first
// k bytes form a malformed sequence (never decoded as a character).
inline int utf8_decode(const uint8_t* p, size_t n, uint32_t* cp) {
    const uint8_t b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int len;
    uint32_t c;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        if (b == 0xE0) {
            lo = 0xA0;
        } else if (b == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        if (b == 0xF0) {
            lo = 0x90;
        } else if (b == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return -1;
    }
    for (int i = 1; i < len; ++i) {
        if (static_cast<size_t>(i) >= n) {
            return 0;
        }
        uint8_t x = p[i];
        if (x < lo || x > hi) {
            return -i;
        }
        lo = 0x80;
        hi = 0xBF;
        c = (c << 6) | (x & 0x3F);
    }
    *cp = c;
    return len;
}

// UTF-8 encoding of a code point (<= 0x10FFFF, no surrogates): bytes written.
inline int utf8_encode(uint32_t cp, uint8_t* o) {
    if (cp < 0x80) {
        o[0] = static_cast<uint8_t>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        o[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    o[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes one character of the handle's code set from at most n bytes (shift
// bytes are skipped and counted in the length). Returns the bytes used with *cp
// set ("?" for an unmappable or malformed character), or 0 when the input ends
// first. *state is the decoder's shift state, updated only on success.
int decode_char(nqs_cs_s* cs, const uint8_t* p, size_t n, uint32_t* cp, uint8_t* state, bool count,
                bool* substituted = nullptr);
// Encodes one code point with the encoder state *state; -1 when it needs more
// than room bytes.
int encode_char(nqs_cs_s* cs, uint32_t cp, uint8_t* o, size_t room, uint8_t* state, bool count);

// Counts one substitution on a handle (saturating).
inline void count_sub(nqs_cs_s* cs) {
    uint16_t n = __atomic_load_n(&cs->subs, __ATOMIC_RELAXED);
    while (n != 0xFFFF && !__atomic_compare_exchange_n(&cs->subs, &n, static_cast<uint16_t>(n + 1),
                                                       true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Stores a shift state into a handle's state byte only when it changes: the
// handles of code sets without shifts are never written.
inline void set_state(uint8_t* slot, uint8_t v) {
    if (*slot != v) {
        *slot = v;
    }
}

// Effective data directory: VRNQSDIR, else the compiled-in default.
const char* data_dir();

}  // namespace nqs

#endif
