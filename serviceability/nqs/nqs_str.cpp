// Code-set-aware character and string operations: they never split a
// multi-byte character.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "serviceability/nqs/nqs_internal.h"

namespace {

const uint8_t* u8(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

// Bytes up to (not including) the first NUL within n.
size_t bounded(const char* s, size_t n) {
    // Stopping at the terminator matters because callers ask for up to 4 bytes at any position;
    // two bytes before the NUL, this yields 2 and the decoder cannot run off the text.
    return strnlen(s, n);
}

// Length of the character at p (at most 4 bytes, never past a NUL); 1 for a
// byte that does not decode. st carries the shift state of a walk.
size_t char_len(nqs_cs_s* cs, const char* p, uint8_t& st) {
    if (*p == '\0') {
        return 1;
    }
    if (nqs::single_byte_kind(cs) || (nqs::ascii_kind(cs) && u8(p)[0] < 0x80)) {
        return 1;
    }
    uint32_t cp;
    int k = nqs::decode_char(cs, u8(p), bounded(p, 4), &cp, &st, false);
    // Falling back to 1 keeps every walk moving: a result of 0 would leave the loops that add this
    // length standing on the same byte.
    return k > 0 ? static_cast<size_t>(k) : 1;
}

// One character that decodes to a code point, or -1 (the input ends first, or
// the sequence is malformed or has no mapping in the code set: it is no
// character, never the "?" that the buffer converters write for it). The
// shift state *state advances only on success; nothing is counted.
int decode_strict(nqs_cs_s* cs, const char* s, size_t n, uint32_t* cp, uint8_t* state) {
    // The decoder works on a copy of the shift state, so a failed or malformed character leaves
    // the caller's state where it was.
    uint8_t st = *state;
    bool bad = false;
    int k = nqs::decode_char(cs, u8(s), bounded(s, n), cp, &st, false, &bad);
    if (k <= 0 || bad) {
        return -1;
    }
    nqs::set_state(state, st);
    return k;
}

// Does set hold a character with exactly these bytes?
bool in_set(nqs_cs_s* cs, const char* c, size_t len, const char* set) {
    // The set is walked from the initial shift state on each call, independent of the state of the
    // text being searched.
    uint8_t st = 0;
    for (const char* q = set; *q;) {
        size_t l = char_len(cs, q, st);
        // Length is compared before bytes, so a one-byte 0x5C in the text does not match the trail
        // byte of 0x95 0x5C in the set, which is seen as one two-byte character.
        if (l == len && std::memcmp(q, c, len) == 0) {
            return true;
        }
        q += l;
    }
    return false;
}

// Length in bytes of the leading run of s whose characters are (inside) or are
// not (!inside) in set.
size_t span(nqs_cs_t cs, const char* s, const char* set, bool inside) {
    // One loop serves both directions: it stops at the terminator or at the first character whose
    // membership differs from inside. For the CP932 text a, 0x95 0x5C, b, backslash, c and a set
    // holding a backslash, inside == false gives 4, since the 0x5C at offset 2 is part of a
    // character.
    nqs_cs_t h = nqs::resolve(cs);
    uint8_t st = 0;
    const char* p = s;
    while (*p) {
        size_t l = char_len(h, p, st);
        if (in_set(h, p, l, set) != inside) {
            break;
        }
        p += l;
    }
    return static_cast<size_t>(p - s);
}

// Lower-case mapping of a character for the comparisons.
uint32_t fold(uint32_t cp) {
    // The mapping takes a 16-bit unit, so code points from 0x10000 up are returned unchanged and
    // compare case-sensitively.
    return cp < 0x10000 ? nqs_towlower(nullptr, static_cast<nqs_wchar>(cp)) : cp;
}

// Shared loop of the case-insensitive comparisons. With bounded_cmp, budget counts bytes of a; b
// advances by its own character lengths, which may differ. The sign of the result is what counts:
// it can be a byte difference or just -1 or 1.
int compare(nqs_cs_t cs, const char* a, const char* b, size_t budget, bool bounded_cmp) {
    cs = nqs::resolve(cs);
    const bool ascii = nqs::ascii_kind(cs);
    // Each string needs its own shift state, because the two may switch between single-byte and
    // double-byte runs at different places.
    uint8_t sa = 0, sb = 0;
    for (;;) {
        if (bounded_cmp && budget == 0) {
            return 0;
        }
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        // The end of either string settles the order by the raw bytes: "abc" against "ab" returns
        // 'c' - 0, which is 99, and two strings ending together return 0.
        if (ca == 0 || cb == 0) {
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
        size_t adv;
        if (ascii && ca < 0x80 && cb < 0x80) {
            int la = nqs_towlower(nullptr, ca), lb = nqs_towlower(nullptr, cb);
            if (la != lb) {
                return la - lb;
            }
            adv = 1;
            ++a;
            ++b;
        } else {
            // The decoder sees no more than the remaining budget, so a character that the limit
            // cuts through does not decode and is compared by its bytes below.
            size_t lim = bounded_cmp ? (budget < 4 ? budget : 4) : 4;
            uint32_t xa, xb;
            bool bad_a = false, bad_b = false;
            int ka = nqs::decode_char(cs, u8(a), bounded(a, lim), &xa, &sa, false, &bad_a);
            int kb = nqs::decode_char(cs, u8(b), bounded(b, lim), &xb, &sb, false, &bad_b);
            // If either side fails to decode, both are compared as one raw byte and both step by
            // one byte. That keeps the walk in step over bad input: 0x80 'X' and 0x80 'x' with a
            // budget of 2 compare equal.
            if (ka <= 0 || kb <= 0 || bad_a || bad_b) {
                if (ca != cb) {
                    return static_cast<int>(ca) - static_cast<int>(cb);
                }
                adv = 1;
                ++a;
                ++b;
            } else {
                uint32_t la = fold(xa), lb = fold(xb);
                if (la != lb) {
                    return la < lb ? -1 : 1;
                }
                adv = static_cast<size_t>(ka);
                a += ka;
                b += kb;
            }
        }
        if (bounded_cmp) {
            // Checking before the subtraction keeps the unsigned budget from wrapping when a step
            // uses up all that is left.
            if (adv >= budget) {
                return 0;
            }
            budget -= adv;
        }
    }
}

// Works in place and keeps the byte length of the text, so no room beyond the existing string is
// needed. A null s is handed back as it is.
char* change_case(nqs_cs_t cs, char* s, bool upper) {
    if (s == nullptr) {
        return s;
    }
    cs = nqs::resolve(cs);
    const bool ascii = nqs::ascii_kind(cs);
    uint8_t dst = 0, est = 0;
    for (char* p = s; *p;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (ascii && c < 0x80) {
            *p = static_cast<char>(upper ? nqs_towupper(nullptr, c) : nqs_towlower(nullptr, c));
            ++p;
            continue;
        }
        uint32_t cp;
        // The state from before the decode is kept because the replacement has to be encoded from
        // the same shift state the original character started in.
        uint8_t before = dst;
        int k = decode_strict(cs, p, 4, &cp, &dst);
        if (k <= 0) {
            break;  // an undecodable byte ends the change
        }
        if (cp < 0x10000) {
            nqs_wchar m = upper ? nqs_towupper(nullptr, static_cast<nqs_wchar>(cp))
                                : nqs_towlower(nullptr, static_cast<nqs_wchar>(cp));
            if (m != cp) {
                uint8_t tmp[8];
                est = before;
                int len = nqs::encode_char(cs, m, tmp, sizeof tmp, &est, false);
                // A mapped form of another length is dropped, as writing it would shift or overrun
                // the rest. In UTF-8, U+0130 takes 2 bytes and its lower-case "i" 1, so it stays
                // as it is.
                if (len == k) {
                    std::memcpy(p, tmp, static_cast<size_t>(len));
                }
            }
        }
        p += k;
    }
    return s;
}

// nqs_mbtocp with the decoder state in *state.
int mbtocp(nqs_cs_s* cs, uint32_t* cp, const char* s, size_t n, uint8_t* state) {
    // Returns the bytes used, 0 at a terminator and -1 when nothing can be decoded. A null cp asks
    // for the length alone, though the state still advances on success.
    if (n == 0) {
        return -1;
    }
    if (*s == '\0') {
        if (cp != nullptr) {
            *cp = 0;
        }
        return 0;
    }
    uint32_t c;
    int k = decode_strict(cs, s, n, &c, state);
    if (k <= 0) {
        return -1;
    }
    if (cp != nullptr) {
        *cp = c;
    }
    return k;
}

}  // namespace

extern "C" {

int nqs_mbtowc(nqs_cs_t cs, nqs_wchar* out, const char* s, size_t n) {
    cs = nqs::resolve(cs);
    // A null s resets the handle's decoder state and reports whether the code set has shift
    // states: 1 for NQS_KIND_EBCDIC_DBCS, otherwise 0.
    if (s == nullptr) {
        nqs::set_state(&cs->dec_state, 0);
        return cs->kind == NQS_KIND_EBCDIC_DBCS ? 1 : 0;
    }
    if (n == 0) {
        return -1;
    }
    unsigned char b = static_cast<unsigned char>(*s);
    if (b == 0 || (nqs::ascii_kind(cs) && b < 0x80)) {
        if (out != nullptr) {
            *out = b;
        }
        return b == 0 ? 0 : 1;
    }
    uint32_t cp;
    // The state is written back after the range check, so a character that needs two units is
    // refused with -1 and leaves the handle unchanged.
    uint8_t st = cs->dec_state;
    int k = decode_strict(cs, s, n, &cp, &st);
    if (k <= 0 || cp > 0xFFFF) {
        return -1;
    }
    nqs::set_state(&cs->dec_state, st);
    if (out != nullptr) {
        *out = static_cast<nqs_wchar>(cp);
    }
    return cp == 0 ? 0 : k;
}

// The caller must provide 4 bytes at out, the capacity passed to the encoder. Nothing is
// terminated. The shift state stays in the handle between calls, so successive characters form one
// stream until a call with a null out resets it.
int nqs_wctomb(nqs_cs_t cs, char* out, nqs_wchar wc) {
    cs = nqs::resolve(cs);
    if (out == nullptr) {
        nqs::set_state(&cs->enc_state, 0);
        return cs->kind == NQS_KIND_EBCDIC_DBCS ? 1 : 0;
    }
    if (wc >= 0xD800 && wc <= 0xDFFF) {
        return -1;  // half of a pair is no character
    }
    if (cs->kind == NQS_KIND_UTF8 || cs->kind == NQS_KIND_LATIN1 || nqs::ascii_kind(cs)) {
        if (wc < 0x80) {
            out[0] = static_cast<char>(wc);
            return 1;
        }
    }
    return nqs::encode_char(cs, wc, reinterpret_cast<uint8_t*>(out), 4, &cs->enc_state, true);
}

int nqs_mbtocp(nqs_cs_t cs, uint32_t* cp, const char* s, size_t n) {
    cs = nqs::resolve(cs);
    if (s == nullptr) {
        nqs::set_state(&cs->dec_state, 0);
        return cs->kind == NQS_KIND_EBCDIC_DBCS ? 1 : 0;
    }
    return mbtocp(cs, cp, s, n, &cs->dec_state);
}

// Measures with a copy of the handle's decoder state and does not advance it. Unlike nqs_mbtowc, a
// null s is an error here and resets nothing.
int nqs_mblen(nqs_cs_t cs, const char* s, size_t n) {
    cs = nqs::resolve(cs);
    if (s == nullptr || n == 0) {
        return -1;
    }
    if (*s == '\0') {
        return 0;
    }
    // Every byte counts as one character here, even one without a mapping, such as 0x81 in CP1252.
    if (nqs::single_byte_kind(cs)) {
        return 1;
    }
    uint32_t c;
    uint8_t st = cs->dec_state;
    int k = decode_strict(cs, s, n, &c, &st);
    return k > 0 ? k : -1;
}

// Returns 0 for a single-byte character, 1 for the first byte of a longer one, 2 for a later byte,
// and -1 at or past the end or after an undecodable byte. The walk has to begin at the start of
// the text, since a trail byte can have the value of an ordinary character.
int nqs_byte_type(nqs_cs_t cs, const char* s, size_t offset) {
    cs = nqs::resolve(cs);
    size_t pos = 0;
    uint8_t st = 0;
    for (;;) {
        if (s[pos] == '\0') {
            return -1;
        }
        size_t len;
        if (nqs::single_byte_kind(cs) ||
            (nqs::ascii_kind(cs) && static_cast<unsigned char>(s[pos]) < 0x80)) {
            len = 1;
        } else {
            uint32_t c;
            int k = decode_strict(cs, s + pos, 4, &c, &st);
            if (k <= 0) {
                return -1;
            }
            len = static_cast<size_t>(k);
        }
        if (pos == offset) {
            return len == 1 ? 0 : 1;
        }
        if (offset < pos + len) {
            return 2;
        }
        pos += len;
    }
}

// start must be a character boundary in the initial shift state; the cost grows with the distance
// from start to pos.
bool nqs_is_lead_byte(nqs_cs_t cs, const char* start, const char* pos) {
    if (start == nullptr || pos == nullptr || pos < start) {
        return false;
    }
    return nqs_byte_type(cs, start, static_cast<size_t>(pos - start)) == 1;
}

// Returns the number of units without the terminator, or -1 for undecodable text. A null out just
// counts and ignores n. If the units fill out exactly, no terminator is written.
int nqs_mbstowcs(nqs_cs_t cs, nqs_wchar* out, const char* s, size_t n) {
    cs = nqs::resolve(cs);
    nqs::set_state(&cs->dec_state, 0);
    uint8_t st = 0;  // the walk's own shift state
    size_t units = 0;
    const char* p = s;
    while (out == nullptr || units < n) {
        if (*p == '\0') {
            if (out != nullptr) {
                out[units] = 0;
            }
            return static_cast<int>(units);
        }
        uint32_t cp;
        int k = mbtocp(cs, &cp, p, 4, &st);
        if (k <= 0) {
            return -1;
        }
        if (cp >= 0x10000) {
            if (out != nullptr) {
                // A surrogate pair is written whole or not at all; with one unit left the
                // conversion ends there, without a terminator.
                if (units + 2 > n) {
                    break;
                }
                // For U+1F600 the offset is 0xF600: its upper bits 0x3D give 0xD83D and its low
                // ten bits 0x200 give 0xDE00.
                out[units] = static_cast<nqs_wchar>(0xD800 | ((cp - 0x10000) >> 10));
                out[units + 1] = static_cast<nqs_wchar>(0xDC00 | ((cp - 0x10000) & 0x3FF));
            }
            units += 2;
        } else {
            if (out != nullptr) {
                out[units] = static_cast<nqs_wchar>(cp);
            }
            ++units;
        }
        p += k;
    }
    return static_cast<int>(units);
}

int nqs_wcstombs(nqs_cs_t cs, char* out, const nqs_wchar* s, size_t n) {
    cs = nqs::resolve(cs);
    nqs::set_state(&cs->enc_state, 0);
    uint8_t est = 0;  // the call's own shift state
    size_t total = 0;
    uint8_t tmp[8];
    const bool shifts = cs->kind == NQS_KIND_EBCDIC_DBCS;
    for (const nqs_wchar* p = s; *p;) {
        uint32_t cp = *p;
        size_t used = 1;
        // Reading p[1] is within bounds because p[0] is not the terminator. 0xD83D 0xDE00 joins
        // back to U+1F600, while an unpaired half fails the whole call.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            return -1;
        }
        // Encoding on a copy lets the loop stop at a character that does not fit while est still
        // describes the bytes already written.
        uint8_t st = est;
        int len = nqs::encode_char(cs, cp, tmp, sizeof tmp, &st, true);
        if (len < 0) {
            return -1;
        }
        if (out != nullptr) {
            // Room for the character and, in a shift state, the byte closing it.
            size_t need = static_cast<size_t>(len) + ((shifts && st == 1) ? 1 : 0);
            // A first double-byte character takes 0x0E and two bytes, plus one reserved for 0x0F:
            // it fits in n = 4, and with n = 3 nothing of it is written.
            if (total + need > n) {
                break;
            }
            std::memcpy(out + total, tmp, static_cast<size_t>(len));
        }
        est = st;
        total += static_cast<size_t>(len);
        p += used;
    }
    // The closing byte has room because each double-byte character was accepted with that byte
    // reserved.
    if (shifts && est == 1) {
        if (out != nullptr) {
            out[total] = 0x0F;
        }
        ++total;
    }
    if (out != nullptr && total < n) {
        out[total] = '\0';
    }
    return static_cast<int>(total);
}

char* nqs_strncpy(nqs_cs_t cs, char* dst, const char* src, size_t n) {
    nqs_cs_t h = nqs::resolve(cs);
    if (nqs::single_byte_kind(h)) {
        return std::strncpy(dst, src, n);
    }
    size_t len = std::strlen(src);
    // Text that fits with its terminator is copied as is; unlike std::strncpy, the rest of dst is
    // not filled with zeros.
    if (len < n) {
        return std::strcpy(dst, src);
    }
    // Going through wide text lets nqs_wcstombs drop a character that would cross n. Three
    // double-byte characters with n = 5 give 4 bytes and a terminator; with n = 4 they give 4
    // bytes and no terminator.
    std::vector<nqs_wchar> wide(len + 1);
    if (nqs_mbstowcs(h, wide.data(), src, len + 1) < 0 ||
        nqs_wcstombs(h, dst, wide.data(), n) < 0) {
        return std::strncpy(dst, src, n);
    }
    return dst;
}

char* nqs_strncat(nqs_cs_t cs, char* dst, const char* src, size_t n) {
    nqs_strncpy(cs, dst + std::strlen(dst), src, n);
    return dst;
}

size_t nqs_strnbytes(nqs_cs_t cs, const char* s, size_t n) {
    nqs_cs_t h = nqs::resolve(cs);
    size_t pos = 0;
    uint8_t st = 0;
    while (s[pos] != '\0') {
        size_t l = char_len(h, s + pos, st);
        // Stops before the character that would cross n: "a" followed by a three-byte character
        // gives 1 for n = 3 and 4 for n = 4.
        if (pos + l > n) {
            break;
        }
        pos += l;
    }
    return pos;
}

char* nqs_strchr(nqs_cs_t cs, const char* s, int c) {
    nqs_cs_t h = nqs::resolve(cs);
    uint8_t st = 0;
    for (const char* p = s;; p += char_len(h, p, st)) {
        // The match is tested before the end check, so searching for 0 finds the terminator. Only
        // the first byte of a character is looked at, which keeps trail bytes from matching.
        if (*p == static_cast<char>(c)) {
            return const_cast<char*>(p);
        }
        if (*p == '\0') {
            return nullptr;
        }
    }
}

char* nqs_strrchr(nqs_cs_t cs, const char* s, int c) {
    nqs_cs_t h = nqs::resolve(cs);
    uint8_t st = 0;
    const char* last = nullptr;
    for (const char* p = s;; p += char_len(h, p, st)) {
        if (*p == static_cast<char>(c)) {
            last = p;
        }
        if (*p == '\0') {
            return const_cast<char*>(last);
        }
    }
}

size_t nqs_strcspn(nqs_cs_t cs, const char* s, const char* set) {
    return span(cs, s, set, false);
}

size_t nqs_strspn(nqs_cs_t cs, const char* s, const char* set) {
    return span(cs, s, set, true);
}

char* nqs_strpbrk(nqs_cs_t cs, const char* s, const char* set) {
    const char* p = s + nqs_strcspn(cs, s, set);
    return *p ? const_cast<char*>(p) : nullptr;
}

// Writes terminators into s and keeps the position in *save, which belongs to the caller; pass s
// once, then null to go on in the same text.
char* nqs_strtok(nqs_cs_t cs, char* s, const char* delim, char** save) {
    if (s == nullptr) {
        s = *save;
    }
    if (s == nullptr) {
        return nullptr;
    }
    s += nqs_strspn(cs, s, delim);
    // Leaving *save on the terminator makes further calls with a null s return null again.
    if (*s == '\0') {
        *save = s;
        return nullptr;
    }
    char* end = s + nqs_strcspn(cs, s, delim);
    if (*end) {
        // The delimiter is cut at its first byte; the walk goes on after it.
        *end = '\0';
        *save = end + 1;
    } else {
        *save = end;
    }
    return s;
}

char* nqs_strstr(nqs_cs_t cs, const char* text, const char* pattern) {
    if (*pattern == '\0') {
        return const_cast<char*>(text);
    }
    nqs_cs_t h = nqs::resolve(cs);
    size_t pl = std::strlen(pattern);
    uint8_t st = 0;
    // A match is tried at character starts alone, so 0x5C 'A' is not found inside 0x95 0x5C 'A'.
    // The bytes must be equal; case is not folded.
    for (const char* p = text; *p; p += char_len(h, p, st)) {
        if (std::strncmp(p, pattern, pl) == 0) {
            return const_cast<char*>(p);
        }
    }
    return nullptr;
}

int nqs_stricmp(nqs_cs_t cs, nqs_loc_t, const char* a, const char* b) {
    return compare(cs, a, b, 0, false);
}

// n is a limit in bytes, not characters, and the locale argument is ignored.
int nqs_strnicmp(nqs_cs_t cs, nqs_loc_t, const char* a, const char* b, size_t n) {
    if (n == 0) {
        return 0;
    }
    return compare(cs, a, b, n, true);
}

char* nqs_strlower(nqs_cs_t cs, nqs_loc_t, char* s) {
    return change_case(cs, s, false);
}

char* nqs_strupper(nqs_cs_t cs, nqs_loc_t, char* s) {
    return change_case(cs, s, true);
}

}  // extern "C"
