#include "webplugin/core/buffers/number.h"

#include <cerrno>
#include <type_traits>

namespace {

struct Parsed {
    uint32_t magnitude;  // accumulated value, saturated at the limit
    bool negative;
    bool overflow;
    int32_t end;
};

template <class C>
int digitValue(C unit) {
    uint32_t u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<C>>(unit));
    if (u >= '0' && u <= '9') {
        return static_cast<int>(u - '0');
    }
    if (u >= 'a' && u <= 'z') {
        return static_cast<int>(u - 'a' + 10);
    }
    if (u >= 'A' && u <= 'Z') {
        return static_cast<int>(u - 'A' + 10);
    }
    return 99;
}

// One routine per unit serves both results; limit is the largest magnitude allowed in the
// number's direction.
template <class C>
bool parse(const C* text, int32_t length, int base, bool isSigned, Parsed& out) {
    out = Parsed{0, false, false, 0};
    int32_t p = 0;
    while (p < length && (text[p] == ' ' || text[p] == '\t')) {
        ++p;
    }
    if (p < length && (text[p] == '+' || text[p] == '-')) {
        out.negative = text[p] == '-';
        ++p;
    }
    if (base != 0 && (base < 2 || base > 36)) {
        errno = EINVAL;
        return false;
    }
    if (base == 0) {
        int32_t left = length - p;
        if (left <= 0) {
            return false;
        }
        if (left == 1) {
            base = 10;
        } else if (text[p] == '0' && (text[p + 1] == 'x' || text[p + 1] == 'X')) {
            base = 16;
            p += 2;
        } else if (text[p] == '0') {
            base = 8;
            p += 1;
            // The zero itself is a digit that was read.
            out.end = p;
        } else {
            base = 10;
        }
    }
    uint32_t limit = 0xFFFFFFFFu;
    if (isSigned) {
        limit = out.negative ? 0x80000000u : 0x7FFFFFFFu;
    }
    bool any = false;
    while (p < length) {
        int d = digitValue(text[p]);
        if (d >= base) {
            break;
        }
        any = true;
        ++p;
        if (out.overflow) {
            continue;
        }
        uint64_t next = static_cast<uint64_t>(out.magnitude) * static_cast<uint64_t>(base) +
                        static_cast<uint64_t>(d);
        if (next > limit) {
            out.magnitude = limit;
            out.overflow = true;
        } else {
            out.magnitude = static_cast<uint32_t>(next);
        }
    }
    if (any) {
        out.end = p;
    }
    if (out.overflow) {
        errno = ERANGE;
    }
    return true;
}

template <class C>
int32_t toSigned(const C* text, int32_t length, int32_t* end, int base) {
    Parsed r;
    parse(text, length, base, true, r);
    if (end != nullptr) {
        *end = r.end;
    }
    if (r.negative) {
        return static_cast<int32_t>(0u - r.magnitude);
    }
    return static_cast<int32_t>(r.magnitude);
}

template <class C>
uint32_t toUnsigned(const C* text, int32_t length, int32_t* end, int base) {
    Parsed r;
    parse(text, length, base, false, r);
    if (end != nullptr) {
        *end = r.end;
    }
    if (r.negative && !r.overflow && r.magnitude != 0) {
        return 0u - r.magnitude;
    }
    return r.magnitude;
}

}  // namespace

int32_t gtw_strtol(const GTWStringRefT<char>& text, int32_t* end, int base) {
    return toSigned(text.getData(), text.getLen(), end, base);
}
int32_t gtw_strtol(const GTWStringT<char>& text, int32_t* end, int base) {
    return toSigned(text.getData(), text.getLen(), end, base);
}
int32_t gtw_strtol(const GTWStringRefT<gtw_syswchar_t>& text, int32_t* end, int base) {
    return toSigned(text.getData(), text.getLen(), end, base);
}
int32_t gtw_strtol(const GTWStringT<gtw_syswchar_t>& text, int32_t* end, int base) {
    return toSigned(text.getData(), text.getLen(), end, base);
}
uint32_t gtw_strtoul(const GTWStringRefT<char>& text, int32_t* end, int base) {
    return toUnsigned(text.getData(), text.getLen(), end, base);
}
uint32_t gtw_strtoul(const GTWStringT<char>& text, int32_t* end, int base) {
    return toUnsigned(text.getData(), text.getLen(), end, base);
}
uint32_t gtw_strtoul(const GTWStringRefT<gtw_syswchar_t>& text, int32_t* end, int base) {
    return toUnsigned(text.getData(), text.getLen(), end, base);
}
uint32_t gtw_strtoul(const GTWStringT<gtw_syswchar_t>& text, int32_t* end, int base) {
    return toUnsigned(text.getData(), text.getLen(), end, base);
}
