#include "webplugin/core/buffers/comparator.h"

#include <cstring>
#include <cwctype>

#include "serviceability/nqs/nqs.h"
#include "serviceability/base/svc_handles.h"

const GTWStringComparator gtw_strcmp;
const GTWICaseStringComparator gtw_icase_strcmp;
const GTWLCPICaseStringComparator gtw_lcp_icase_strcmp;
const GTWBinaryComparator gtw_memcmp;
const GTWWStringComparator gtw_unichar_t_strcmp;
const GTWWICaseStringComparator gtw_unichar_t_icase_strcmp;
const GTWSysWStringComparator gtw_wchar_t_strcmp;
const GTWSysWICaseStringComparator gtw_wchar_t_icase_strcmp;
const GTWStringHasher gtw_string_hasher;
const GTWICaseStringHasher gtw_icase_string_hasher;
const GTWLCPICaseStringHasher gtw_lcp_icase_string_hasher;
const GTWBinaryHasher gtw_binary_hasher;
const GTWWStringHasher gtw_unichar_t_hasher;
const GTWSysWStringHasher gtw_wchar_t_hasher;

namespace {

inline const nqs_wchar* ucs2(const gtw_unichar_t* p) {
    return reinterpret_cast<const nqs_wchar*>(p);
}

// ASCII prefix of a case-insensitive compare: both texts are walked while their bytes are
// ASCII, which most keys (header names, stanza keys) are from start to end.
inline bool asciiPrefix(const char*& a, const char*& b, uint32_t& n, int& result) {
    while (n > 0) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 0x80 || y >= 0x80) {
            return false;
        }
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x + 32);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y + 32);
        }
        if (x != y) {
            result = x - y;
            return true;
        }
        if (x == 0) {
            result = 0;
            return true;
        }
        ++a;
        ++b;
        --n;
    }
    result = 0;
    return true;
}

uint32_t foldingHash(nqs_cs_t cs, const char* text, uint32_t n) {
    uint32_t h = 5381;
    uint32_t p = 0;
    nqs_loc_t loc = nullptr;
    bool haveLocale = false;
    while (p < n) {
        unsigned char b = static_cast<unsigned char>(text[p]);
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') {
                b = static_cast<unsigned char>(b + 32);
            }
            h = (h * 33u) ^ b;
            p += 1;
            continue;
        }
        nqs_wchar wc = 0;
        int used = nqs_mbtowc(cs, &wc, text + p, n - p);
        if (used < 0) {
            break;
        }
        if (!haveLocale) {
            loc = gtwsvc_get_locale();
            haveLocale = true;
        }
        h = (h * 33u) ^ static_cast<uint16_t>(nqs_towlower(loc, wc));
        p += used > 0 ? static_cast<uint32_t>(used) : 1u;
    }
    return h;
}

}  // namespace

int GTWStringComparator::compare(const char* a, const char* b, uint32_t n) const {
    return std::strncmp(a, b, n);
}

int GTWICaseStringComparator::compare(const char* a, const char* b, uint32_t n) const {
    int result;
    if (asciiPrefix(a, b, n, result)) {
        return result;
    }
    return nqs_strnicmp(gtwsvc_get_utf8_code_page(), gtwsvc_get_locale(), a, b, n);
}

int GTWLCPICaseStringComparator::compare(const char* a, const char* b, uint32_t n) const {
    return nqs_strnicmp(gtwsvc_get_local_code_page(), gtwsvc_get_locale(), a, b, n);
}

int GTWBinaryComparator::compare(const unsigned char* a, const unsigned char* b, uint32_t n) const {
    return n == 0 ? 0 : std::memcmp(a, b, n);
}

int GTWWStringComparator::compare(const gtw_unichar_t* a, const gtw_unichar_t* b,
                                  uint32_t n) const {
    return nqs_wcsncmp(ucs2(a), ucs2(b), n);
}

int GTWWICaseStringComparator::compare(const gtw_unichar_t* a, const gtw_unichar_t* b,
                                       uint32_t n) const {
    return nqs_wcsnicmp(gtwsvc_get_locale(), ucs2(a), ucs2(b), n);
}

int GTWSysWStringComparator::compare(const gtw_syswchar_t* a, const gtw_syswchar_t* b,
                                     uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            return 0;
        }
    }
    return 0;
}

int GTWSysWICaseStringComparator::compare(const gtw_syswchar_t* a, const gtw_syswchar_t* b,
                                          uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i) {
        // Surrogate halves are compared as they are; every other unit by its lower case.
        auto lower = [](gtw_syswchar_t u) -> uint32_t {
            if (u >= 0xD800 && u <= 0xDFFF) {
                return u;
            }
            return static_cast<uint32_t>(std::towlower(static_cast<wint_t>(u)));
        };
        uint32_t x = lower(a[i]);
        uint32_t y = lower(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
    return 0;
}

uint32_t GTWStringHasher::hash(const char* text, uint32_t n) const {
    return gtw_default_hash(text, n);
}

uint32_t GTWBinaryHasher::hash(const unsigned char* text, uint32_t n) const {
    return gtw_default_hash(text, n);
}

uint32_t GTWWStringHasher::hash(const gtw_unichar_t* text, uint32_t n) const {
    return gtw_default_hash(text, n);
}

uint32_t GTWSysWStringHasher::hash(const gtw_syswchar_t* text, uint32_t n) const {
    return gtw_default_hash(text, n);
}

uint32_t GTWICaseStringHasher::hash(const char* text, uint32_t n) const {
    return foldingHash(gtwsvc_get_utf8_code_page(), text, n);
}

uint32_t GTWLCPICaseStringHasher::hash(const char* text, uint32_t n) const {
    return foldingHash(gtwsvc_get_local_code_page(), text, n);
}
