// Converters between a code set and UCS-2 / UTF-8, driven by the handle's
// table. One table lookup per character, no allocation inside the loops.
#include <cstdlib>
#include <cstring>

#include "serviceability/nqs/nqs_internal.h"

namespace {

// Turns text of a code set into UTF-8 or UCS-2 and back by way of 32-bit code points: decode reads
// one character through the handle's table and encode writes one. The run loops pair these with
// the Unicode side and stop at a full output or a cut-off character, leaving the pointers on the
// first unconverted one. convert_r wraps a run and keeps the shift state in the handle between
// calls, while convert_buffer wraps the same run with a state of its own for one call. The caching
// and allocating forms work out a buffer size and call the buffer forms. The GB18030 index is
// built on first use and published atomically, so threads can look characters up at the same time.
constexpr uint32_t kNoChar = 0xFFFFFFFFu;  // a shift byte: nothing to output
// Both markers lie above 0x10FFFF, so no real code point can equal them. The "cp >= 0xFFFF" tests
// in encode also catch this one and lead it to the substitute.
constexpr uint32_t kSubst = 0xFFFFFFFEu;   // write the target's substitution character

// EBCDIC code page 037, used for the invariant bytes of kinds 4 and 8.
constexpr uint16_t kCp037[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x009C, 0x0009, 0x0086, 0x007F, 0x0097, 0x008D, 0x008E, 0x000B,
    0x000C, 0x000D, 0x000E, 0x000F, 0x0010, 0x0011, 0x0012, 0x0013, 0x009D, 0x0085, 0x0008, 0x0087,
    0x0018, 0x0019, 0x0092, 0x008F, 0x001C, 0x001D, 0x001E, 0x001F, 0x0080, 0x0081, 0x0082, 0x0083,
    0x0084, 0x000A, 0x0017, 0x001B, 0x0088, 0x0089, 0x008A, 0x008B, 0x008C, 0x0005, 0x0006, 0x0007,
    0x0090, 0x0091, 0x0016, 0x0093, 0x0094, 0x0095, 0x0096, 0x0004, 0x0098, 0x0099, 0x009A, 0x009B,
    0x0014, 0x0015, 0x009E, 0x001A, 0x0020, 0x00A0, 0x00E2, 0x00E4, 0x00E0, 0x00E1, 0x00E3, 0x00E5,
    0x00E7, 0x00F1, 0x00A2, 0x002E, 0x003C, 0x0028, 0x002B, 0x007C, 0x0026, 0x00E9, 0x00EA, 0x00EB,
    0x00E8, 0x00ED, 0x00EE, 0x00EF, 0x00EC, 0x00DF, 0x0021, 0x0024, 0x002A, 0x0029, 0x003B, 0x00AC,
    0x002D, 0x002F, 0x00C2, 0x00C4, 0x00C0, 0x00C1, 0x00C3, 0x00C5, 0x00C7, 0x00D1, 0x00A6, 0x002C,
    0x0025, 0x005F, 0x003E, 0x003F, 0x00F8, 0x00C9, 0x00CA, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF,
    0x00CC, 0x0060, 0x003A, 0x0023, 0x0040, 0x0027, 0x003D, 0x0022, 0x00D8, 0x0061, 0x0062, 0x0063,
    0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x00AB, 0x00BB, 0x00F0, 0x00FD, 0x00FE, 0x00B1,
    0x00B0, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x00AA, 0x00BA,
    0x00E6, 0x00B8, 0x00C6, 0x00A4, 0x00B5, 0x007E, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078,
    0x0079, 0x007A, 0x00A1, 0x00BF, 0x00D0, 0x00DD, 0x00DE, 0x00AE, 0x005E, 0x00A3, 0x00A5, 0x00B7,
    0x00A9, 0x00A7, 0x00B6, 0x00BC, 0x00BD, 0x00BE, 0x005B, 0x005D, 0x00AF, 0x00A8, 0x00B4, 0x00D7,
    0x007B, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x00AD, 0x00F4,
    0x00F6, 0x00F2, 0x00F3, 0x00F5, 0x007D, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050,
    0x0051, 0x0052, 0x00B9, 0x00FB, 0x00FC, 0x00F9, 0x00FA, 0x00FF, 0x005C, 0x00F7, 0x0053, 0x0054,
    0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00B2, 0x00D4, 0x00D6, 0x00D2, 0x00D3, 0x00D5,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x00B3, 0x00DB,
    0x00DC, 0x00D9, 0x00DA, 0x009F};

// Bytes that mean the same character in the EBCDIC kinds handled here, so they bypass the handle's
// table. Built at compile time from kCp037 and usable in both directions.
struct Invariant {
    bool byte[256] = {};
    uint16_t to[256] = {};   // invariant byte -> code point
    uint8_t from[128] = {};  // code point -> byte + 1 (0 = not invariant)
    constexpr Invariant() {
        const uint8_t list[][2] = {
            {0x00, 0x03}, {0x05, 0x05}, {0x07, 0x07}, {0x0B, 0x13}, {0x15, 0x16}, {0x18, 0x19},
            {0x1C, 0x1F}, {0x25, 0x27}, {0x2D, 0x2F}, {0x32, 0x32}, {0x37, 0x37}, {0x3C, 0x3D},
            {0x3F, 0x40}, {0x4B, 0x4E}, {0x50, 0x50}, {0x5C, 0x5E}, {0x60, 0x61}, {0x6B, 0x6F},
            {0x7A, 0x7A}, {0x7D, 0x7E}, {0x81, 0x89}, {0x91, 0x99}, {0xA2, 0xA9}, {0xC1, 0xC9},
            {0xD1, 0xD9}, {0xE2, 0xE9}, {0xF0, 0xF9}};
        // Both ends of a range are included: {0xC1, 0xC9} marks the nine bytes of the letters A to
        // I.
        for (const auto& r : list) {
            for (int b = r[0]; b <= r[1]; ++b) {
                byte[b] = true;
                // 0x15 is read as line feed, although kCp037 gives 0x0085 for it. 0x25 is also
                // line feed in kCp037, so two bytes decode to U+000A.
                to[b] = b == 0x15 ? 0x000A : kCp037[b];
            }
        }
        for (int b = 0; b < 256; ++b) {
            // 0x25 is left out so that line feed has one way back: from[0x0A] stays 0x16, meaning
            // byte 0x15. Without the test the later 0x25 would overwrite it. The stored value is
            // the byte plus one because byte 0x00 is itself invariant and must differ from "no
            // entry"; 'A' is stored as 0xC2 for byte 0xC1.
            if (byte[b] && to[b] < 128 && b != 0x25) {
                from[to[b]] = static_cast<uint8_t>(b + 1);
            }
        }
    }
};
constexpr Invariant kInv;

// off counts bytes from the start of the table, not 16-bit entries. There is no bounds check here,
// so offsets computed from table contents are tested by the callers.
inline uint16_t t16(const nqs_cs_s* cs, size_t off) {
    return nqs::rd16le(cs->table + off);
}
// i is an entry number, so the byte offset is 2 * i; blk points at the first entry of the block.
inline uint16_t blk16(const uint8_t* blk, unsigned i) {
    return nqs::rd16le(blk + 2 * i);
}

// One range record: true when it maps x; *past when it starts above x.
bool gb_record(const nqs_cs_s* cs, int dir, size_t r, uint32_t x, uint32_t* res, unsigned* type,
               bool* past) {
    // A record is four little-endian 16-bit fields in 8 bytes: first key, last key, type and
    // value. How value is used depends on the type.
    const uint8_t* rec = cs->gb_rec[dir] + 8 * r;
    uint32_t low = nqs::rd16le(rec), high = nqs::rd16le(rec + 2);
    *past = low > x;
    // A record that ends below x also returns false, but with *past false, so the scan in
    // gb_ranges moves on to the next record.
    if (low > x || x > high) {
        return false;
    }
    uint32_t t = nqs::rd16le(rec + 4), value = nqs::rd16le(rec + 6);
    *type = t;
    if (t == 1) {
        // Type 1 keeps one stored result per key, and value is the position of the first. With low
        // 10, value 100 and x 13 the result is entry 103.
        size_t idx = value + (x - low);
        if (idx >= cs->gb_val_count[dir]) {
            return false;
        }
        *res = nqs::rd16le(cs->gb_val[dir] + 2 * idx);
        return *res != 0xFFFF;  // a hole: a later single-key record may map it
    }
    // Types 5 to 20 stand for planes 1 to 16: type 5 with value 0x0123 gives (1 << 16) | 0x0123 =
    // U+10123. The result does not depend on x, so the whole key range maps to that one code
    // point.
    if (t >= 5 && t <= 20 && dir == 1) {
        // A two-byte code of a character beyond the BMP: type 4 + plane.
        *res = ((t - 4) << 16) | value;
        return true;
    }
    // Type 2 shifts the whole range by a constant, with no stored results. Type 0 does the same
    // but counts only from Unicode, where it marks codes of a single byte.
    if (t == 2 || (t == 0 && dir == 0)) {
        // Signed 64-bit arithmetic lets the range test below see results under zero or above 16
        // bits instead of wrapped ones. With low 0x100, value 0x200 and x 0x105 the result is
        // 0x205.
        int64_t v = static_cast<int64_t>(x) + value - low;
        // A computed code point may be U+FFFF; stored values may not.
        if (v < 0 || v > (dir == 1 ? 0xFFFF : 0xFFFE)) {
            return false;
        }
        *res = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

// Range lookup of the GB18030 tables; dir 0 = from Unicode, 1 = to Unicode.
// Returns false when x has no mapping; *type is the record's type.
bool gb_ranges(const nqs_cs_s* cs, int dir, uint32_t x, uint32_t* res, unsigned* type) {
    const size_t n = cs->gb_rec_count[dir];
    // Each segment covers 512 keys and holds the number of the record where the scan for them
    // starts; key 0x0400 uses segment 2. Keys beyond the last segment have no mapping.
    size_t seg = x >> 9;
    if (seg >= cs->gb_seg_count[dir]) {
        return false;
    }
    bool past;
    for (size_t r = nqs::rd16le(cs->gb_seg[dir] + 2 * seg); r < n; ++r) {
        if (gb_record(cs, dir, r, x, res, type, &past)) {
            return true;
        }
        // Stopping here relies on the records being ordered by their first key: once one starts
        // above x, later ones cannot hold it. Records that cover x but leave a hole do not stop
        // the scan.
        if (past) {
            return false;
        }
    }
    return false;
}

// Builds the direct index of one direction: one allocation per handle, so
// that a character costs one array read.
uint16_t* gb_build(nqs_cs_s* cs, int dir) {
    // The index has one 16-bit entry for each key from 0 to 0xFFFF, 128 KB in all. A null return
    // is no failure for the lookup, as gb_lookup_slow then searches the ranges.
    auto* d = static_cast<uint16_t*>(malloc(0x10000 * sizeof(uint16_t)));
    if (d == nullptr) {
        return nullptr;
    }
    // Each entry is one of three things: 0xFFFF for no mapping, 0 for "ask the ranges", or the
    // result itself. The readers in gb_lookup and gb_lookup_slow depend on this coding.
    for (uint32_t x = 0; x < 0x10000; ++x) {
        uint32_t res;
        unsigned type = 3;
        if (!gb_ranges(cs, dir, x, &res, &type)) {
            d[x] = 0xFFFF;
        } else if ((dir == 0 && type == 0) || res == 0 || res >= 0xFFFF) {
            // A result of 0 or 0xFFFF would be mistaken for a marker, so both are left to the
            // ranges. One-byte codes go there too, because the index has no place for the record
            // type that encode needs to tell them apart.
            d[x] = 0;  // one-byte codes and results beyond 16 bits use the ranges
        } else {
            d[x] = static_cast<uint16_t>(res);
        }
    }
    // The index is published where every handle of the table finds it (or on
    // the handle alone); when another thread was first, its index is used.
    uint16_t** slot = cs->gb_slot[dir] != nullptr ? cs->gb_slot[dir] : &cs->gb_direct[dir];
    uint16_t* expected = nullptr;
    // The exchange succeeds for one thread only, and its release order makes the filled entries
    // visible before the pointer is. On failure expected receives the winner's pointer, read with
    // acquire order so that its entries can be used at once.
    if (!__atomic_compare_exchange_n(slot, &expected, d, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        // No other thread has seen this losing copy, so it can be freed here.
        free(d);
        d = expected;
    } else if (cs->gb_slot[dir] == nullptr) {
        // The bit is set only when the index went into the handle's own slot. An index in a slot
        // shared through the table gets no bit, since other handles may be using it.
        __atomic_fetch_or(&cs->gb_direct_owned, static_cast<uint8_t>(1 << dir), __ATOMIC_RELAXED);
    }
    // With a shared slot the handle keeps its own copy of the pointer, so gb_lookup needs one load
    // and never looks at the slot.
    if (slot != &cs->gb_direct[dir]) {
        __atomic_store_n(&cs->gb_direct[dir], d, __ATOMIC_RELEASE);
    }
    return d;
}

// The slow path of gb_lookup: build the index, or ask the ranges.
[[gnu::noinline]] bool gb_lookup_slow(nqs_cs_s* cs, int dir, uint32_t x, uint32_t* res,
                                      unsigned* type) {
    const uint16_t* d = __atomic_load_n(&cs->gb_direct[dir], __ATOMIC_ACQUIRE);
    // The index is built only when there is none yet. If it already exists, gb_lookup has sent the
    // key here because its entry is 0 or the key is beyond 16 bits, and the search goes straight
    // to the ranges. After a failed allocation the ranges answer as well, and the next lookup
    // tries to build again.
    if (d == nullptr && (d = gb_build(cs, dir)) != nullptr && x < 0x10000) {
        uint16_t v = d[x];
        if (v == 0xFFFF) {
            return false;
        }
        if (v != 0) {
            *res = v;
            *type = 1;
            return true;
        }
    }
    return gb_ranges(cs, dir, x, res, type);
}

[[gnu::always_inline]] inline bool gb_lookup(nqs_cs_s* cs, int dir, uint32_t x, uint32_t* res,
                                             unsigned* type) {
    // The acquire load pairs with the release in gb_build, so a non-null pointer always leads to
    // completed entries.
    const uint16_t* d = __atomic_load_n(&cs->gb_direct[dir], __ATOMIC_ACQUIRE);
    if (d != nullptr && x < 0x10000) {
        uint16_t v = d[x];
        if (v == 0xFFFF) {
            return false;
        }
        // Type 1 is reported for any direct hit. Callers only need to know that it is not type 0,
        // the one-byte code, which never gets a direct entry.
        if (v != 0) {
            *res = v;
            *type = 1;
            return true;
        }
    }
    return gb_lookup_slow(cs, dir, x, res, type);
}

// Decodes one character of the handle's code set. Returns the bytes consumed,
// or 0 when the input ends inside a sequence. *cp is the code point, kNoChar
// for a shift byte, or kSubst for an unmappable or malformed character.
[[gnu::always_inline]] inline int decode(nqs_cs_s* cs, const uint8_t* p, size_t n, uint32_t* cp,
                                         uint8_t& st) {
    const uint8_t b = p[0];
    // The shift state st changes only at the shift bytes of the EBCDIC double-byte kind. Malformed
    // input still consumes at least one byte, so the loops that call this always move forward.
    switch (cs->kind) {
        case NQS_KIND_SBCS: {
            if (b < 0x80) {
                *cp = b;
                return 1;
            }
            // The 256 entries at offset 736 take 512 bytes and end at 1248, where the length bytes
            // used by the multi-byte kinds begin. An entry of 0xFFFF marks a byte without a
            // mapping.
            uint16_t v = t16(cs, 736 + 2 * b);
            *cp = v == 0xFFFF ? kSubst : v;
            return 1;
        }
        case NQS_KIND_EBCDIC_SBCS: {
            if (kInv.byte[b]) {
                *cp = kInv.to[b];
                return 1;
            }
            uint16_t v = t16(cs, 736 + 2 * b);
            *cp = v == 0xFFFF ? kSubst : v;
            return 1;
        }
        case NQS_KIND_DBCS: {
            if (b < 0x80) {
                *cp = b;
                return 1;
            }
            // The length byte decides how b is read: 1 means a character of its own, 2 a lead
            // byte, and other values a byte that cannot start a character, which is replaced
            // alone.
            uint8_t l = cs->table[1248 + b];
            if (l == 1) {
                uint16_t v = blk16(cs->blk_to[0], b);
                *cp = v == 0xFFFF ? kSubst : v;
                return 1;
            }
            if (l == 2) {
                if (n < 2) {
                    return 0;
                }
                // Each lead byte has its own block indexed by the second byte. Both bytes are
                // consumed even when the pair has no mapping, so one bad pair gives one
                // substitute.
                uint16_t v = blk16(cs->blk_to[b], p[1]);
                *cp = v == 0xFFFF ? kSubst : v;
                return 2;
            }
            *cp = kSubst;
            return 1;
        }
        case NQS_KIND_MBCS: {
            if (b < 0x80) {
                *cp = b;
                return 1;
            }
            uint8_t l = cs->table[1248 + b];
            if (l == 1) {
                uint16_t v = t16(cs, 736 + 2 * b);
                *cp = v == 0xFFFF ? kSubst : v;
                return 1;
            }
            // Lengths 0 and 255 mark bytes that cannot start a character. They are sorted out
            // before the length test, or 255 would be taken as a long sequence still waiting for
            // input.
            if (l == 0 || l == 255) {
                *cp = kSubst;
                return 1;
            }
            if (n < l) {
                return 0;
            }
            // The lead byte gives the first node of a tree, and each further byte picks an entry
            // in the current node. The entry is the next node number, or after the last byte the
            // code point.
            uint32_t node = t16(cs, 736 + 2 * b);
            bool bad = false;
            for (unsigned i = 1; i < l && !bad; ++i) {
                // Node numbers count units of 4 bytes from cs->map: node 3 starts 12 bytes after
                // it. They come from the table, so the 64-bit offset is checked against table_size
                // before the header is read.
                uint64_t off = static_cast<uint64_t>(cs->map) + 4ull * node;
                if (off + 4 > cs->table_size) {
                    bad = true;
                    break;
                }
                uint16_t count = t16(cs, off), base = t16(cs, off + 2);
                unsigned c = p[i];
                // A node holds a count and the lowest byte it accepts, followed by that many
                // entries. With base 0x40 and count 0x20 the bytes 0x40 to 0x5F are accepted, and
                // 0x45 reads the entry 4 + 10 bytes into the node. The last test keeps that read
                // inside the table.
                if (c < base || c >= static_cast<unsigned>(base) + count ||
                    off + 4 + 2ull * (c - base) + 2 > cs->table_size) {
                    bad = true;
                    break;
                }
                node = t16(cs, off + 4 + 2 * (c - base));
            }
            *cp = (bad || node == 0xFFFF) ? kSubst : node;
            // The full length is consumed even for a bad sequence, so its remaining bytes do not
            // come back as separate characters.
            return l;
        }
        case NQS_KIND_EBCDIC_DBCS: {
            if (st == 0) {
                // This test must come before the invariant bytes, because 0x0E is one of them and
                // would otherwise come out as U+000E without switching the state.
                if (b == 0x0E) {
                    st = 1;
                    *cp = kNoChar;
                    return 1;
                }
                if (kInv.byte[b]) {
                    *cp = kInv.to[b];
                    return 1;
                }
                uint16_t v = blk16(cs->blk_to[0], b);
                *cp = v == 0xFFFF ? kSubst : v;
                return 1;
            }
            // In the double-byte state the bytes 0x40 to 0xFE start a pair. The rest stand alone:
            // 0x0F returns to single bytes, and the others are taken from kCp037 with 0x15 again
            // read as line feed.
            if (b > 0x3F && b != 0xFF) {
                if (n < 2) {
                    return 0;
                }
                uint16_t v = blk16(cs->blk_to[b], p[1]);
                *cp = v == 0xFFFF ? kSubst : v;
                return 2;
            }
            if (b == 0x0F) {
                st = 0;
                *cp = kNoChar;
                return 1;
            }
            *cp = b == 0x15 ? 0x000A : kCp037[b];
            return 1;
        }
        case NQS_KIND_UTF8: {
            // A negative result gives the length of a malformed sequence. It is skipped as a whole
            // and becomes one substitute.
            int r = nqs::utf8_decode(p, n, cp);
            if (r == 0) {
                return 0;
            }
            if (r < 0) {
                *cp = kSubst;
                return -r;
            }
            return r;
        }
        case NQS_KIND_GB18030: {
            if (b < 0x80) {
                *cp = b;
                return 1;
            }
            if (b == 0x80 || b == 0xFF) {
                *cp = kSubst;
                return 1;
            }
            if (n < 2) {
                return 0;
            }
            const uint8_t b2 = p[1];
            uint32_t res;
            unsigned type;
            // A second byte from 0x30 to 0x39 announces a four-byte code. Malformed forms consume
            // only the first byte, so decoding starts again at the second and no good character
            // after the error is lost.
            if (b2 >= 0x30 && b2 <= 0x39) {
                // The third byte is tested as soon as it is there, before asking for the fourth. A
                // sequence that is already wrong is thus replaced at the end of the input rather
                // than reported as incomplete.
                if (n >= 3 && (p[2] < 0x81 || p[2] == 0xFF)) {
                    *cp = kSubst;
                    return 1;
                }
                if (n < 4) {
                    return 0;
                }
                if (p[3] < 0x30 || p[3] > 0x39) {
                    *cp = kSubst;
                    return 1;
                }
                // The four bytes are digits with 126, 10, 126 and 10 values, so the weights are
                // 12600, 1260, 10 and 1. 81 30 81 30 gives 0, and 90 30 81 30 gives 15 * 12600 =
                // 189000.
                uint32_t lin =
                    (b - 0x81) * 12600u + (b2 - 0x30) * 1260u + (p[2] - 0x81) * 10u + (p[3] - 0x30);
                // Two-byte codes take the keys 1 to 24066, which is 126 rows of 191, so four-byte
                // codes follow from 24067 on in the same numbering.
                uint32_t d = lin + 24067;
                // Keys beyond 16 bits are not in the tables. 213067 to 1261642 map by subtraction
                // to the supplementary planes: 213067 - 147531 = 0x10000 and 1261642 - 147531 =
                // 0x10FFFF. The gap below 213067 has no characters.
                if (d > 0xFFFE) {
                    *cp = (d >= 213067 && d <= 1261642) ? d - 147531 : kSubst;
                } else {
                    *cp = gb_lookup(cs, 1, d, &res, &type) ? res : kSubst;
                }
                return 4;
            }
            if (b2 < 0x40 || b2 == 0x7F || b2 == 0xFF) {
                *cp = kSubst;
                return 1;
            }
            // A row has 191 places, with one left for the rejected trail byte 0x7F. 81 40 gives
            // key 1, 82 40 gives 192 and FE FE gives 24066.
            uint32_t d = (b - 0x81) * 191u + (b2 - 0x40) + 1;
            *cp = gb_lookup(cs, 1, d, &res, &type) ? res : kSubst;
            return 2;
        }
        default:
            *cp = b;
            return 1;
    }
}

// 0x6F is the question mark in EBCDIC, 0x3F in the ASCII-based kinds.
inline uint8_t subst_byte(const nqs_cs_s* cs) {
    return (cs->kind == NQS_KIND_EBCDIC_SBCS || cs->kind == NQS_KIND_EBCDIC_DBCS) ? 0x6F : 0x3F;
}

// Encodes one code point (or kSubst) into o, which has room for 8 bytes.
// Returns the bytes written; *sub tells that a substitute was written.
[[gnu::always_inline]] inline int encode(nqs_cs_s* cs, uint32_t cp, uint8_t* o, bool* sub,
                                         uint8_t& st) {
    // A break means that the character cannot be written, and all of them meet at the substitute
    // below the switch. The EBCDIC double-byte kind does not use it, since its substitute may need
    // a shift byte first.
    switch (cs->kind) {
        case NQS_KIND_SBCS: {
            if (cp < 0x80) {
                o[0] = static_cast<uint8_t>(cp);
                return 1;
            }
            // blk_from has one block for each high byte of a 16-bit code point. This limit keeps
            // the index below 256 and also turns away supplementary characters.
            if (cp >= 0xFFFF) {
                break;
            }
            uint8_t v = cs->blk_from[cp >> 8][cp & 0xFF];
            // The table stores the substitution byte where there is no mapping. Only subst_cp
            // really encodes to that byte; for other code points it means "unmapped", and the
            // break has the replacement counted.
            if (v == cs->subst_byte && cp != cs->subst_cp) {
                break;
            }
            o[0] = v;
            return 1;
        }
        case NQS_KIND_EBCDIC_SBCS: {
            if (cp < 0x80 && kInv.from[cp] != 0) {
                o[0] = static_cast<uint8_t>(kInv.from[cp] - 1);
                return 1;
            }
            if (cp >= 0xFFFF) {
                break;
            }
            uint8_t v = cs->blk_from[cp >> 8][cp & 0xFF];
            // The same test as for the ASCII-based kind, with the EBCDIC question mark as the fill
            // value. A real '?' has already left through the invariant bytes.
            if (v == 0x6F && cp != cs->subst_cp) {
                break;
            }
            o[0] = v;
            return 1;
        }
        case NQS_KIND_DBCS: {
            if (cp < 0x80) {
                o[0] = static_cast<uint8_t>(cp);
                return 1;
            }
            if (cp >= 0xFFFF) {
                break;
            }
            uint16_t v = blk16(cs->blk_from[cp >> 8], cp & 0xFF);
            if (v == 0xFFFF) {
                break;
            }
            // Values below 256 are single bytes, larger ones a pair with the lead byte first:
            // 0x8140 is written as 81 40.
            if (v >= 256) {
                o[0] = static_cast<uint8_t>(v >> 8);
                o[1] = static_cast<uint8_t>(v);
                return 2;
            }
            o[0] = static_cast<uint8_t>(v);
            return 1;
        }
        case NQS_KIND_MBCS: {
            if (cp < 0x80) {
                o[0] = static_cast<uint8_t>(cp);
                return 1;
            }
            if (cp >= 0xFFFF) {
                break;
            }
            // Each entry is 4 bytes: the number of a prefix record and the last two bytes of the
            // character. A second value below 256 is a complete one-byte code and needs no prefix.
            const uint8_t* e = cs->blk_from[cp >> 8] + 4 * (cp & 0xFF);
            uint16_t prefix = nqs::rd16le(e), v = nqs::rd16le(e + 2);
            if (v < 256) {
                o[0] = static_cast<uint8_t>(v);
                return 1;
            }
            if (prefix == 0xFFFF) {
                break;
            }
            // A prefix record is 16 bytes, with the leading bytes at its start and their count at
            // offset 14. A count of 1 gives a three-byte character: the prefix byte, then the high
            // and low byte of v. The record number is table data, hence the bounds test.
            uint64_t rec = static_cast<uint64_t>(cs->map) + 16ull * prefix;
            if (rec + 16 > cs->table_size) {
                break;
            }
            uint16_t cnt = t16(cs, rec + 14);
            if (cnt > 6) {  // keeps the whole character within the 8-byte scratch
                break;
            }
            std::memcpy(o, cs->table + rec, cnt);
            o[cnt] = static_cast<uint8_t>(v >> 8);
            o[cnt + 1] = static_cast<uint8_t>(v);
            return cnt + 2;
        }
        case NQS_KIND_EBCDIC_DBCS: {
            int k = 0;
            if (cp < 0x80 && kInv.from[cp] != 0) {
                uint8_t byte = static_cast<uint8_t>(kInv.from[cp] - 1);
                // Invariant characters are single bytes, so an open double-byte run is closed with
                // 0x0F first. U+000E is special because its byte is itself the shift: the run is
                // closed and opened again, and the state stays 1.
                if (st == 1) {
                    if (cp == 0x0E) {
                        o[0] = 0x0F;
                        o[1] = 0x0E;
                        return 2;
                    }
                    o[k++] = 0x0F;
                    st = 0;
                } else if (cp == 0x0E) {
                    st = 1;
                }
                o[k++] = byte;
                return k;
            }
            // The substitute is set up here instead of breaking out, so that the code below writes
            // it in the single-byte state like any other one-byte result.
            uint16_t v = 0x6F;
            if (cp < 0xFFFF) {
                v = blk16(cs->blk_from[cp >> 8], cp & 0xFF);
            }
            if (cp >= 0xFFFF || v == 0xFFFF) {
                *sub = true;
                v = 0x6F;
            }
            // Shift bytes are written only when the width changes: two pairs in a row share one
            // 0x0E. The longest result is three bytes, 0x0E and a pair.
            if (st == 1) {
                if (v < 256) {
                    o[k++] = 0x0F;
                    o[k++] = static_cast<uint8_t>(v);
                    st = 0;
                } else {
                    o[k++] = static_cast<uint8_t>(v >> 8);
                    o[k++] = static_cast<uint8_t>(v);
                }
            } else if (v >= 256) {
                o[k++] = 0x0E;
                o[k++] = static_cast<uint8_t>(v >> 8);
                o[k++] = static_cast<uint8_t>(v);
                st = 1;
            } else {
                o[k++] = static_cast<uint8_t>(v);
            }
            return k;
        }
        case NQS_KIND_UTF8:
            // Surrogates are no characters of their own and have no valid UTF-8 form, so they are
            // replaced like code points above 0x10FFFF.
            if (cp == kSubst || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                break;
            }
            return nqs::utf8_encode(cp, o);
        case NQS_KIND_GB18030: {
            if (cp < 0x80) {
                o[0] = static_cast<uint8_t>(cp);
                return 1;
            }
            uint32_t lin;
            if (cp >= 0x10000) {
                if (cp > 0x10FFFF) {
                    break;
                }
                // Some supplementary characters have a two-byte code in the tables, and these few
                // are searched first. A match counts only with a key from 1 to 24066, the span of
                // the two-byte codes; otherwise the four-byte form is computed.
                for (unsigned i = 0; i < cs->gb_supp_count; ++i) {
                    uint32_t d = cs->gb_supp_d[i];
                    if (cs->gb_supp_cp[i] == cp && d >= 1 && d <= 24066) {
                        o[0] = static_cast<uint8_t>((d - 1) / 191 + 0x81);
                        o[1] = static_cast<uint8_t>((d - 1) % 191 + 0x40);
                        return 2;
                    }
                }
                // The reverse of the rule in decode: U+10000 gets 189000, which is split below
                // into 90 30 81 30.
                lin = cp - 0x10000 + 189000;
            } else {
                uint32_t n;
                unsigned type = 3;
                if (!gb_lookup(cs, 0, cp, &n, &type)) {
                    break;
                }
                // Type 0 marks a code of a single byte, where n is the byte itself. In the other
                // types n is a key in the common numbering of two- and four-byte codes.
                if (type == 0) {
                    if (n > 0xFF) {
                        break;
                    }
                    o[0] = static_cast<uint8_t>(n);
                    return 1;
                }
                if (n == 0) {
                    break;
                }
                // Key 1 gives 81 40 and key 192 gives 82 40, as (192 - 1) / 191 is 1 with
                // remainder 0.
                if (n <= 24066) {
                    o[0] = static_cast<uint8_t>((n - 1) / 191 + 0x81);
                    o[1] = static_cast<uint8_t>((n - 1) % 191 + 0x40);
                    return 2;
                }
                lin = n - 24067;
            }
            // Splits the number into its digits again, with 126 values for the first and third
            // byte and 10 for the second and fourth.
            o[0] = static_cast<uint8_t>(lin / 12600 + 0x81);
            o[1] = static_cast<uint8_t>((lin / 1260) % 10 + 0x30);
            o[2] = static_cast<uint8_t>((lin / 10) % 126 + 0x81);
            o[3] = static_cast<uint8_t>(lin % 10 + 0x30);
            return 4;
        }
        default:
            if (cp < 256) {
                o[0] = static_cast<uint8_t>(cp);
                return 1;
            }
            break;
    }
    *sub = true;
    // Reached by each break above. The caller learns of it through *sub and does the counting,
    // since it may still refuse the character for lack of room.
    o[0] = subst_byte(cs);
    return 1;
}

// Flushes the encoder's shift state st into the output.
int flush(const nqs_cs_s* cs, uint8_t& st, char** out, size_t* outleft) {
    // Without room for the closing byte the state stays open, so the caller can come back with
    // more space. A null output counts as no room, but only when a shift is open.
    if (cs->kind == NQS_KIND_EBCDIC_DBCS && st == 1) {
        if (out == nullptr || *out == nullptr || *outleft < 1) {
            return NQS_CONV_FULL;
        }
        *(*out)++ = 0x0F;
        --*outleft;
    }
    st = 0;
    return NQS_CONV_DONE;
}

// Used by the UTF-8 runs for the Latin-1 kind, whose bytes are passed on unchanged. It stops at
// the shorter of the two lengths and reports a full output only when input remains.
int copy_bytes(const char** in, size_t* inleft, char** out, size_t* outleft) {
    size_t n = *inleft < *outleft ? *inleft : *outleft;
    std::memcpy(*out, *in, n);
    *in += n;
    *out += n;
    *inleft -= n;
    *outleft -= n;
    return *inleft > 0 ? NQS_CONV_FULL : NQS_CONV_DONE;
}

}  // namespace

namespace nqs {

// Reads one character together with any shift bytes before it, and returns all the bytes used. For
// 0E and a pair that is 3. If the input ends before a character is complete, the result is 0 and
// *state is unchanged, so the caller can retry from the same place with more bytes.
int decode_char(nqs_cs_s* cs, const uint8_t* p, size_t n, uint32_t* cp, uint8_t* state, bool count,
                bool* substituted) {
    size_t used = 0;
    uint8_t st = *state;
    while (used < n) {
        uint32_t c;
        int k;
        if (cs->kind == NQS_KIND_LATIN1) {
            c = p[used];
            k = 1;
        } else {
            k = decode(cs, p + used, n - used, &c, st);
        }
        if (k == 0) {
            return 0;
        }
        used += static_cast<size_t>(k);
        if (c == kNoChar) {
            continue;
        }
        if (substituted != nullptr) {
            *substituted = c == kSubst;
        }
        // The caller never sees kSubst: it gets '?', and *substituted tells this apart from a
        // question mark that was in the text.
        if (c == kSubst) {
            c = '?';
            if (count) {
                count_sub(cs);
            }
        }
        *cp = c;
        set_state(state, st);
        return static_cast<int>(used);
    }
    return 0;
}

int encode_char(nqs_cs_s* cs, uint32_t cp, uint8_t* o, size_t room, uint8_t* state, bool count) {
    // encode may write up to 8 bytes whatever room says, so the result is built here and copied
    // only when it fits. On -1 neither o nor *state has changed.
    uint8_t tmp[8];
    bool sub = false;
    uint8_t st = *state;
    int len = encode(cs, cp, tmp, &sub, st);
    if (static_cast<size_t>(len) > room) {
        return -1;
    }
    std::memcpy(o, tmp, static_cast<size_t>(len));
    set_state(state, st);
    if (sub && count) {
        count_sub(cs);
    }
    return len;
}

}  // namespace nqs

namespace {

// Encodes cp at o, advancing o and the shift state and counting a
// substitution; false, with nothing written, when it does not fit before oend.
[[gnu::always_inline]] inline bool put_char(nqs_cs_s* cs, uint32_t cp, uint8_t*& o, uint8_t* oend,
                                            uint8_t& state) {
    uint8_t st = state;
    bool sub = false;
    int len;
    // With 8 bytes left no character can run over, and it is encoded in place. Near the end it
    // goes through tmp, so that nothing is written past oend.
    if (oend - o >= 8) {
        len = encode(cs, cp, o, &sub, st);  // room for any character
    } else {
        uint8_t tmp[8];
        len = encode(cs, cp, tmp, &sub, st);
        if (oend - o < len) {
            return false;
        }
        std::memcpy(o, tmp, static_cast<size_t>(len));
    }
    o += len;
    state = st;
    // Counting comes after the room check, so a character refused now and converted on the next
    // call is counted once.
    if (sub || cp == kSubst) {
        nqs::count_sub(cs);
    }
    return true;
}

// The reentrant conversions with the shift state passed in: one call's state
// lives with the caller, so concurrent conversions on one handle never write it.
int to_utf8_run(nqs_cs_s* cs, const char** in, size_t* inleft, char** out, size_t* outleft,
                uint8_t& state) {
    if (cs->kind == NQS_KIND_LATIN1) {
        return copy_bytes(in, inleft, out, outleft);
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*in);
    const uint8_t* const end = p + *inleft;
    uint8_t* o = reinterpret_cast<uint8_t*>(*out);
    uint8_t* const oend = o + *outleft;
    const bool ascii = nqs::ascii_kind(cs);
    int result = NQS_CONV_DONE;
    while (p < end) {
        // In the kinds accepted by ascii_kind a byte below 0x80 is the same character in UTF-8 and
        // is copied without a table lookup.
        if (ascii && *p < 0x80) {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o++ = *p++;
            continue;
        }
        // decode works on a copy of the state. It is stored together with the advance of p, so
        // after a full output the state still belongs to the character that is read again.
        uint8_t st = state;
        uint32_t cp;
        int used = decode(cs, p, static_cast<size_t>(end - p), &cp, st);
        if (used == 0) {
            result = NQS_CONV_INCOMPLETE;
            break;
        }
        // A shift byte gives no output, so it is consumed even when the output is full.
        if (cp == kNoChar) {
            state = st;
            p += used;
            continue;
        }
        int len;
        if (cp == kSubst) {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o = '?';
            len = 1;
        } else if (oend - o >= 4) {
            len = nqs::utf8_encode(cp, o);
        } else {
            // UTF-8 needs at most 4 bytes. With less room the length is only known after encoding,
            // so the character is built aside and copied if it fits.
            uint8_t tmp[4];
            len = nqs::utf8_encode(cp, tmp);
            if (oend - o < len) {
                result = NQS_CONV_FULL;
                break;
            }
            std::memcpy(o, tmp, static_cast<size_t>(len));
        }
        o += len;
        p += used;
        state = st;
        if (cp == kSubst) {
            nqs::count_sub(cs);
        }
    }
    *inleft = static_cast<size_t>(end - p);
    *in = reinterpret_cast<const char*>(p);
    *outleft = static_cast<size_t>(oend - o);
    *out = reinterpret_cast<char*>(o);
    // The pointers and counts are written back for each result. After a full or incomplete result
    // they mark the first unconverted character, and the caller can continue from there.
    return result;
}

int from_utf8_run(nqs_cs_s* cs, const char** in, size_t* inleft, char** out, size_t* outleft,
                  uint8_t& state) {
    if (cs->kind == NQS_KIND_LATIN1) {
        return copy_bytes(in, inleft, out, outleft);
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*in);
    const uint8_t* const end = p + *inleft;
    uint8_t* o = reinterpret_cast<uint8_t*>(*out);
    uint8_t* const oend = o + *outleft;
    const bool ascii = nqs::ascii_kind(cs);
    int result = NQS_CONV_DONE;
    while (p < end) {
        if (ascii && *p < 0x80) {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o++ = *p++;
            continue;
        }
        uint32_t cp;
        int used = nqs::utf8_decode(p, static_cast<size_t>(end - p), &cp);
        if (used == 0) {
            result = NQS_CONV_INCOMPLETE;
            break;
        }
        // A negative length covers a malformed UTF-8 sequence, which is skipped and written as one
        // substitution character of the target.
        if (used < 0) {
            used = -used;
            cp = kSubst;
        }
        // p has not moved yet, so the refused character is read again on the next call.
        if (!put_char(cs, cp, o, oend, state)) {
            result = NQS_CONV_FULL;
            break;
        }
        p += used;
    }
    *inleft = static_cast<size_t>(end - p);
    *in = reinterpret_cast<const char*>(p);
    *outleft = static_cast<size_t>(oend - o);
    *out = reinterpret_cast<char*>(o);
    return result;
}

int to_ucs2_run(nqs_cs_s* cs, const char** in, size_t* inleft, nqs_wchar** out, size_t* outleft,
                uint8_t& state) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(*in);
    const uint8_t* const end = p + *inleft;
    nqs_wchar* o = *out;
    nqs_wchar* const oend = o + *outleft;
    // Latin-1 joins the short path here because its bytes below 0x80 are the same in UCS-2. Its
    // upper bytes go through the default case of decode, where the byte is the code point.
    const bool ascii = nqs::ascii_kind(cs) || cs->kind == NQS_KIND_LATIN1;
    int result = NQS_CONV_DONE;
    while (p < end) {
        if (ascii && *p < 0x80) {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o++ = *p++;
            continue;
        }
        uint8_t st = state;
        uint32_t cp;
        int used = decode(cs, p, static_cast<size_t>(end - p), &cp, st);
        if (used == 0) {
            result = NQS_CONV_INCOMPLETE;
            break;
        }
        if (cp == kNoChar) {
            state = st;
            p += used;
            continue;
        }
        // Remembered before cp is overwritten, so that a real question mark in the input is not
        // counted as a substitution.
        bool sub = cp == kSubst;
        if (sub) {
            cp = '?';
        }
        // A supplementary character is written as a surrogate pair, both units or none. U+1F600
        // leaves 0xF600 after the subtraction: the upper ten bits give 0xD83D, the lower ten
        // 0xDE00. *outleft counts 16-bit units, not bytes.
        if (cp >= 0x10000) {
            if (oend - o < 2) {
                result = NQS_CONV_FULL;
                break;
            }
            cp -= 0x10000;
            *o++ = static_cast<nqs_wchar>(0xD800 | (cp >> 10));
            *o++ = static_cast<nqs_wchar>(0xDC00 | (cp & 0x3FF));
        } else {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o++ = static_cast<nqs_wchar>(cp);
        }
        p += used;
        state = st;
        if (sub) {
            nqs::count_sub(cs);
        }
    }
    *inleft = static_cast<size_t>(end - p);
    *in = reinterpret_cast<const char*>(p);
    *outleft = static_cast<size_t>(oend - o);
    *out = o;
    return result;
}

int from_ucs2_run(nqs_cs_s* cs, const nqs_wchar** in, size_t* inleft, char** out, size_t* outleft,
                  uint8_t& state) {
    const nqs_wchar* p = *in;
    const nqs_wchar* const end = p + *inleft;
    uint8_t* o = reinterpret_cast<uint8_t*>(*out);
    uint8_t* const oend = o + *outleft;
    const bool ascii = nqs::ascii_kind(cs) || cs->kind == NQS_KIND_LATIN1;
    int result = NQS_CONV_DONE;
    while (p < end) {
        uint32_t cp = *p;
        if (ascii && cp < 0x80) {
            if (o == oend) {
                result = NQS_CONV_FULL;
                break;
            }
            *o++ = static_cast<uint8_t>(cp);
            ++p;
            continue;
        }
        int used = 1;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The second half of the pair may arrive with the next call, so a high surrogate at
            // the end is left unread and reported as incomplete.
            if (end - p < 2) {
                result = NQS_CONV_INCOMPLETE;
                break;
            }
            used = 2;
            if (p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
                // Joins ten bits from each half: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
                // U+1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            } else {
                cp = kSubst;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate without a high one before it is no character and is replaced.
            cp = kSubst;
        }
        if (!put_char(cs, cp, o, oend, state)) {
            result = NQS_CONV_FULL;
            break;
        }
        p += used;
    }
    *inleft = static_cast<size_t>(end - p);
    *in = p;
    *outleft = static_cast<size_t>(oend - o);
    *out = reinterpret_cast<char*>(o);
    return result;
}

// The source length of a buffer form whose source ends at its terminator.
inline size_t src_len(const char* s) {
    return std::strlen(s);
}
inline size_t src_len(const nqs_wchar* s) {
    return nqs_wcslen(s);
}

// A run function: converts *in into *out, carrying the shift state in state.
template <typename In, typename Out>
using run_fn = int (*)(nqs_cs_s*, const In**, size_t*, Out**, size_t*, uint8_t&);

// The reentrant forms around a run function. Encoding (kEncode) keeps the
// output side's shift state, which a null input flushes; decoding keeps the
// input side's, which a null input resets.
template <bool kEncode, typename In, typename Out, run_fn<In, Out> Run>
int convert_r(nqs_cs_t cs, const In** in, size_t* inleft, Out** out, size_t* outleft) {
    // The two directions keep separate states in the handle, so encoding and decoding in turns
    // does not disturb either. The state is read once before the run and stored once after it,
    // also when the run stopped early.
    cs = nqs::resolve(cs);
    uint8_t* slot = kEncode ? &cs->enc_state : &cs->dec_state;
    uint8_t st = *slot;
    int r;
    // In this branch neither *inleft nor any source byte is read. An encoder can still report a
    // full output here, with the shift left open for another try.
    if (in == nullptr || *in == nullptr) {
        if constexpr (kEncode) {
            r = flush(cs, st, out, outleft);
        } else {
            st = 0;
            r = NQS_CONV_DONE;
        }
    } else {
        r = Run(cs, in, inleft, out, outleft, st);
    }
    nqs::set_state(slot, st);
    return r;
}

// The buffer forms around a run function: converts srclen units of src (up to
// its terminator when srclen < 0, then terminating dst) into dst of dstsize
// units, starting and ending in the initial shift state. A character cut off
// at the end of the source becomes the target's substitution character.
// Returns the units written, the terminator included.
template <bool kEncode, typename In, typename Out, run_fn<In, Out> Run>
int convert_buffer(nqs_cs_t cs, const In* src, int srclen, Out* dst, int dstsize) {
    // Not even a terminator fits, so nothing is written and the handle is left alone.
    if (dst == nullptr || dstsize <= 0) {
        return 0;
    }
    cs = nqs::resolve(cs);
    // With srclen < 0 a null source acts as an empty string, and the result is just the
    // terminator.
    static constexpr In kEmpty[1] = {0};
    if (src == nullptr) {
        src = kEmpty;
    }
    const bool term = srclen < 0;
    size_t il = term ? src_len(src) : static_cast<size_t>(srclen);
    // The terminator's place is taken off before the run. For dstsize 10 that leaves 9 units, and
    // 8 for an encoder that also holds back the closing shift byte.
    size_t ol = static_cast<size_t>(dstsize) - (term ? 1 : 0);
    // A stateful code set keeps one byte to close its shift state.
    size_t reserve = 0;
    if constexpr (kEncode) {
        reserve = (cs->kind == NQS_KIND_EBCDIC_DBCS && ol > 0) ? 1 : 0;
        ol -= reserve;
    }
    const In* in = src;
    Out* out = dst;
    // The run uses the local st. The handle's state is reset as well, so a reentrant call made
    // afterwards also starts in the initial state.
    nqs::set_state(kEncode ? &cs->enc_state : &cs->dec_state, 0);
    uint8_t st = 0;
    int r = Run(cs, &in, &il, &out, &ol, st);
    // A full output needs no such step: the text is simply cut at a character boundary, and the
    // return value does not tell the caller about it.
    if (r == NQS_CONV_INCOMPLETE && ol > 0) {  // a truncated character at the end of the source
        if constexpr (kEncode) {
            uint8_t* o = reinterpret_cast<uint8_t*>(out);
            // The substitute may need more room than is left, for example a shift byte before it.
            // It is then dropped, with out and ol unchanged.
            if (put_char(cs, kSubst, o, o + ol, st)) {
                ol -= static_cast<size_t>(reinterpret_cast<char*>(o) - out);
                out = reinterpret_cast<char*>(o);
            }
        } else {
            *out++ = '?';
            nqs::count_sub(cs);
        }
    }
    if constexpr (kEncode) {
        ol += reserve;
        // The held-back byte is returned to ol first, so an open shift can always be closed and
        // the result is not checked. If there was no room for a reserve, no shift was written
        // either.
        flush(cs, st, &out, &ol);
    }
    if (term) {
        *out++ = 0;
    }
    return static_cast<int>(out - dst);
}

}  // namespace

extern "C" {

// Returns NQS_CONV_DONE, NQS_CONV_FULL or NQS_CONV_INCOMPLETE. Both lengths are in bytes and, like
// the pointers, are updated in place.
int nqs_to_utf8_r(nqs_cs_t cs, const char** in, size_t* inleft, char** out, size_t* outleft) {
    return convert_r<false, char, char, to_utf8_run>(cs, in, inleft, out, outleft);
}

int nqs_from_utf8_r(nqs_cs_t cs, const char** in, size_t* inleft, char** out, size_t* outleft) {
    return convert_r<true, char, char, from_utf8_run>(cs, in, inleft, out, outleft);
}

// *outleft counts 16-bit units, while *inleft counts bytes.
int nqs_to_ucs2_r(nqs_cs_t cs, const char** in, size_t* inleft, nqs_wchar** out, size_t* outleft) {
    return convert_r<false, char, nqs_wchar, to_ucs2_run>(cs, in, inleft, out, outleft);
}

// *inleft counts 16-bit units, while *outleft counts bytes.
int nqs_from_ucs2_r(nqs_cs_t cs, const nqs_wchar** in, size_t* inleft, char** out,
                    size_t* outleft) {
    return convert_r<true, nqs_wchar, char, from_ucs2_run>(cs, in, inleft, out, outleft);
}

// ---- Buffer forms ---------------------------------------------------------

int nqs_to_utf8(nqs_cs_t cs, const char* src, int srclen, char* dst, int dstsize) {
    // With srclen >= 0 no terminator is added, and the caller must go by the returned length.
    return convert_buffer<false, char, char, to_utf8_run>(cs, src, srclen, dst, dstsize);
}

int nqs_from_utf8(nqs_cs_t cs, const char* src, int srclen, char* dst, int dstsize) {
    return convert_buffer<true, char, char, from_utf8_run>(cs, src, srclen, dst, dstsize);
}

int nqs_to_ucs2(nqs_cs_t cs, const char* src, int srclen, nqs_wchar* dst, int dstsize) {
    return convert_buffer<false, char, nqs_wchar, to_ucs2_run>(cs, src, srclen, dst, dstsize);
}

int nqs_from_ucs2(nqs_cs_t cs, const nqs_wchar* src, int srclen, char* dst, int dstsize) {
    return convert_buffer<true, nqs_wchar, char, from_ucs2_run>(cs, src, srclen, dst, dstsize);
}

}  // extern "C"

// ---- Allocating and caching forms -------------------------------------------

namespace {

using buffer_fn = int (*)(nqs_cs_t, const char*, int, char*, int);

// The destination of a caching form: the caller's buffer of size bytes, or a
// new buffer of need bytes stored in *buf (or returned alone when buf is null).
char* cached_dst(char** buf, size_t size, size_t need, size_t* room) {
    // *buf decides between the two cases: a pointer there is used with the caller's size, and a
    // null there asks for a new buffer.
    if (buf != nullptr && *buf != nullptr) {
        if (size == 0) {
            return nullptr;  // not even room for the terminator
        }
        *room = size;
        return *buf;
    }
    char* dst = static_cast<char*>(malloc(need));
    // *buf is set only on success, so after a failed allocation it is still null. A later call
    // with the same *buf would reuse the new buffer, and then size must be right for it.
    if (dst != nullptr && buf != nullptr) {
        *buf = dst;
    }
    *room = need;
    return dst;
}

// The buffer forms take an int size. A larger buffer is simply used up to INT32_MAX bytes.
int clamp_int(size_t n) {
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}

// A caching form around a buffer form: converts src up to its terminator into
// the caller's buffer or a new one of factor bytes per source byte (see
// cached_dst). Null when the size overflows or on no memory.
template <buffer_fn Conv>
char* cached_form(nqs_cs_t cs, const char* src, char** buf, size_t size, size_t factor) {
    if (src == nullptr) {
        src = "";
    }
    size_t n = std::strlen(src);
    // Dividing the limit avoids an overflow in factor * n + 1. With factor 3 the longest source is
    // 715827882 bytes. The limit holds for a caller's buffer too.
    if (n > (static_cast<size_t>(INT32_MAX) - 1) / factor) {
        return nullptr;
    }
    size_t room;
    char* dst = cached_dst(buf, size, factor * n + 1, &room);
    if (dst != nullptr) {
        // A caller's buffer may be smaller than the worst case. The text is then cut at a
        // character boundary and still terminated.
        Conv(cs, src, -1, dst, clamp_int(room));
    }
    return dst;
}

// An allocating form around a buffer form: converts len bytes of src (up to its
// terminator when len < 0) into a new terminated buffer of factor bytes per
// source byte, its length in *outlen. Null when the size overflows or on no memory.
template <buffer_fn Conv>
char* alloc_form(nqs_cs_t cs, const char* src, int len, int* outlen, size_t factor) {
    if (src == nullptr) {
        src = "";
    }
    size_t n = len < 0 ? std::strlen(src) : static_cast<size_t>(len);
    // The first test keeps the product from wrapping in size_t, and the second makes the size fit
    // the int that Conv takes. The order matters, as the second one computes the product.
    if (n > (SIZE_MAX - 1) / factor || factor * n + 1 > static_cast<size_t>(INT32_MAX)) {
        return nullptr;
    }
    int size = static_cast<int>(factor * n + 1);
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (buf == nullptr) {
        return nullptr;
    }
    // With a negative len, Conv writes the terminator and counts it in r. Otherwise it gets one
    // byte less and r is the text length, which leaves buf[r] for the NUL. For len 0 Conv gets
    // size 0, returns 0, and the result is an empty string.
    int r =
        len < 0 ? Conv(cs, src, -1, buf, size) : Conv(cs, src, static_cast<int>(n), buf, size - 1);
    if (len >= 0) {
        buf[r] = '\0';
    }
    if (outlen != nullptr) {
        *outlen = r;
    }
    return buf;
}

}  // namespace

extern "C" {

char* nqs_tou_alloc(nqs_cs_t cs, const char* src, int len, int* outlen) {
    // Factor 3 is enough because one source byte gives at most a 16-bit code point, which takes
    // three bytes in UTF-8. Four-byte results come from codes of two bytes or more.
    return alloc_form<nqs_to_utf8>(cs, src, len, outlen, 3);
}

char* nqs_fromu_alloc(nqs_cs_t cs, const char* src, int len, int* outlen) {
    // Factor 2 allows for results longer than their UTF-8 source, such as a two-byte character
    // that becomes a four-byte GB18030 code, or a single byte with a shift before it.
    return alloc_form<nqs_from_utf8>(cs, src, len, outlen, 2);
}

void nqs_free(void* buf) {
    // Releases what the allocating and caching forms got from malloc.
    free(buf);
}

char* nqs_to_utf8_cached(nqs_cs_t cs, const char* src, char** buf, size_t size) {
    return cached_form<nqs_to_utf8>(cs, src, buf, size, 3);
}

char* nqs_from_utf8_cached(nqs_cs_t cs, const char* src, char** buf, size_t size) {
    return cached_form<nqs_from_utf8>(cs, src, buf, size, 2);
}

char* nqs_cs_to_cs(nqs_cs_t from, nqs_cs_t to, const char* src, char** buf, size_t size) {
    if (src == nullptr) {
        src = "";
    }
    size_t n = std::strlen(src);
    // Four bytes per source byte cover the longest case for one UCS-2 unit, such as a four-byte
    // GB18030 code or a pair between two shift bytes. The bound also keeps n + 1 within an int for
    // the call below.
    if (n > (static_cast<size_t>(INT32_MAX) - 1) / 4) {
        return nullptr;
    }
    // Tested before the allocation, so that a buffer without room for a terminator costs no
    // conversion.
    if (buf != nullptr && *buf != nullptr && size == 0) {
        return nullptr;
    }
    // A character of one or more bytes gives at most as many UCS-2 units.
    auto* wide = static_cast<nqs_wchar*>(malloc((n + 1) * sizeof(nqs_wchar)));
    if (wide == nullptr) {
        return nullptr;
    }
    // The terminator is converted as well, which lets the second step find the end of wide without
    // a length.
    nqs_to_ucs2(from, src, -1, wide, static_cast<int>(n + 1));
    size_t room;
    char* dst = cached_dst(buf, size, 4 * n + 1, &room);
    if (dst != nullptr) {
        nqs_from_ucs2(to, wide, -1, dst, clamp_int(room));
    }
    // The UCS-2 text is released on both paths, also when no destination could be allocated.
    free(wide);
    return dst;
}

}  // extern "C"
