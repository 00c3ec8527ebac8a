// UCS-2 strings, case mapping and character classes, independent of the C
// runtime's locale.
#include "serviceability/nqs/nqs_ctype_data.h"
#include "serviceability/nqs/nqs_internal.h"

namespace {

// Works on zero-terminated strings of 16-bit units and answers case and class questions from the
// fixed tables in nqs_ctype. Units below 0x200 index a table directly; higher ones go through a
// list of ranges for case and through a two-level page table for classes. The caseless comparisons
// fold both sides with nqs_towlower, and the named class tests all end in nqs_iswctype. The locale
// argument is only passed along and never changes a result. Apart from the null checks in the
// in-place case functions and nqs_wcstok, pointers must be valid.
nqs_wchar map_case(const int8_t* direct, const nqs_ctype::CaseRange* ranges, nqs_wchar c) {
    if (c < 0x200) {
        return static_cast<nqs_wchar>(c + direct[c]);
    }
    // A range with low 0 ends the list, which is possible because units below 0x200 never get
    // here.
    for (const nqs_ctype::CaseRange* r = ranges; r->low != 0; ++r) {
        if (c >= r->low && c <= r->high) {
            return static_cast<nqs_wchar>(c + r->delta[c - r->low]);
        }
    }
    return c;
}

const nqs_ctype::ClassRecord& class_of(nqs_wchar c) {
    if (c < 0x200) {
        return nqs_ctype::kRecords[nqs_ctype::kDirect[c]];
    }
    // A value up to 255 gives one record for the whole page of 256 units. A larger one is 512 plus
    // the start of a block in kBlocks: 768 with c = 0x0410 reads kBlocks[256 + 0x10]. Table values
    // from 256 to 511 would index before the array, so they must not occur.
    uint16_t v = nqs_ctype::kHigh[c >> 8];
    if (v <= 255) {
        // Record numbers from kHigh and kBlocks count from record 46, while those in kDirect count
        // from 0.
        return nqs_ctype::kRecords[46 + v];
    }
    return nqs_ctype::kRecords[46 + nqs_ctype::kBlocks[(v - 512) + (c & 0xFF)]];
}

bool in_set(nqs_wchar c, const nqs_wchar* set) {
    for (; *set; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

nqs_wchar nqs_towlower(nqs_loc_t, nqs_wchar c) {
    return map_case(nqs_ctype::kLowerDirect, nqs_ctype::kLowerRanges, c);
}

nqs_wchar nqs_towupper(nqs_loc_t, nqs_wchar c) {
    return map_case(nqs_ctype::kUpperDirect, nqs_ctype::kUpperRanges, c);
}

// Changes the string in place, unit for unit, and hands a null pointer back unchanged.
nqs_wchar* nqs_wcslower(nqs_loc_t loc, nqs_wchar* s) {
    for (nqs_wchar* p = s; p != nullptr && *p; ++p) {
        *p = nqs_towlower(loc, *p);
    }
    return s;
}

nqs_wchar* nqs_wcsupper(nqs_loc_t loc, nqs_wchar* s) {
    for (nqs_wchar* p = s; p != nullptr && *p; ++p) {
        *p = nqs_towupper(loc, *p);
    }
    return s;
}

int nqs_wcsnicmp(nqs_loc_t loc, const nqs_wchar* a, const nqs_wchar* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == 0 || b[i] == 0) {
            return (a[i] & 0xFF) - (b[i] & 0xFF);
        }
        nqs_wchar la = nqs_towlower(loc, a[i]), lb = nqs_towlower(loc, b[i]);
        if (la != lb) {
            return static_cast<int>(la) - static_cast<int>(lb);
        }
    }
    return 0;
}

int nqs_wcsicmp(nqs_loc_t loc, const nqs_wchar* a, const nqs_wchar* b) {
    // With no real limit, the loop ends at the first difference or the first terminator.
    return nqs_wcsnicmp(loc, a, b, SIZE_MAX);
}

int nqs_wcsncmp(const nqs_wchar* a, const nqs_wchar* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        }
        // Both strings end here together; going on would read behind their terminators.
        if (a[i] == 0) {
            break;
        }
    }
    return 0;
}

size_t nqs_wcslen(const nqs_wchar* s) {
    size_t n = 0;
    while (s[n]) {
        ++n;
    }
    return n;
}

size_t nqs_wcsnlen(const nqs_wchar* s, size_t max) {
    size_t n = 0;
    // The bound is tested first, so s[max] is never read and s needs no terminator within max
    // units.
    while (n < max && s[n]) {
        ++n;
    }
    return n;
}

// dst must have room for the text and its terminator.
nqs_wchar* nqs_wcscpy(nqs_wchar* dst, const nqs_wchar* src) {
    size_t i = 0;
    while ((dst[i] = src[i]) != 0) {
        ++i;
    }
    return dst;
}

nqs_wchar* nqs_wcscat(nqs_wchar* dst, const nqs_wchar* src) {
    nqs_wcscpy(dst + nqs_wcslen(dst), src);
    return dst;
}

// Fills exactly n units: a shorter text is padded with zeros, but one of n or more units leaves
// dst without a terminator.
nqs_wchar* nqs_wcsncpy(nqs_wchar* dst, const nqs_wchar* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) {
        dst[i] = src[i];
    }
    for (; i < n; ++i) {
        dst[i] = 0;
    }
    return dst;
}

nqs_wchar* nqs_wcsncat(nqs_wchar* dst, const nqs_wchar* src, size_t n) {
    nqs_wchar* d = dst + nqs_wcslen(dst);
    size_t i = 0;
    for (; i < n && src[i]; ++i) {
        d[i] = src[i];
    }
    // The terminator comes on top of the n copied units, so dst needs room for its old text plus n
    // + 1.
    d[i] = 0;
    return dst;
}

nqs_wchar* nqs_wcschr(const nqs_wchar* s, nqs_wchar c) {
    for (;; ++s) {
        // Comparing before the end test lets a search for 0 return the terminator itself.
        if (*s == c) {
            return const_cast<nqs_wchar*>(s);
        }
        if (*s == 0) {
            return nullptr;
        }
    }
}

nqs_wchar* nqs_wcsrchr(const nqs_wchar* s, nqs_wchar c) {
    const nqs_wchar* last = nullptr;
    for (;; ++s) {
        if (*s == c) {
            last = s;
        }
        if (*s == 0) {
            return const_cast<nqs_wchar*>(last);
        }
    }
}

size_t nqs_wcsspn(const nqs_wchar* s, const nqs_wchar* set) {
    size_t n = 0;
    while (s[n] && in_set(s[n], set)) {
        ++n;
    }
    return n;
}

size_t nqs_wcscspn(const nqs_wchar* s, const nqs_wchar* set) {
    size_t n = 0;
    // in_set never finds 0, so the test of s[n] is what stops this loop at the end of the string.
    while (s[n] && !in_set(s[n], set)) {
        ++n;
    }
    return n;
}

nqs_wchar* nqs_wcspbrk(const nqs_wchar* s, const nqs_wchar* set) {
    s += nqs_wcscspn(s, set);
    // The span ends either on a unit of the set or on the terminator, which means nothing was
    // found.
    return *s ? const_cast<nqs_wchar*>(s) : nullptr;
}

nqs_wchar* nqs_wcsstr(const nqs_wchar* s, const nqs_wchar* pattern) {
    if (*pattern == 0) {
        return const_cast<nqs_wchar*>(s);
    }
    for (; *s; ++s) {
        size_t i = 0;
        // If s ends first, its 0 differs from the pattern unit, so the scan stays within the
        // string.
        while (pattern[i] && s[i] == pattern[i]) {
            ++i;
        }
        if (pattern[i] == 0) {
            return const_cast<nqs_wchar*>(s);
        }
    }
    return nullptr;
}

// Splits the text in place by writing zeros over delimiters; the position between calls lives only
// in *save. Runs of delimiters are skipped first, so empty fields are never returned: " a,b,,c "
// gives a, b and c.
nqs_wchar* nqs_wcstok(nqs_wchar* s, const nqs_wchar* delim, nqs_wchar** save) {
    if (s == nullptr) {
        s = *save;
    }
    if (s == nullptr) {
        return nullptr;
    }
    s += nqs_wcsspn(s, delim);
    if (*s == 0) {
        *save = s;
        return nullptr;
    }
    nqs_wchar* end = s + nqs_wcscspn(s, delim);
    // A token ending at the terminator leaves *save on that terminator, so the next call finds
    // nothing and returns null.
    if (*end) {
        *end = 0;
        *save = end + 1;
    } else {
        *save = end;
    }
    return s;
}

bool nqs_iswctype(nqs_wchar c, uint32_t mask) {
    const nqs_ctype::ClassRecord& r = class_of(c);
    // With the top bit set the mask is a property query: bits 16 to 30 choose the property and the
    // low 16 bits are the value to match. 0x80010001 asks whether prop1 equals 1.
    if (mask & 0x80000000u) {
        uint32_t value = mask & 0xFFFF;
        switch ((mask >> 16) & 0x7FFF) {
            case 1:
                return r.prop1 == value;
            case 2:
                return r.prop2 == value;
            case 3:
                return r.prop3 == value;
            default:
                return false;
        }
    }
    uint32_t all = (static_cast<uint32_t>(r.more) << 16) | r.mask;
    // Every class bit asked for must be present, and an empty mask matches nothing.
    return mask != 0 && (all & mask) == mask;
}

bool nqs_iswupper(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_UPPER);
}
bool nqs_iswlower(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_LOWER);
}
bool nqs_iswdigit(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_DIGIT);
}
bool nqs_iswspace(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_SPACE);
}
bool nqs_iswpunct(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_PUNCT);
}
bool nqs_iswcntrl(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_CNTRL);
}
bool nqs_iswblank(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_BLANK);
}
bool nqs_iswxdigit(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_XDIGIT);
}
bool nqs_iswalpha(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_ALPHA);
}
bool nqs_iswalnum(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_ALNUM);
}
bool nqs_iswgraph(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_GRAPH);
}
bool nqs_iswprint(nqs_wchar c) {
    return nqs_iswctype(c, NQS_CT_PRINT);
}

}  // extern "C"
