#include "webplugin/core/buffers/converter.h"

#include <cstring>
#include <cuchar>

#include "serviceability/base/svc_handles.h"

const GTWLCMBToWideConverter gtw_lc_mb_to_unichar_t_conv;
const GTWLCWideToMBConverter gtw_lc_unichar_t_to_mb_conv;
const GTWUTF8MBToWideConverter gtw_utf8_mb_to_unichar_t_conv;
const GTWUTF8WideToMBConverter gtw_utf8_unichar_t_to_mb_conv;
const GTWLCMBToSysWideConverter gtw_lc_mb_to_wchar_t_conv;
const GTWLCSysWideToMBConverter gtw_lc_wchar_t_to_mb_conv;
const GTWCPMBToSysWideConverter gtw_utf8_mb_to_wchar_t_conv(65001);
const GTWCPSysWideToMBConverter gtw_utf8_wchar_t_to_mb_conv(65001);
const GTWUSAsciiToLowerConverter gtw_us_ascii_to_lower_conv;
const GTWUTF8ToLowerConverter gtw_utf8_to_lower_conv;

namespace {

constexpr int kNoMemory = static_cast<int>(GTW_STATUS_NO_MEMORY);
constexpr int kWideToMB = static_cast<int>(GTW_STATUS_WIDE_TO_MB_FAILED);
constexpr int kMBToWide = static_cast<int>(GTW_STATUS_MB_TO_WIDE_FAILED);

// Makes room for extra units beyond the target's text; false when memory ran out.
template <class T>
bool reserve(GTWStringT<T>& target, int64_t extra) {
    int64_t need = static_cast<int64_t>(target.getLen()) + extra;
    if (need > INT32_MAX - 1) {
        return false;
    }
    return need <= target.room() || target.grow(static_cast<int32_t>(need));
}

// UTF-8 to UTF-16, strict: overlong forms, surrogates, values above U+10FFFF and truncated
// sequences fail. Returns the units written (counted only when out is null), or -1.
int32_t utf8ToUtf16(const unsigned char* s, int32_t n, char16_t* out) {
    int32_t p = 0;
    int32_t q = 0;
    while (p < n) {
        uint32_t b = s[p];
        uint32_t cp;
        int len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            cp = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            cp = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            cp = b & 0x07;
            len = 4;
        } else {
            return -1;
        }
        if (p + len > n) {
            return -1;
        }
        for (int i = 1; i < len; ++i) {
            uint32_t c = s[p + i];
            if ((c & 0xC0) != 0x80) {
                return -1;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return -1;
        }
        if (out == nullptr) {
            q += cp >= 0x10000 ? 2 : 1;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            out[q++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[q++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[q++] = static_cast<char16_t>(cp);
        }
        p += len;
    }
    return q;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Returns the bytes written.
int32_t utf16ToUtf8(const char16_t* s, int32_t n, unsigned char* out) {
    int32_t q = 0;
    for (int32_t p = 0; p < n; ++p) {
        uint32_t cp = s[p];
        if (cp >= 0xD800 && cp <= 0xDBFF && p + 1 < n && s[p + 1] >= 0xDC00 && s[p + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(s[p + 1]) - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out[q++] = static_cast<unsigned char>(cp);
        } else if (cp < 0x800) {
            out[q++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[q++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out[q++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[q++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[q++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        } else {
            out[q++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            out[q++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            out[q++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[q++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
    }
    return q;
}

}  // namespace

// ---- UCS-2 ----

int GTWTISWideToMBConverter::doAppend(GTWStringT<char>& target, const gtw_unichar_t* source,
                                      int32_t length) const {
    if (length == -1) {
        length = gtw_text_length(source);
    }
    if (length <= 0) {
        return 0;
    }
    if (!reserve(target, 4 * static_cast<int64_t>(length))) {
        return kNoMemory;
    }
    nqs_cs_t cs = getCodeSet();
    if (cs == nullptr) {
        return kWideToMB;
    }
    int32_t old = target.getLen();
    const nqs_wchar* in = reinterpret_cast<const nqs_wchar*>(source);
    size_t inLeft = static_cast<size_t>(length);
    char* out = target.getData() + old;
    size_t outLeft = 4 * static_cast<size_t>(length);
    while (inLeft > 0) {
        size_t before = inLeft;
        if (nqs_from_ucs2_r(cs, &in, &inLeft, &out, &outLeft) != 0 || inLeft == before) {
            target.setLength(old);
            return kWideToMB;
        }
    }
    target.setLength(old + static_cast<int32_t>(4 * static_cast<size_t>(length) - outLeft));
    return 0;
}

int GTWTISMBToWideConverter::doAppend(GTWStringT<gtw_unichar_t>& target, const char* source,
                                      int32_t length) const {
    if (length == -1) {
        length = gtw_text_length(source);
    }
    if (length <= 0) {
        return 0;
    }
    if (!reserve(target, length)) {
        return kNoMemory;
    }
    nqs_cs_t cs = getCodeSet();
    if (cs == nullptr) {
        return kMBToWide;
    }
    int32_t old = target.getLen();
    const char* in = source;
    size_t inLeft = static_cast<size_t>(length);
    nqs_wchar* out = reinterpret_cast<nqs_wchar*>(target.getData() + old);
    size_t outLeft = static_cast<size_t>(length);
    while (inLeft > 0) {
        size_t before = inLeft;
        if (nqs_to_ucs2_r(cs, &in, &inLeft, &out, &outLeft) != 0 || inLeft == before) {
            target.setLength(old);
            return kMBToWide;
        }
    }
    target.setLength(old + static_cast<int32_t>(static_cast<size_t>(length) - outLeft));
    return 0;
}

nqs_cs_t GTWLCWideToMBConverter::getCodeSet() const {
    return gtwsvc_get_local_code_page();
}
nqs_cs_t GTWUTF8WideToMBConverter::getCodeSet() const {
    return gtwsvc_get_utf8_code_page();
}
nqs_cs_t GTWLCMBToWideConverter::getCodeSet() const {
    return gtwsvc_get_local_code_page();
}
nqs_cs_t GTWUTF8MBToWideConverter::getCodeSet() const {
    return gtwsvc_get_utf8_code_page();
}

// ---- C library wide steps ----

int GTWLCSysWideToMBConverter::convertChar(const gtw_syswchar_t* source, int32_t available,
                                           int32_t& consumed, char* target,
                                           int32_t& produced) const {
    std::mbstate_t state{};
    size_t r = std::c16rtomb(target, source[0], &state);
    consumed = 1;
    if (r == 0 && source[0] >= 0xD800 && source[0] <= 0xDBFF && available > 1) {
        // The high half of a pair is held in the state until the low half arrives.
        r = std::c16rtomb(target, source[1], &state);
        consumed = 2;
    }
    if (r == static_cast<size_t>(-1) || r == 0) {
        return kWideToMB;
    }
    produced = static_cast<int32_t>(r);
    return 0;
}

int GTWLCSysWideToMBConverter::maxToLength(const gtw_syswchar_t*, int32_t length) const {
    return 5 * length;
}

int GTWLCMBToSysWideConverter::convertChar(const char* source, int32_t available, int32_t& consumed,
                                           gtw_syswchar_t* target, int32_t& produced) const {
    std::mbstate_t state{};
    char16_t unit = 0;
    size_t r = std::mbrtoc16(&unit, source, static_cast<size_t>(available), &state);
    if (r == 0 || r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) ||
        r == static_cast<size_t>(-3)) {
        return kMBToWide;
    }
    target[0] = unit;
    produced = 1;
    consumed = static_cast<int32_t>(r);
    // A character beyond the 16-bit range gives a second (low surrogate) unit.
    char16_t low = 0;
    if (std::mbrtoc16(&low, source + r, 0, &state) == static_cast<size_t>(-3)) {
        target[1] = low;
        produced = 2;
    }
    return 0;
}

int GTWLCMBToSysWideConverter::maxToLength(const char*, int32_t length) const {
    return length;
}

// ---- Code page 65001 ----

int GTWCPMBToSysWideConverter::doAppend(GTWStringT<gtw_syswchar_t>& target, const char* source,
                                        int32_t length) const {
    if (length < 0) {
        length = gtw_text_length(source);
    }
    if (length == 0) {
        return 0;
    }
    if (!reserve(target, length)) {
        return kNoMemory;
    }
    if (m_codePage != 65001) {
        return kMBToWide;
    }
    int32_t old = target.getLen();
    int32_t n =
        utf8ToUtf16(reinterpret_cast<const unsigned char*>(source), length, target.getData() + old);
    if (n <= 0) {
        target.setLength(old);
        return kMBToWide;
    }
    target.setLength(old + n);
    return 0;
}

int GTWCPSysWideToMBConverter::doAppend(GTWStringT<char>& target, const gtw_syswchar_t* source,
                                        int32_t length) const {
    if (length < 0) {
        length = gtw_text_length(source);
    }
    if (length == 0) {
        return 0;
    }
    if (!reserve(target, 4 * static_cast<int64_t>(length))) {
        return kNoMemory;
    }
    if (m_codePage != 65001) {
        return kWideToMB;
    }
    int32_t old = target.getLen();
    int32_t n =
        utf16ToUtf8(source, length, reinterpret_cast<unsigned char*>(target.getData() + old));
    if (n <= 0) {
        target.setLength(old);
        return kWideToMB;
    }
    target.setLength(old + n);
    return 0;
}

// ---- Code set and UTF-8 ----

GTWCPToUTF8Converter::GTWCPToUTF8Converter(nqs_cs_t codeSet)
    : m_codeSet(codeSet != nullptr ? codeSet : gtwsvc_get_local_code_page()) {}

int GTWCPToUTF8Converter::convertChar(const char* source, int32_t available, int32_t& consumed,
                                      char* target, int32_t& produced) const {
    int r = nqs_to_utf8(m_codeSet, source, available, target, 3 * available);
    if (r < 0) {
        return kMBToWide;
    }
    consumed = available;
    produced = r;
    return 0;
}

int GTWCPToUTF8Converter::maxToLength(const char*, int32_t length) const {
    return 3 * length;
}

GTWUTF8ToCPConverter::GTWUTF8ToCPConverter(nqs_cs_t codeSet)
    : m_codeSet(codeSet != nullptr ? codeSet : gtwsvc_get_local_code_page()) {}

int GTWUTF8ToCPConverter::convertChar(const char* source, int32_t available, int32_t& consumed,
                                      char* target, int32_t& produced) const {
    int r = nqs_from_utf8(m_codeSet, source, available, target, 2 * available);
    if (r < 0) {
        return kWideToMB;
    }
    consumed = available;
    produced = r;
    return 0;
}

int GTWUTF8ToCPConverter::maxToLength(const char*, int32_t length) const {
    return 2 * length;
}

// ---- Lower case ----

namespace {
struct LowerTable {
    unsigned char t[256];
    constexpr LowerTable() : t{} {
        for (int i = 0; i < 256; ++i) {
            t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
        }
    }
};
constexpr LowerTable kLower;
}  // namespace

const unsigned char GTWUSAsciiToLowerConverter::m_lower[256] = {
#define GTW_L(i) kLower.t[i]
#define GTW_L8(i)                                                                                 \
    GTW_L(i), GTW_L(i + 1), GTW_L(i + 2), GTW_L(i + 3), GTW_L(i + 4), GTW_L(i + 5), GTW_L(i + 6), \
        GTW_L(i + 7)
#define GTW_L64(i)                                                                            \
    GTW_L8(i), GTW_L8(i + 8), GTW_L8(i + 16), GTW_L8(i + 24), GTW_L8(i + 32), GTW_L8(i + 40), \
        GTW_L8(i + 48), GTW_L8(i + 56)
    GTW_L64(0), GTW_L64(64), GTW_L64(128), GTW_L64(192)
#undef GTW_L64
#undef GTW_L8
#undef GTW_L
};

int GTWUSAsciiToLowerConverter::convertChar(const char* source, int32_t available,
                                            int32_t& consumed, char* target,
                                            int32_t& produced) const {
    for (int32_t i = 0; i < available; ++i) {
        target[i] = static_cast<char>(m_lower[static_cast<unsigned char>(source[i])]);
    }
    consumed = produced = available;
    return 0;
}

int GTWUTF8ToLowerConverter::convertChar(const char* source, int32_t available, int32_t& consumed,
                                         char* target, int32_t& produced) const {
    // The text library stops lowering at a byte that does not decode and still reports
    // success; a text that is not UTF-8 is refused before it is touched.
    if (utf8ToUtf16(reinterpret_cast<const unsigned char*>(source), available, nullptr) < 0) {
        return static_cast<int>(GTW_STATUS_BAD_UTF8);
    }
    std::memmove(target, source, static_cast<size_t>(available));
    target[available] = 0;
    if (nqs_strlower(gtwsvc_get_utf8_code_page(), nullptr, target) == nullptr) {
        return static_cast<int>(GTW_STATUS_BAD_UTF8);
    }
    consumed = produced = available;
    return 0;
}

// ---- String conversion members ----

template bool GTWString::assignConvertedCPToUTF8(const GTWStringT<char>&);
template bool GTWString::assignConvertedCPToUTF8(const GTWStringRefT<char>&);
template bool GTWLCPString::assignConvertedUTF8ToCP(const GTWStringT<char>&);
template bool GTWLCPString::assignConvertedUTF8ToCP(const GTWStringRefT<char>&);
template bool GTWLCPString::appendConvertedUTF8ToCP(const GTWStringRefT<char>&);
