/*
 * Turns a request target into a canonical raw path, a decoded path and a decoded query, each
 * handed out as newly allocated C text. The path is canonicalised first: it is split into units
 * that remember both their decoded character and their raw bytes, dot segments are removed by
 * decoded meaning, and the surviving raw bytes are joined again. That raw path is then decoded
 * once and checked as UTF-8 or as local code page text. The query skips canonicalisation and goes
 * straight to the decoder. Working buffers live in one per-thread workspace, so a result must be
 * copied out before the next call on the thread reuses its buffer.
 */
#include "reverseproxy/daemon/http/urls/finduri.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/chunk_framing.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "serviceability/nqs/nqs.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kIllegalUrl = 0x38CF045B;  // NTXWA1115E

// The characters that stand in for '.' and '/' in a traversal: the full-width full stop and
// solidus, as their %u digits and their UTF-8 bytes.
struct traversal_alias {
    // Four hex digits and the terminating NUL; matches_u_alias compares the four without regard to
    // case.
    char u_form[5];
    unsigned char utf8[3];
    char stands_for;
};
constexpr traversal_alias kAliases[2] = {
    {"ff0e", {0xEF, 0xBC, 0x8E}, '.'},
    {"ff0f", {0xEF, 0xBC, 0x8F}, '/'},
};

// The byte of two hex digits, or -1.
int hex_byte(const char* s) {
    // Both digits are read whatever the first one is, so the caller must know that two bytes are
    // there.
    int h = ChunkFraming::hexValue(s[0]);
    int l = ChunkFraming::hexValue(s[1]);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// The input bytes that spell a traversal alias at s (raw, escaped or mixed), or 0.
size_t match_alias(const char* s, size_t left, bool unalias, char* stands_for) {
    // Every alias starts with its first UTF-8 byte, raw or escaped.
    if (!unalias || (s[0] != '%' && static_cast<unsigned char>(s[0]) != kAliases[0].utf8[0])) {
        return 0;
    }
    // Each of the three bytes may be raw or escaped on its own. "%EF%BC%8F" gives '/' and 9, the
    // three raw bytes give 3, and a raw 0xEF followed by "%BC%8E" gives '.' and 7.
    for (const traversal_alias& a : kAliases) {
        size_t pos = 0;
        bool ok = true;
        for (unsigned char b : a.utf8) {
            if (pos < left && s[pos] == '%') {
                // An escape needs two bytes after its '%'. Bad hex digits give -1, which equals no
                // byte, so they end the match here and are left for the caller to judge.
                if (pos + 2 >= left || hex_byte(s + pos + 1) != b) {
                    ok = false;
                    break;
                }
                pos += 3;
            } else if (pos < left && static_cast<unsigned char>(s[pos]) == b) {
                pos += 1;
            } else {
                ok = false;
                break;
            }
        }
        if (ok) {
            *stands_for = a.stands_for;
            return pos;
        }
    }
    return 0;
}

// The length of an HTML numeric character reference at s (a non-zero byte), or 0.
size_t match_char_ref(const char* s, size_t left, unsigned char* byte) {
    // The shortest reference has four bytes, such as "&#9;". A result of 0 is no error: the
    // callers then take the '&' as an ordinary character.
    if (left < 4 || s[0] != '&' || s[1] != '#') {
        return 0;
    }
    if (s[2] == 'x' || s[2] == 'X') {
        // The hex form has exactly two digits: "&#x2F;" is '/' and takes 6 bytes, while "&#xF;" is
        // no reference here.
        if (left < 6 || s[5] != ';') {
            return 0;
        }
        int v = hex_byte(s + 3);
        if (v <= 0) {
            return 0;
        }
        *byte = static_cast<unsigned char>(v);
        return 6;
    }
    int v = 0;
    size_t i = 2;
    // At most three decimal digits are read, so v stays at or below 999. "&#47;" stops at i = 4 on
    // the ';' and returns 5; "&#0047;" stops at i = 5 on a digit and is no reference.
    while (i < left && i < 5 && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        ++i;
    }
    if (i == 2 || i >= left || s[i] != ';' || v == 0 || v > 255) {
        return 0;
    }
    *byte = static_cast<unsigned char>(v);
    return i + 1;
}

// Four readable bytes must be at digits. When nothing matches, *stands_for is left as it was, and
// decode_path_unit relies on that.
bool matches_u_alias(const char* digits, bool unalias, char* stands_for) {
    if (!unalias) {
        return false;
    }
    for (const traversal_alias& a : kAliases) {
        if (strncasecmp(digits, a.u_form, 4) == 0) {
            *stands_for = a.stands_for;
            return true;
        }
    }
    return false;
}

// A byte that no escape, reference or alias can start: it stands for itself.
bool plain_byte(char c) {
    // 0xEF is left out whatever the unalias setting is, since it can begin a raw alias; the slower
    // steps then decide whether it does.
    return c != '%' && c != '&' && c != '\0' && static_cast<unsigned char>(c) != 0xEF;
}

// One piece of a path: the character it stands for ('%' for an escape that stays undecoded)
// and where its raw text lies in the input.
struct path_unit {
    char decoded;
    uint16_t raw_length;
    uint32_t raw_offset;
};

// Decodes the unit at s; the input bytes it takes, or -1 for a rejected escape.
int decode_path_unit(const char* s, size_t left, const vxurl::url_settings& cfg, char* decoded) {
    if (plain_byte(s[0])) {
        *decoded = s[0];
        return 1;
    }
    // Aliases must be tried before ordinary escapes, or "%EF%BC%8F" would be taken as three
    // separate bytes and its '/' would not count as a separator.
    size_t n = match_alias(s, left, cfg.unalias != 0, decoded);
    if (n != 0) {
        return static_cast<int>(n);
    }
    unsigned char byte = 0;
    n = match_char_ref(s, left, &byte);
    if (n != 0) {
        *decoded = static_cast<char>(byte);
        return static_cast<int>(n);
    }
    if (s[0] != '%') {
        if (s[0] == '\0') {
            vxurl::url_trace_failure("Embedded NULL byte", s, 1);
            return -1;
        }
        *decoded = s[0];
        return 1;
    }
    // The pair is one unit that reads as '%', so the second '%' cannot begin an escape: "%%2e" is
    // '%', '2', 'e' and not a dot.
    if (left >= 2 && s[1] == '%') {
        *decoded = '%';
        return 2;
    }
    int value = 0;
    if (left >= 2 && (s[1] == 'u' || s[1] == 'U')) {
        if (left < 6) {
            vxurl::url_trace_failure("%uXXXX encoding too short", s, left);
            return -1;
        }
        // With a zero high byte the low byte is the character: "%u002F" reads as '/', so it takes
        // part in the dot segment handling like a plain slash.
        if (s[2] == '0' && s[3] == '0') {
            value = hex_byte(s + 4);
        } else {
            *decoded = '%';
            // The return value can be ignored: decoded already holds '%', and only a match
            // replaces it. Digits that match no alias are not checked here; uridecode_into does
            // that when it decodes the raw path.
            matches_u_alias(s + 2, cfg.unalias != 0, decoded);
            return 6;
        }
        n = 6;
    } else if (cfg.double_byte != 0) {
        if (left < 6 || s[3] != '%') {
            vxurl::url_trace_failure("%xx%xx encoding too short", s, left);
            return -1;
        }
        // The first escape is the high byte. "%00%2E" goes on to be read as '.', while "%30%42" is
        // one undecoded unit of 6 bytes.
        if (s[1] != '0' || s[2] != '0') {
            *decoded = '%';
            return 6;
        }
        value = hex_byte(s + 4);
        n = 6;
    } else {
        if (left < 3) {
            vxurl::url_trace_failure("%xx encoding too short", s, left);
            return -1;
        }
        value = hex_byte(s + 1);
        n = 3;
    }
    // hex_byte gives -1 for bad digits. Such a unit ends the whole canonicalisation, since
    // canonicalize_rest returns false on the first -1.
    if (value < 0) {
        vxurl::url_trace_failure("Hex decoding failure", s, n);
        return -1;
    }
    // The results are handed out as C text, where a zero byte would cut off whatever follows it.
    if (value == 0) {
        vxurl::url_trace_failure("Embedded NULL byte", s, n);
        return -1;
    }
    *decoded = static_cast<char>(value);
    return static_cast<int>(n);
}

// Printable ASCII bytes other than '%', '&' and '\\': each stands for itself in a path.
constexpr auto makePlainPathBytes() {
    struct Map {
        bool m[256];
    } map{};
    // A space, a control byte or a byte from 0x7F up is left out too. Missing from this table does
    // not mean refused: it sends the path through the unit by unit route, and for a backslash that
    // is where backslash_dot_segment looks at it.
    for (int c = 0x21; c < 0x7f; ++c) {
        map.m[c] = c != '%' && c != '&' && c != '\\';
    }
    return map;
}
constexpr auto kPlainPathByte = makePlainPathBytes();

// A path that canonicalisation leaves as it is (but for a leading '/') and decoding does not
// change: plain bytes only, no empty segment after the first byte and no segment that starts
// with a dot. That is: no byte outside the plain class, no '.' first, and no '/' followed by
// '.' or '/'. Sixteen bytes at a time where SSE2 is there, each byte with the one before it.
bool plain_path(const char* s, const char* end) {
    const size_t n = static_cast<size_t>(end - s);
    // An empty path counts as plain; canonicalize_rest then turns it into "/".
    if (n == 0) {
        return true;
    }
    // The vector code puts a zero before the first byte, so it would not see a leading dot; this
    // test has to come first.
    if (s[0] == '.') {
        return false;
    }
#if defined(__SSE2__)
    if (n >= 16) {
        // 0x21-0x7E moved to the bottom of the signed range (-128 to -35): a byte above -35
        // after the move is outside the plain class.
        const __m128i shift = _mm_set1_epi8(0x5F);
        // 0xDD is -35. 0x7E + 0x5F = 0xDD just passes; 0x7F becomes -34, 0x80 becomes -33 and 0x20
        // becomes 127, all above it and so refused. The addition has to wrap for this to work,
        // which _mm_add_epi8 does.
        const __m128i top = _mm_set1_epi8(static_cast<char>(0xDD));
        const __m128i percent = _mm_set1_epi8('%');
        const __m128i amp = _mm_set1_epi8('&');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i one = _mm_set1_epi8(1);
        const __m128i slash = _mm_set1_epi8('/');
        auto bad = [&](__m128i v, __m128i before) {
            __m128i out = _mm_cmpgt_epi8(_mm_add_epi8(v, shift), top);
            out = _mm_or_si128(out, _mm_or_si128(_mm_cmpeq_epi8(v, percent),
                                                 _mm_or_si128(_mm_cmpeq_epi8(v, amp),
                                                              _mm_cmpeq_epi8(v, backslash))));
            // '.' (0x2E) and '/' (0x2F) are the bytes that are '/' with the low bit set.
            __m128i pair = _mm_and_si128(_mm_cmpeq_epi8(before, slash),
                                         _mm_cmpeq_epi8(_mm_or_si128(v, one), slash));
            return _mm_movemask_epi8(_mm_or_si128(out, pair)) != 0;
        };
        // The first byte has no byte before it (a zero there: its '/' may begin the path).
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // The shift moves each byte up one place, so lane k holds byte k - 1 and lane 0 holds
        // zero.
        if (bad(v, _mm_slli_si128(v, 1))) {
            return false;
        }
        size_t i = 16;
        for (; i + 16 <= n; i += 16) {
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // Loading from one byte earlier gives every lane its predecessor, also across the
            // block border, so a "/." split between two blocks is still found.
            if (bad(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 1)))) {
                return false;
            }
        }
        // The tail as the last sixteen bytes, overlapping what was looked at.
        if (i < n) {
            // Reached only with n above 16, so q - 1 is still inside the text. For n = 20 the
            // block starts at s + 4 and its predecessors at s + 3.
            const char* q = end - 16;
            v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            if (bad(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1)))) {
                return false;
            }
        }
        return true;
    }
#endif
    // Starting as if after a '/' makes a leading dot fail; the p != s test below lets a leading
    // '/' pass all the same.
    char before = '/';
    for (const char* p = s; p < end; ++p) {
        char c = *p;
        if (!kPlainPathByte.m[static_cast<unsigned char>(c)] || (before == '/' && c == '.') ||
            (c == '/' && before == '/' && p != s)) {
            return false;
        }
        before = c;
    }
    return true;
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A "." or ".." segment that a backslash delimits on either side: a back end that reads '\'
// as '/' would take it as a step, so the path is refused.
bool backslash_dot_segment(const std::vector<path_unit>& units) {
    size_t start = 0;
    char before = '/';
    // The loop runs one step past the end, with '\0' as the delimiter, so that a last segment is
    // examined too. For "/a\..\b" the segment ".." begins at 3 and ends at the backslash at 5, and
    // the path is refused. An escaped backslash counts as well, because decoded characters are
    // compared.
    for (size_t i = 0; i <= units.size(); ++i) {
        char c = i < units.size() ? units[i].decoded : '\0';
        if (i < units.size() && !is_separator(c)) {
            continue;
        }
        size_t length = i - start;
        bool dots = (length == 1 && units[start].decoded == '.') ||
                    (length == 2 && units[start].decoded == '.' && units[start + 1].decoded == '.');
        if (dots && (before == '\\' || c == '\\')) {
            return true;
        }
        before = c;
        start = i + 1;
    }
    return false;
}

// The per-thread working storage of canonicalisation and decoding; it only grows.
struct url_workspace {
    // units and segment_starts serve canonicalize_rest. scratch takes the converted text in
    // uridecode_into and the joined text in finduri_wholeuri, so it must not be passed to
    // uridecode_into as its output. raw and path have to be separate, because one is decoded into
    // the other; query serves the query and uridecode_full.
    std::vector<path_unit> units;
    std::vector<size_t> segment_starts;
    std::string scratch;
    std::string raw;
    std::string path;
    std::string query;
};

// The reference is to storage shared by everything on this thread, so a called function may
// overwrite a member that the caller is still holding.
url_workspace& workspace() {
    thread_local url_workspace ws KS_STARTUP_TLS;
    return ws;
}

// UTF-8 validation as RFC 3629 has it: no overlong form, no surrogate (U+D800-U+DFFF), nothing
// above U+10FFFF (so no 5- or 6-byte form), no NUL. With ignore_trailing a sequence that is
// only cut short at the end (by the end of the text, or by a last byte that is no trail byte)
// is cut off (*length shortened); a malformed one is refused all the same.
bool validate_utf8(const unsigned char* s, size_t* length, bool ignore_trailing) {
    size_t n = *length;
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            if (b == 0) {
                return false;
            }
            ++i;
            continue;
        }
        // The trail bytes, and the range of the first of them (the others: 0x80-0xBF).
        int trail = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b < 0xC0) {
            vxurl::url_trace_failure("UTF-8 validation failure, out of sequence trail byte",
                                     reinterpret_cast<const char*>(s + i), 1);
            return false;
        } else if (b < 0xC2) {
            vxurl::url_trace_failure(
                "UTF-8 validation failure, not shortest form (could be LCP)",
                reinterpret_cast<const char*>(s + i), n - i < 2 ? n - i : 2);
            return false;
        } else if (b < 0xE0) {
            trail = 1;
        } else if (b < 0xF0) {
            trail = 2;
            // Narrowing only the first trail byte is enough: E0 80 80 would be U+0000 in three
            // bytes, and ED A0 80 would be U+D800, and both fail on their second byte.
            low = b == 0xE0 ? 0xA0 : 0x80;   // E0 80-9F: overlong
            high = b == 0xED ? 0x9F : 0xBF;  // ED A0-BF: surrogates
        } else if (b < 0xF5) {
            trail = 3;
            low = b == 0xF0 ? 0x90 : 0x80;   // F0 80-8F: overlong
            high = b == 0xF4 ? 0x8F : 0xBF;  // F4 90-BF: above U+10FFFF
        } else {
            vxurl::url_trace_failure("UTF-8 validation failure, invalid lead byte",
                                     reinterpret_cast<const char*>(s + i), 1);
            return false;
        }
        int seen = 0;
        while (seen < trail && i + 1 + seen < n) {
            unsigned char t = s[i + 1 + seen];
            if (t < (seen == 0 ? low : 0x80) || t > (seen == 0 ? high : 0xBF)) {
                break;
            }
            ++seen;
        }
        if (seen < trail) {
            // stop is the first byte that did not fit. If it has the form of a trail byte, the
            // sequence is malformed and not merely short: ED A0 80 stops at A0 and is refused even
            // with ignore_trailing.
            size_t stop = i + 1 + seen;
            bool cut_short = stop >= n || (s[stop] & 0xC0) != 0x80;
            if (!cut_short) {
                vxurl::url_trace_failure(
                    "UTF-8 validation failure, overlong, surrogate or beyond U+10FFFF",
                    reinterpret_cast<const char*>(s + i), stop + 1 - i);
                return false;
            }
            // The sequence ends early: at the end of the text, or at a byte that is the last.
            if (ignore_trailing && stop + 1 >= n) {
                *length = i;
                return true;
            }
            vxurl::url_trace_failure("UTF-8 validation failure, too few trail bytes",
                                     reinterpret_cast<const char*>(s + i), n - i);
            return false;
        }
        i += 1 + static_cast<size_t>(trail);
    }
    return true;
}

// Appends a 16-bit character as UTF-8; false when it cannot be converted.
bool append_utf8_char(std::string& out, uint32_t value) {
    // Each value is converted alone, so two halves of a surrogate pair are not joined. The callers
    // switch to UTF-8 mode, which has validate_utf8 check the appended bytes with the rest of the
    // text.
    char buf[8];
    int n = nqs_wctomb(reinterpret_cast<nqs_cs_t>(vrw_utf8_get_utf8_cs()), buf,
                       static_cast<nqs_wchar>(value));
    if (n <= 0) {
        return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
}

// A request's URL that does not decode is the client's doing: traced, not logged.
void log_illegal_url() {
    VRW_LOG(VRW_SVC_WWA, vxurl::kHttpTraceSub, VRW_SVC_NOTICE_VERBOSE, kIllegalUrl, "");
}

// A new C text holding the bytes.
char* dup_text(const std::string& text) {
    // The caller owns the copy, which does not depend on the workspace string it came from.
    auto* out = static_cast<char*>(xmalloc(text.size() + 1));
    memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

}  // namespace

namespace vxurl {

// Takes a copy of the values, so a caller that keeps it works with one set of settings throughout
// its run.
url_settings current_settings() {
    url_settings s{};
    s.unalias = vx_cfg.server_unalias_directory_traversal_characters;
    s.decode_query = vx_cfg.server_decode_query;
    s.double_byte = vx_cfg.server_double_byte_encoding;
    s.round_trip = vx_cfg.server_round_trip_test_lcp;
    s.validate_query_as_ga = vx_cfg.server_validate_query_as_ga;
    s.path_utf8_mode = vx_derived.utf8_url_support;
    s.query_utf8_mode = vx_derived.utf8_qstring_support;
    return s;
}

namespace {

// canonicalize_path past the path that is its own canonical form: out of line, so that the
// common case takes no frame for the rest.
[[gnu::noinline]] bool canonicalize_rest(const char* text, size_t length, std::string& raw,
                                         bool* plain) {
    const char* s = text;
    const char* end = text + length;
    // An absolute target: the scheme, then any authority, are dropped.
    size_t scheme = 0;
    if (length >= 5 && (s[0] == 'h' || s[0] == 'H')) {
        if (strncasecmp(s, "http:", 5) == 0) {
            scheme = 5;
        } else if (length >= 6 && strncasecmp(s, "https:", 6) == 0) {
            scheme = 6;
        }
    }
    if (scheme != 0) {
        s += scheme;
        if (end - s >= 2 && s[0] == '/' && s[1] == '/') {
            s += 2;
            while (s < end && *s != '/') {
                ++s;
            }
        }
    }
    // raw is cleared before the input is copied into it, here and further down, so text must not
    // point into raw.
    if (plain_path(s, end)) {
        // Already canonical: only the leading '/' may be missing.
        raw.clear();
        if (s == end || *s != '/') {
            raw.push_back('/');
        }
        raw.append(s, static_cast<size_t>(end - s));
        if (plain != nullptr) {
            *plain = true;
        }
        url_trace_text("canonicalize_path output", raw.data(), raw.size());
        return true;
    }
    const url_settings cfg = current_settings();
    url_workspace& ws = workspace();
    std::vector<path_unit>& units = ws.units;
    units.clear();
    // A leading unit "/" when the path does not begin with one.
    units.push_back({'/', 0, 0});
    const char* base = s;
    while (s < end) {
        char decoded = 0;
        int n = decode_path_unit(s, static_cast<size_t>(end - s), cfg, &decoded);
        if (n < 0) {
            return false;
        }
        // A real leading slash replaces the supplied one, keeping its own spelling, so "%2Fa"
        // still begins with "%2F". The size is 1 again after that, so further leading slashes
        // replace one another and "//a" comes down to "/a".
        if (units.size() == 1 && decoded == '/') {
            units.clear();
        }
        units.push_back({decoded, static_cast<uint16_t>(n), static_cast<uint32_t>(s - base)});
        s += n;
    }
    // This has to happen before the compaction below, which overwrites units and treats only '/'
    // as a separator.
    if (backslash_dot_segment(units)) {
        url_trace_failure("Backslash dot segment", base, static_cast<size_t>(end - base));
        return false;
    }
    // Walk the units a segment at a time, compacting the kept ones to the front; starts
    // holds where each kept segment begins.
    raw.clear();
    std::vector<size_t>& starts = ws.segment_starts;
    starts.clear();
    // keep_count is the write position and never passes the read position i, so compacting in
    // place cannot overwrite an unread unit.
    size_t keep_count = 1;  // units[0] is the leading '/'
    // '\0' can only mean the end, because decoding refuses a zero byte.
    auto unit_at = [&](size_t i) -> char { return i < units.size() ? units[i].decoded : '\0'; };
    size_t i = 1;
    while (i < units.size()) {
        char c = units[i].decoded;
        if (c == '/') {
            ++i;
            continue;
        }
        if (c == '.' && unit_at(i + 1) == '/') {
            i += 2;
            continue;
        }
        // For "/a/b/../c", starts is {1, 3} and keep_count 5 at the "..". It goes back to 3,
        // dropping "b/", and "c" is written there, giving "/a/c". A name such as "..." fails the
        // test on its third character and is an ordinary segment.
        if (c == '.' && unit_at(i + 1) == '.' && (i + 2 >= units.size() || unit_at(i + 2) == '/')) {
            // With no kept segment left to drop, as in "/../a", the path is refused instead of
            // being held at the root.
            if (starts.empty()) {
                url_trace_failure("Path climbs above the root", base,
                                  static_cast<size_t>(end - base));
                return false;
            }
            keep_count = starts.back();
            starts.pop_back();
            // The '/' after the dots is left for the next round, which skips it as an empty
            // segment.
            i += 2;
            continue;
        }
        starts.push_back(keep_count);
        // A segment is kept together with its closing '/', so dropping it later removes both, and
        // any repeated '/' after it is skipped at the top of the outer loop.
        while (i < units.size()) {
            units[keep_count++] = units[i];
            if (units[i].decoded == '/') {
                ++i;
                break;
            }
            ++i;
        }
    }
    for (size_t k = 0; k < keep_count; ++k) {
        // The input spelling is copied, not the decoded character: "%41" stays "%41" here, and
        // decode_path turns it into 'A' afterwards. Writing decoded text here would have it
        // decoded twice.
        const path_unit& u = units[k];
        if (u.raw_length == 0) {
            raw.push_back('/');
        } else {
            raw.append(base + u.raw_offset, u.raw_length);
        }
    }
    url_trace_text("canonicalize_path output", raw.data(), raw.size());
    return true;
}

}  // namespace

// With asIs set to true, raw is not written and the caller must use text itself. Without asIs, a
// successful call always fills raw, which is what finduri_path depends on. plain set to true says
// that decoding would leave the result unchanged.
bool canonicalize_path(const char* text, size_t length, std::string& raw, bool* plain,
                       bool* asIs) {
    url_trace_text("canonicalize_path input", text, length);
    if (plain != nullptr) {
        *plain = false;
    }
    if (asIs != nullptr) {
        *asIs = length != 0 && text[0] == '/' && plain_path(text, text + length);
        if (*asIs) {
            if (plain != nullptr) {
                *plain = true;
            }
            url_trace_text("canonicalize_path output", text, length);
            return true;
        }
    }
    return canonicalize_rest(text, length, raw, plain);
}

// Returns 1 for pure ASCII, 2 for text valid in the local code page and 3 otherwise. converted is
// written only for 2, so on 1 the caller goes on using its own text.
int is_local_code_page(const char* text, size_t length, std::string* converted,
                       int ignore_trailing) {
    url_trace_entry("is_local_code_page");
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        url_trace_exit("is_local_code_page", 1);
        return 1;
    }
    const url_settings cfg = current_settings();
    auto cs = reinterpret_cast<nqs_cs_t>(vrw_utf8_get_local_cs());
    int result = 3;
    size_t usable = length;
    // The round trip compares the whole text with what comes back, which leaves no room for a
    // cut-off end; with ignore_trailing the text is therefore walked a character at a time.
    if (cfg.round_trip == 0 || ignore_trailing != 0) {
        result = 2;
        size_t i = 0;
        while (i < length) {
            nqs_wchar wc = 0;
            size_t n = length - i < 4 ? length - i : 4;
            int used = nqs_mbtowc(cs, &wc, text + i, n);
            // A '?' that was not in the input is taken as the converter's substitute for something
            // it could not map, and counts as a failure.
            if (used <= 0 || (wc == '?' && text[i] != '?')) {
                // Only a failed conversion within the last four bytes is taken as a cut-off
                // character. The result stays 2, and just the text before it is converted.
                if (ignore_trailing != 0 && length - i <= 4 && used <= 0) {
                    usable = i;
                } else {
                    url_trace_failure("Local code page validation failure", text + i,
                                      length - i);
                    result = 3;
                }
                break;
            }
            i += static_cast<size_t>(used);
        }
        if (result == 2 && converted != nullptr) {
            char* utf8 = vrw_local_to_utf8(text, static_cast<uint32_t>(usable));
            converted->assign(utf8 != nullptr ? utf8 : "");
            free(utf8);
        }
    } else {
        char* utf8 = vrw_local_to_utf8(text, static_cast<uint32_t>(length));
        char* back = utf8 != nullptr ? vrw_utf8_to_local(utf8, static_cast<uint32_t>(strlen(utf8)))
                                     : nullptr;
        // Comparing the length first keeps memcmp inside back, and also catches text that was
        // shortened on the way.
        if (back != nullptr && strlen(back) == length && memcmp(back, text, length) == 0) {
            result = 2;
            if (converted != nullptr) {
                converted->assign(utf8);
            }
        } else {
            url_trace_failure("Local code page round trip failure", text, length);
        }
        free(back);
        free(utf8);
    }
    url_trace_exit("is_local_code_page", static_cast<uint32_t>(result));
    return result;
}

// Mode 1 demands UTF-8, mode 2 tries UTF-8 and then the local code page, and other values go
// straight to the local code page. out is cleared first, so it must not hold text; after a false
// return its content is partial and not to be used.
bool uridecode_into(const char* text, size_t length, int utf8_mode, int double_byte,
                    int ignore_trailing, std::string& out) {
    url_trace_text("uridecode input", text, length);
    // The settings are read at the first byte that is not plain.
    int unalias = -1;
    auto unaliasOn = [&unalias] {
        if (unalias < 0) {
            unalias = current_settings().unalias != 0 ? 1 : 0;
        }
        return unalias != 0;
    };
    out.clear();
    bool pair_seen = false;
    // With double_byte on, the first escape settles the style. In "%41b%42" the byte at s[3] is
    // 'b', so "%41" is a single escape and pairs is switched off; "%41%42" on its own is the one
    // character 0x4142.
    bool pairs = double_byte != 0;
    int mode = utf8_mode;
    size_t i = 0;
    while (i < length) {
        const char* s = text + i;
        if (plain_byte(s[0])) {
            size_t run = 1;
            while (i + run < length && plain_byte(s[run])) {
                ++run;
            }
            out.append(s, run);
            i += run;
            continue;
        }
        size_t left = length - i;
        char stands_for = 0;
        size_t n = match_alias(s, left, unaliasOn(), &stands_for);
        if (n != 0) {
            out.push_back(stands_for);
            i += n;
            continue;
        }
        unsigned char byte = 0;
        n = match_char_ref(s, left, &byte);
        if (n != 0) {
            out.push_back(static_cast<char>(byte));
            i += n;
            continue;
        }
        // What gets here without a '%' is an '&' that starts no reference, a 0xEF that starts no
        // alias, or a zero byte. The first two are copied as they are.
        if (s[0] != '%') {
            if (s[0] == '\0') {
                url_trace_failure("Embedded NULL byte", s, 1);
                return false;
            }
            out.push_back(s[0]);
            ++i;
            continue;
        }
        if (left >= 2 && s[1] == '%') {
            // Both characters stay in the output, and skipping them together stops the second from
            // starting an escape.
            out.append("%%", 2);
            i += 2;
            continue;
        }
        const char* too_short = nullptr;
        if (left >= 2 && (s[1] == 'u' || s[1] == 'U')) {
            // From here on the output may hold bytes written as UTF-8, so reading the whole as
            // local code page text would no longer fit, whatever mode was asked for.
            mode = 1;
            // With the setting off, "%uff0f" goes on below and becomes the UTF-8 form of U+FF0F
            // instead of '/'.
            if (left >= 6 && matches_u_alias(s + 2, unaliasOn(), &stands_for)) {
                out.push_back(stands_for);
                i += 6;
                continue;
            }
            if (left < 6) {
                too_short = "%uXXXX encoding too short";
            } else {
                int hi = hex_byte(s + 2);
                int lo = hex_byte(s + 4);
                // The value is meaningful only once both halves have passed the test below.
                // "%u00e9" gives hi = 0 and lo = 0xE9, so U+00E9 is appended as two UTF-8 bytes.
                uint32_t value = static_cast<uint32_t>(hi) << 8 | static_cast<uint32_t>(lo);
                if (hi < 0 || lo < 0) {
                    url_trace_failure("%uXXXX decoding failed, invalid hex digit", s, 6);
                    return false;
                }
                if (value == 0) {
                    url_trace_failure("%uXXXX decoding failed, embedded NULL", s, 6);
                    return false;
                }
                if (!append_utf8_char(out, value)) {
                    url_trace_failure("%uXXXX decoding failed, not convertible", s, 6);
                    return false;
                }
                i += 6;
                continue;
            }
        } else if (pairs && left >= 6 && s[3] == '%') {
            int hi = hex_byte(s + 1);
            int lo = hex_byte(s + 4);
            if (hi < 0 || lo < 0) {
                url_trace_failure("%xx%xx decoding failed, invalid hex digit", s, 6);
                return false;
            }
            uint32_t value = static_cast<uint32_t>(hi) << 8 | static_cast<uint32_t>(lo);
            if (value == 0) {
                url_trace_failure("%xx%xx decoding failed, embedded NULL", s, 6);
                return false;
            }
            if (!append_utf8_char(out, value)) {
                url_trace_failure("%xx%xx decoding failed, not convertible", s, 6);
                return false;
            }
            pair_seen = true;
            mode = 1;
            i += 6;
            continue;
        } else if (pair_seen) {
            // After a pair, a lone "%xx" is half a character. Fewer than six bytes left may be a
            // pair cut off at the end, which ignore_trailing drops; otherwise the text is refused.
            if (ignore_trailing != 0 && left < 6) {
                break;
            }
            url_trace_failure("%xx decoding failed, single byte after a pair", s, left);
            return false;
        } else if (left < 3) {
            too_short = "%xx encoding too short";
        } else {
            int value = hex_byte(s + 1);
            if (value < 0) {
                url_trace_failure("%xx decoding failed, invalid hex digit", s, 3);
                return false;
            }
            if (value == 0) {
                url_trace_failure("%xx decoding failed, embedded NULL", s, 3);
                return false;
            }
            out.push_back(static_cast<char>(value));
            pairs = false;
            i += 3;
            continue;
        }
        // A too-short escape.
        if (ignore_trailing != 0) {
            // What was decoded before the cut-off escape is kept and still goes through the
            // character set check below.
            break;
        }
        url_trace_failure(too_short, s, left);
        return false;
    }
    size_t n = out.size();
    // The check runs on decoded bytes, so a sequence spelled with escapes is judged like a raw
    // one. n comes back smaller when a cut-off sequence was dropped, and out is shortened to
    // match.
    if (mode == 1 || mode == 2) {
        if (validate_utf8(reinterpret_cast<const unsigned char*>(out.data()), &n,
                          ignore_trailing != 0)) {
            out.resize(n);
            url_trace_text("uridecode output", out.data(), out.size());
            return true;
        }
        if (mode == 1) {
            return false;
        }
    }
    std::string& converted = workspace().scratch;
    // On 1 the text is ASCII and already right as UTF-8. On 2 the swap puts the converted text in
    // out and leaves the old buffer in scratch for reuse.
    switch (is_local_code_page(out.data(), out.size(), &converted, ignore_trailing)) {
        case 1:
            break;
        case 2:
            out.swap(converted);
            break;
        default:
            return false;
    }
    url_trace_text("uridecode output", out.data(), out.size());
    return true;
}

bool has_control_character(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            return true;
        }
        // U+0080-U+009F are C2 80 - C2 9F.
        if (b == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

bool decode_path(const char* raw, size_t length, const url_settings& cfg, std::string& out) {
    if (!uridecode_into(raw, length, cfg.path_utf8_mode, cfg.double_byte, 0, out)) {
        return false;
    }
    // Checked after decoding, so "%0A" is refused just as a raw line feed is.
    if (has_control_character(out.data(), out.size())) {
        url_trace_failure("Control character in the decoded path", out.data(), out.size());
        return false;
    }
    return true;
}

}  // namespace vxurl

extern "C" char* uridecode_full(const char* text, int utf8_mode, int double_byte,
                                int ignore_trailing, uint32_t* length) {
    // Null comes back for null input and for text that does not decode alike. Otherwise the caller
    // owns the copy, and length may be null when the size is not wanted.
    if (text == nullptr) {
        return nullptr;
    }
    std::string& out = workspace().query;
    if (!vxurl::uridecode_into(text, strlen(text), utf8_mode, double_byte, ignore_trailing,
                               out)) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = static_cast<uint32_t>(out.size());
    }
    return dup_text(out);
}

extern "C" char* uridecode(const char* text, int utf8_mode) {
    // Pairs follow the configured setting here, whereas uridecode_utf8 keeps them off regardless
    // of it.
    return uridecode_full(text, utf8_mode, vx_cfg.server_double_byte_encoding, 0, nullptr);
}

extern "C" char* uridecode_utf8(const char* text) {
    return uridecode_full(text, 1, 0, 0, nullptr);
}

extern "C" void finduri_path(const char* text, char** path, char** raw_path, uint32_t* status) {
    vxurl::url_trace_entry("finduri_path");
    // text must not be null, as its length is taken without a test. For "/a/%2e%2e/b%41" in
    // single-byte mode, raw_path becomes "/b%41" and path "/bA".
    url_workspace& ws = workspace();
    *path = nullptr;
    *raw_path = nullptr;
    *status = 0;
    const vxurl::url_settings cfg = vxurl::current_settings();
    if (!vxurl::canonicalize_path(text, strlen(text), ws.raw)) {
        *status = kVxBadRequest;
    } else {
        *raw_path = dup_text(ws.raw);
        // raw_path is already allocated at this point, so a bad request status can come with a
        // raw_path that the caller still has to release, while path stays null.
        if (!vxurl::decode_path(ws.raw.data(), ws.raw.size(), cfg, ws.path)) {
            *status = kVxBadRequest;
        } else {
            *path = dup_text(ws.path);
        }
    }
    if (*status != 0) {
        log_illegal_url();
    }
    vxurl::url_trace_exit("finduri_path", *status);
}

extern "C" void finduri_query(const char* text, char** query, uint32_t* status) {
    vxurl::url_trace_entry("finduri_query");
    *query = nullptr;
    *status = 0;
    const vxurl::url_settings cfg = vxurl::current_settings();
    // With no query or with decoding switched off, query stays null and the status is 0, so a null
    // query alone does not signal an error.
    if (text != nullptr && cfg.decode_query != 0) {
        std::string& out = workspace().query;
        if (vxurl::uridecode_into(text, strlen(text), cfg.query_utf8_mode, cfg.double_byte, 0,
                                  out)) {
            *query = dup_text(out);
        } else if (cfg.validate_query_as_ga == 0) {
            // With validate_query_as_ga set, a query that does not decode leaves the status at 0
            // and query null; finduri still delivers its raw_query copy.
            log_illegal_url();
            *status = kVxBadRequest;
        }
    }
    vxurl::url_trace_exit("finduri_query", *status);
}

extern "C" void finduri_wholeuri(const char* path, const char* query, char** whole,
                                 uint32_t* status) {
    vxurl::url_trace_entry("finduri_wholeuri");
    std::string& out = workspace().scratch;
    out.assign(path != nullptr ? path : "");
    // Both parts arrive already decoded, so a '?' from the path can stand before the joining one;
    // the result cannot be split again reliably. A null path counts as empty.
    if (query != nullptr && vx_cfg.server_decode_query != 0) {
        out.push_back('?');
        out.append(query);
    }
    *whole = dup_text(out);
    *status = 0;
    vxurl::url_trace_exit("finduri_wholeuri", 0);
}

extern "C" void finduri(char* uri, char** whole, char** query, char** raw_query, char** path,
                        char** raw_path, uint32_t* status) {
    vxurl::url_trace_entry("finduri");
    // uri has to be writable: the first '?' is overwritten with a NUL and not put back, so
    // afterwards it holds just the path. The split comes before decoding, so in "/a%3Fb?c" the
    // escaped '?' stays in the path and the query is "c".
    char* mark = strchr(uri, '?');
    if (mark != nullptr) {
        *mark = '\0';
    }
    finduri_path(uri, path, raw_path, status);
    // Each step depends on the status of the one before. If the path fails, raw_query, query and
    // whole are not written, and if the query fails, whole is not, so the caller should set them
    // beforehand.
    if (*status == 0) {
        *raw_query = mark != nullptr ? xstrdup(mark + 1) : nullptr;
        finduri_query(mark != nullptr ? mark + 1 : nullptr, query, status);
        if (*status == 0) {
            finduri_wholeuri(*path, *query, whole, status);
        }
    }
    vxurl::url_trace_exit("finduri", *status);
}

extern "C" vrw_cs_handle finduri_init() {
    // The same character set handle that is_local_code_page reads text with.
    return vrw_utf8_get_local_cs();
}

extern "C" char* utf8_to_local(const char* text, uint32_t length) {
    return vrw_utf8_to_local(text, length);
}

extern "C" char* utf8_to_local_check_valid(const char* text, uint32_t length) {
    return vrw_utf8_to_local_check_valid(text, length);
}

extern "C" char* local_to_utf8(const char* text, uint32_t length) {
    // is_local_code_page makes the same call, and it tests the result for null and releases it
    // with free().
    return vrw_local_to_utf8(text, length);
}
