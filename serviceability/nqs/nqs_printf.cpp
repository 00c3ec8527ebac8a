// Positional formatted output: the whole format is parsed first, every
// argument is fetched by its recorded type in number order, then formatted.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs_internal.h"

namespace {

constexpr int kMaxArgs = 4096;  // highest argument number accepted

enum ArgType : uint8_t {
    kNone,
    kInt,
    kShort,
    kLong,
    kUnsigned,
    kUShort,
    kULong,
    kDouble,
    kLongDouble,
    kWChar,
    kString,
    kPointer,
    kIntPtr,
    kShortPtr,
    kLongPtr,
    kWString
};

enum : unsigned {
    kMinus = 1,
    kPlus = 2,
    kSpace = 4,
    kHash = 8,
    kZero = 16,
    kGroup = 32,
};

struct Item {
    const char* lit;  // literal text when conv == 0
    size_t lit_len;
    char conv;
    char length;  // 'h', 'l', 'L' or 0
    unsigned flags;
    int width;
    int width_arg;  // argument number or 0
    int prec;       // -1: none
    int prec_arg;
    int value_arg;
};

union Value {
    long long i;
    unsigned long long u;
    double d;
    const void* p;
};

struct Sink {
    char* dst = nullptr;  // string form
    size_t size = 0;
    FILE* fp = nullptr;  // stream form
    char buf[496];
    size_t blen = 0;
    size_t total = 0;
    bool failed = false;

    void put(const char* s, size_t n) {
        if (fp != nullptr) {
            while (n > 0) {
                size_t k = sizeof buf - blen < n ? sizeof buf - blen : n;
                std::memcpy(buf + blen, s, k);
                blen += k;
                s += k;
                n -= k;
                total += k;
                if (blen == sizeof buf) {
                    flush();
                }
            }
            return;
        }
        if (dst != nullptr && total + 1 < size) {
            size_t room = size - 1 - total;
            std::memcpy(dst + total, s, n < room ? n : room);
        }
        total += n;
    }
    void pad(char c, size_t n) {
        char tmp[64];
        std::memset(tmp, c, sizeof tmp);
        while (n > 0) {
            size_t k = n < sizeof tmp ? n : sizeof tmp;
            put(tmp, k);
            n -= k;
        }
    }
    void flush() {
        if (fp != nullptr && blen > 0) {
            if (fwrite(buf, 1, blen, fp) != blen) {
                failed = true;
            }
            blen = 0;
        }
    }
    void finish() {
        if (fp != nullptr) {
            flush();
        } else if (dst != nullptr && size > 0) {
            dst[total < size ? total : size - 1] = '\0';
        }
    }
};

ArgType type_of(char conv, char length) {
    switch (conv) {
        case 'c':
            return kInt;
        case 'd':
            return length == 'h' ? kShort : length == 'l' ? kLong : kInt;
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return length == 'h' ? kUShort : length == 'l' ? kULong : kUnsigned;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            return length == 'L' ? kLongDouble : kDouble;
        case 'C':
            return kWChar;
        case 's':
            return kString;
        case 'S':
            return kWString;
        case 'p':
            return kPointer;
        case 'n':
            return length == 'h' ? kShortPtr : length == 'l' ? kLongPtr : kIntPtr;
        default:
            return kNone;
    }
}

bool read_num(const char*& p, int* out) {
    if (*p < '0' || *p > '9') {
        return false;
    }
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < 100000000) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    *out = static_cast<int>(v);
    return true;
}

// Parses one conversion after "%"; false when it is not a known conversion.
bool parse_conv(const char*& p, Item& it, int& value_num, int& width_num, int& prec_num) {
    value_num = width_num = prec_num = 0;
    it.width = 0;
    it.prec = -1;
    it.flags = 0;
    it.length = 0;
    bool have_width = false;
    if (*p != '0') {
        const char* q = p;
        int n;
        if (read_num(q, &n)) {
            if (*q == '$') {
                value_num = n;
                p = q + 1;
            } else {
                it.width = n;
                have_width = true;
                p = q;
            }
        }
    }
    if (!have_width) {
        for (;; ++p) {
            if (*p == '-') {
                it.flags |= kMinus;
            } else if (*p == '+') {
                it.flags |= kPlus;
            } else if (*p == ' ') {
                it.flags |= kSpace;
            } else if (*p == '#') {
                it.flags |= kHash;
            } else if (*p == '0') {
                it.flags |= kZero;
            } else if (*p == '\'') {
                it.flags |= kGroup;
            } else {
                break;
            }
        }
        if (*p == '*') {
            ++p;
            const char* q = p;
            int n;
            if (read_num(q, &n) && *q == '$') {
                width_num = n;
                p = q + 1;
            } else {
                width_num = -1;  // next sequential argument
            }
        } else {
            read_num(p, &it.width);
        }
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            const char* q = p;
            int n;
            if (read_num(q, &n) && *q == '$') {
                prec_num = n;
                p = q + 1;
            } else {
                prec_num = -1;
            }
        } else if (*p == '-') {
            ++p;
            int n = 0;
            read_num(p, &n);
            it.prec = -n;
        } else {
            it.prec = 0;
            read_num(p, &it.prec);
        }
    }
    if (*p == 'h' || *p == 'l' || *p == 'L') {
        it.length = *p++;
    }
    char c = *p;
    if (c == '\0' || std::strchr("%cCdiouxXpnsSeEfgG", c) == nullptr) {
        return false;
    }
    ++p;
    if (c == 'i') {
        c = 'd';
    }
    if (it.length == 'l' && c == 'c') {
        c = 'C';
    }
    if (it.length == 'l' && c == 's') {
        c = 'S';
    }
    it.conv = c;
    return true;
}

struct Parsed {
    std::vector<Item> items;
    std::vector<ArgType> types;  // index = argument number - 1
    bool ok = true;
};

bool set_type(Parsed& ps, int num, ArgType t) {
    if (num < 1 || num > kMaxArgs) {
        return false;
    }
    if (static_cast<size_t>(num) > ps.types.size()) {
        ps.types.resize(static_cast<size_t>(num), kNone);
    }
    ArgType& slot = ps.types[static_cast<size_t>(num - 1)];
    if (slot != kNone && slot != t) {
        return false;  // one argument fetched as two types
    }
    slot = t;
    return true;
}

Parsed parse(const char* fmt) {
    Parsed ps;
    ps.items.reserve(20);
    int seq = 0;
    const char* p = fmt;
    while (*p) {
        const char* start = p;
        while (*p && *p != '%') {
            ++p;
        }
        if (p > start) {
            ps.items.push_back(
                Item{start, static_cast<size_t>(p - start), 0, 0, 0, 0, 0, -1, 0, 0});
        }
        if (*p == '\0') {
            break;
        }
        const char* pct = p++;
        Item it{};
        int vnum, wnum, pnum;
        if (!parse_conv(p, it, vnum, wnum, pnum)) {
            // Not a conversion: the text up to here stays as it is.
            if (*p != '\0') {
                ++p;
            }
            ps.items.push_back(Item{pct, static_cast<size_t>(p - pct), 0, 0, 0, 0, 0, -1, 0, 0});
            continue;
        }
        if (wnum != 0) {
            it.width_arg = wnum > 0 ? wnum : ++seq;
            ps.ok = ps.ok && set_type(ps, it.width_arg, kInt);
        }
        if (pnum != 0) {
            it.prec_arg = pnum > 0 ? pnum : ++seq;
            ps.ok = ps.ok && set_type(ps, it.prec_arg, kInt);
        }
        if (it.conv == 'n') {
            // Formats come from catalogue files: a text must never make the
            // engine write through one of its arguments.
            ps.ok = false;
        }
        if (it.conv != '%') {
            it.value_arg = vnum > 0 ? vnum : ++seq;
            ps.ok = ps.ok && set_type(ps, it.value_arg, type_of(it.conv, it.length));
        }
        ps.items.push_back(it);
    }
    if (static_cast<size_t>(seq) > ps.types.size()) {
        ps.ok = false;
    }
    for (ArgType t : ps.types) {
        if (t == kNone) {
            ps.ok = false;  // a gap in the numbering
        }
    }
    return ps;
}

void fetch(const Parsed& ps, va_list ap, std::vector<Value>& vals) {
    vals.resize(ps.types.size());
    for (size_t i = 0; i < ps.types.size(); ++i) {
        Value& v = vals[i];
        switch (ps.types[i]) {
            case kInt:
            case kWChar:
                v.i = va_arg(ap, int);
                break;
            case kShort:
                v.i = static_cast<short>(va_arg(ap, int));
                break;
            case kLong:
                v.i = va_arg(ap, long);
                break;
            case kUnsigned:
                v.u = va_arg(ap, unsigned);
                break;
            case kUShort:
                v.u = static_cast<unsigned short>(va_arg(ap, unsigned));
                break;
            case kULong:
                v.u = va_arg(ap, unsigned long);
                break;
            case kDouble:
                v.d = va_arg(ap, double);
                break;
            case kLongDouble:
                v.d = static_cast<double>(va_arg(ap, long double));
                break;
            default:
                v.p = va_arg(ap, const void*);
                break;
        }
    }
}

// Groups the digit string from the right with the C locale's rules.
std::string group(const std::string& digits) {
    const lconv* lc = localeconv();
    const char* sep = lc->thousands_sep;
    const char* g = lc->grouping;
    if (sep == nullptr || *sep == '\0' || g == nullptr || g[0] == 0 ||
        static_cast<unsigned char>(g[0]) == 255) {
        return digits;
    }
    std::string out;
    size_t size = static_cast<unsigned char>(g[0]);
    size_t in_group = 0;
    const char* gp = g;
    for (size_t i = digits.size(); i > 0; --i) {
        if (size != 0 && in_group == size) {
            out.insert(0, sep);
            in_group = 0;
            if (gp[1] != 0) {
                ++gp;
            }
            size = static_cast<unsigned char>(*gp) == 255 ? 0 : static_cast<unsigned char>(*gp);
        }
        out.insert(out.begin(), digits[i - 1]);
        ++in_group;
    }
    return out;
}

void emit_padded(Sink& s, const Item& it, int width, const std::string& prefix, size_t zeros,
                 const std::string& body) {
    size_t len = prefix.size() + zeros + body.size();
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    size_t pad = w > len ? w - len : 0;
    if (!(it.flags & kMinus) && !(it.flags & kZero)) {
        s.pad(' ', pad);
    }
    s.put(prefix.data(), prefix.size());
    if (!(it.flags & kMinus) && (it.flags & kZero)) {
        s.pad('0', pad);
    }
    s.pad('0', zeros);
    s.put(body.data(), body.size());
    if (it.flags & kMinus) {
        s.pad(' ', pad);
    }
}

void format_int(Sink& s, Item it, int width, int prec, const Value& v) {
    bool neg = false;
    unsigned long long mag;
    if (it.conv == 'd') {
        neg = v.i < 0;
        mag = neg ? 0ull - static_cast<unsigned long long>(v.i)
                  : static_cast<unsigned long long>(v.i);
    } else if (it.conv == 'p') {
        mag = reinterpret_cast<uintptr_t>(v.p);
    } else {
        mag = v.u;
    }
    if (prec >= 0) {
        it.flags &= ~kZero;
    } else {
        prec = 1;
    }
    if (prec == 0 && mag == 0) {
        return;  // nothing at all, not even padding
    }
    const bool upper = it.conv == 'X' || it.conv == 'p';
    const char* digs = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (it.conv == 'o')                                       ? 8
                    : (it.conv == 'x' || it.conv == 'X' || it.conv == 'p') ? 16
                                                                           : 10;
    std::string body;
    for (unsigned long long m = mag; m != 0; m /= base) {
        body.insert(body.begin(), digs[m % base]);
    }
    if ((it.flags & kGroup) && (it.conv == 'd' || it.conv == 'u')) {
        body = group(body);
    }
    size_t ndig = body.size();
    size_t zeros = static_cast<size_t>(prec) > ndig ? static_cast<size_t>(prec) - ndig : 0;
    std::string prefix;
    if (it.conv == 'd') {
        if (neg) {
            prefix = "-";
        } else if (it.flags & kPlus) {
            prefix = "+";
        } else if (it.flags & kSpace) {
            prefix = " ";
        }
    }
    if ((it.flags & kHash) && mag != 0) {
        if (it.conv == 'x') {
            prefix = "0x";
        } else if (it.conv == 'X') {
            prefix = "0X";
        }
    }
    if ((it.flags & kHash) && it.conv == 'o' && zeros == 0 && (body.empty() || body[0] != '0')) {
        zeros = 1;
    }
    emit_padded(s, it, width, prefix, zeros, body);
}

// Decimal digits of |x| to n significant digits (n <= 17), and the position
// of the decimal point as the C runtime's ecvt counts it.
void ecvt_digits(double x, int n, std::string* digits, int* decpt) {
    if (x == 0) {
        digits->assign(static_cast<size_t>(n), '0');
        *decpt = 1;
        return;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "%.*e", n - 1, std::fabs(x));
    digits->clear();
    const char* p = buf;
    for (; *p && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits->push_back(*p);
        }
    }
    *decpt = atoi(p + 1) + 1;
}

std::string fixed_form(double x, int prec, bool hash, bool grouping, const char* point) {
    std::string d;
    int decpt;
    ecvt_digits(x, 16, &d, &decpt);
    // Keep the digits up to the precision, rounding half up by the next one.
    long keep = static_cast<long>(decpt) + prec;
    std::string intpart, frac;
    if (keep < 0) {
        d.clear();
        decpt = 0;
    } else if (keep < static_cast<long>(d.size())) {
        bool up = d[static_cast<size_t>(keep)] >= '5';
        d.resize(static_cast<size_t>(keep));
        if (up) {
            long i = keep - 1;
            for (; i >= 0; --i) {
                if (d[static_cast<size_t>(i)] == '9') {
                    d[static_cast<size_t>(i)] = '0';
                } else {
                    ++d[static_cast<size_t>(i)];
                    break;
                }
            }
            if (i < 0) {
                d.insert(d.begin(), '1');
                ++decpt;
            }
        }
    }
    // Integer part.
    if (decpt <= 0) {
        intpart = "0";
    } else {
        for (int i = 0; i < decpt; ++i) {
            intpart.push_back(static_cast<size_t>(i) < d.size() ? d[static_cast<size_t>(i)] : '0');
        }
    }
    for (int i = 0; i < prec; ++i) {
        long idx = static_cast<long>(decpt) + i;
        frac.push_back(idx >= 0 && idx < static_cast<long>(d.size()) ? d[static_cast<size_t>(idx)]
                                                                     : '0');
    }
    if (grouping) {
        intpart = group(intpart);
    }
    std::string r = intpart;
    if (prec > 0 || hash) {
        r += point;
    }
    return r + frac;
}

std::string exp_form(double x, int prec, bool hash, char letter, const char* point) {
    int sig = prec + 1 > 16 ? 16 : prec + 1;
    std::string d;
    int decpt;
    ecvt_digits(x, sig, &d, &decpt);
    int e = x == 0 ? 0 : decpt - 1;
    std::string r(1, d[0]);
    if (prec > 0 || hash) {
        r += point;
    }
    for (int i = 1; i <= prec; ++i) {
        r.push_back(static_cast<size_t>(i) < d.size() ? d[static_cast<size_t>(i)] : '0');
    }
    char eb[16];
    snprintf(eb, sizeof eb, "%c%c%02d", letter, e < 0 ? '-' : '+', e < 0 ? -e : e);
    return r + eb;
}

void format_float(Sink& s, Item it, int width, int prec, double x) {
    const char* point = localeconv()->decimal_point;
    if (point == nullptr || *point == '\0') {
        point = ".";
    }
    bool neg = std::signbit(x);
    std::string prefix = neg ? "-" : (it.flags & kPlus) ? "+" : (it.flags & kSpace) ? " " : "";
    std::string body;
    const bool upper = it.conv == 'E' || it.conv == 'G';
    if (std::isinf(x) || std::isnan(x)) {
        body = std::isnan(x) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        it.flags &= ~kZero;
        emit_padded(s, it, width, prefix, 0, body);
        return;
    }
    x = std::fabs(x);
    if (prec < 0) {
        prec = 6;
    }
    const bool hash = (it.flags & kHash) != 0;
    const bool grouping = (it.flags & kGroup) != 0;
    switch (it.conv) {
        case 'f':
            body = fixed_form(x, prec, hash, grouping, point);
            break;
        case 'e':
        case 'E':
            body = exp_form(x, prec, hash, it.conv, point);
            break;
        default: {
            int p = prec == 0 ? 1 : (prec > 16 ? 16 : prec);
            std::string d;
            int decpt;
            ecvt_digits(x, p, &d, &decpt);
            if (x != 0 && (decpt > p || decpt < -3)) {
                body = exp_form(x, p - 1, hash, upper ? 'E' : 'e', point);
            } else {
                body = fixed_form(x, p - (x == 0 ? 1 : decpt), hash, grouping, point);
            }
            if (!hash) {
                size_t pt = body.find(point);
                if (pt != std::string::npos) {
                    size_t e = body.find_first_of("eE", pt);
                    std::string tail = e == std::string::npos ? "" : body.substr(e);
                    std::string head = body.substr(0, e == std::string::npos ? body.size() : e);
                    while (!head.empty() && head.back() == '0') {
                        head.pop_back();
                    }
                    if (head.size() >= std::strlen(point) &&
                        head.compare(head.size() - std::strlen(point), std::string::npos, point) ==
                            0) {
                        head.resize(head.size() - std::strlen(point));
                    }
                    body = head + tail;
                }
            }
            break;
        }
    }
    emit_padded(s, it, width, prefix, 0, body);
}

void pad_text(Sink& s, const Item& it, int width, const char* text, size_t n) {
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    size_t pad = w > n ? w - n : 0;
    if (!(it.flags & kMinus)) {
        s.pad(' ', pad);
    }
    s.put(text, n);
    if (it.flags & kMinus) {
        s.pad(' ', pad);
    }
}

int run(nqs_cs_t cs, Sink& s, const char* fmt, va_list ap) {
    if (fmt == nullptr) {
        return -1;
    }
    Parsed ps = parse(fmt);
    if (!ps.ok) {
        return -1;
    }
    std::vector<Value> vals;
    fetch(ps, ap, vals);
    for (Item it : ps.items) {
        if (it.conv == 0) {
            s.put(it.lit, it.lit_len);
            continue;
        }
        int width = it.width;
        if (it.width_arg > 0) {
            width = static_cast<int>(vals[static_cast<size_t>(it.width_arg - 1)].i);
            if (width < 0) {
                it.flags |= kMinus;
                width = width == INT32_MIN ? INT32_MAX : -width;
            }
        }
        int prec = it.prec;
        if (it.prec_arg > 0) {
            prec = static_cast<int>(vals[static_cast<size_t>(it.prec_arg - 1)].i);
        }
        if (prec < 0) {
            prec = -1;
        }
        const Value* v = it.value_arg > 0 ? &vals[static_cast<size_t>(it.value_arg - 1)] : nullptr;
        switch (it.conv) {
            case '%':
                pad_text(s, it, width, "%", 1);
                break;
            case 'c': {
                char c = static_cast<char>(v->i);
                pad_text(s, it, width, &c, 1);
                break;
            }
            case 'C': {
                char mb[8];
                int n = nqs_wctomb(cs, mb, static_cast<nqs_wchar>(v->i));
                nqs_wctomb(cs, nullptr, 0);
                pad_text(s, it, width, mb, n > 0 ? static_cast<size_t>(n) : 0);
                break;
            }
            case 's': {
                const char* str = static_cast<const char*>(v->p);
                if (str == nullptr) {
                    str = "";
                }
                size_t n = prec >= 0 ? strnlen(str, static_cast<size_t>(prec)) : std::strlen(str);
                pad_text(s, it, width, str, n);
                break;
            }
            case 'S': {
                const auto* w = static_cast<const nqs_wchar*>(v->p);
                if (prec == 0 || w == nullptr || *w == 0) {
                    pad_text(s, it, width, "", 0);
                    break;
                }
                size_t room = prec > 0 ? static_cast<size_t>(prec) : 4 * nqs_wcslen(w) + 4;
                std::vector<char> buf(room + 1);
                int n = nqs_wcstombs(cs, buf.data(), w, room);
                if (n < 0) {
                    return -1;
                }
                pad_text(s, it, width, buf.data(), static_cast<size_t>(n));
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                format_float(s, it, width, prec, v->d);
                break;
            default:
                format_int(s, it, width, prec, *v);
                break;
        }
    }
    s.finish();
    if (s.failed) {
        return -1;
    }
    return s.total > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(s.total);
}

}  // namespace

extern "C" {

int nqs_vfprintf(nqs_cs_t cs, nqs_loc_t, FILE* fp, const char* fmt, va_list ap) {
    if (fp == nullptr) {
        return -1;
    }
    Sink s;
    s.fp = fp;
    return run(cs, s, fmt, ap);
}

int nqs_vprintf(nqs_cs_t cs, nqs_loc_t loc, const char* fmt, va_list ap) {
    return nqs_vfprintf(cs, loc, stdout, fmt, ap);
}

int nqs_vsprintf(nqs_cs_t cs, nqs_loc_t, char* dst, size_t size, const char* fmt, va_list ap) {
    if (dst == nullptr) {
        return -1;
    }
    Sink s;
    s.dst = dst;
    s.size = size;
    return run(cs, s, fmt, ap);
}

int nqs_printf(nqs_cs_t cs, nqs_loc_t loc, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = nqs_vfprintf(cs, loc, stdout, fmt, ap);
    va_end(ap);
    return r;
}

int nqs_fprintf(nqs_cs_t cs, nqs_loc_t loc, FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = nqs_vfprintf(cs, loc, fp, fmt, ap);
    va_end(ap);
    return r;
}

int nqs_sprintf(nqs_cs_t cs, nqs_loc_t loc, char* dst, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = nqs_vsprintf(cs, loc, dst, size, fmt, ap);
    va_end(ap);
    return r;
}

}  // extern "C"
