#include "serviceability/base/gtw_printf.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "serviceability/base/svc_handles.h"

namespace {

// Argument types.
enum : int32_t {
    T_CHAR = 0,
    T_WCHAR = 1,
    T_STR = 2,
    T_WSTR = 3,
    T_SHORT = 4,
    T_USHORT = 5,
    T_INT = 6,
    T_UINT = 7,
    T_LONG = 8,
    T_ULONG = 9,
    T_LLONG = 10,
    T_ULLONG = 11,
    T_PTR = 12,
    T_E = 13,
    T_F = 14,
    T_G = 15,
    T_LE = 16,
    T_LF = 17,
    T_LG = 18,
    T_PERCENT = 19,
    T_WIDTH = 20,  // an argument that supplies a width or precision
    T_NONE = -1,
};

// Flags.
enum : uint32_t {
    F_POSITIONAL = 0x1,
    F_ALT = 0x2,
    F_LEFT = 0x4,
    F_ZERO = 0x8,
    F_BLANK = 0x10,
    F_PLUS = 0x20,
    F_QUOTE = 0x40,
    F_WIDTH = 0x80,
    F_WIDTH_STAR = 0x100,
    F_WIDTH_STAR_POS = 0x200,
    F_PREC = 0x400,
    F_PREC_STAR = 0x800,
    F_PREC_STAR_POS = 0x1000,
    F_H = 0x2000,
    F_L = 0x4000,
    F_LL = 0x8000,
    F_OCTAL = 0x10000,
    F_HEX = 0x20000,
    F_HEX_UPPER = 0x40000,
    F_FLOAT_UPPER = 0x80000,
    F_PERCENT = 0x100000,
    F_P_WIDTH = 0x200000,
    F_P_PREC = 0x400000,
};

constexpr int32_t kInline = 10;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal number; false when it does not fit in 31 bits.
bool read_number(const char*& p, int32_t* out) {
    int64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) {
            return false;
        }
        ++p;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Reads "digits$" at p; true with the number when present (p moved past it).
bool read_position(const char*& p, int32_t* out, bool* bad) {
    const char* q = p;
    if (!is_digit(*q)) {
        return false;
    }
    int32_t n = 0;
    if (!read_number(q, &n)) {
        *bad = true;
        return false;
    }
    if (*q != '$') {
        return false;
    }
    if (n == 0) {
        *bad = true;
        return false;
    }
    p = q + 1;
    *out = n;
    return true;
}

void ctx_init(gtw_vsnprintf_ctx* ctx, nqs_cs_t cs, const char* fmt) {
    ctx->cs = cs;
    ctx->specs = ctx->spec_room;
    ctx->nspecs = 0;
    ctx->args = ctx->arg_room;
    ctx->format = fmt;
    ctx->spec_capacity = kInline;
    ctx->nargs = 0;
    ctx->parsed = 0;
}

gtw_printf_spec* add_spec(gtw_vsnprintf_ctx* ctx) {
    if (ctx->nspecs == ctx->spec_capacity) {
        const int32_t cap = ctx->specs == ctx->spec_room ? 20 : ctx->spec_capacity + 10;
        auto* grown = static_cast<gtw_printf_spec*>(std::malloc(sizeof(gtw_printf_spec) * cap));
        if (grown == nullptr) {
            return nullptr;
        }
        std::memcpy(grown, ctx->specs, sizeof(gtw_printf_spec) * ctx->nspecs);
        if (ctx->specs != ctx->spec_room) {
            std::free(ctx->specs);
        }
        ctx->specs = grown;
        ctx->spec_capacity = cap;
    }
    return &ctx->specs[ctx->nspecs++];
}

// Parses one item after its "%"; p ends behind the conversion character.
bool parse_item(const char*& p, gtw_printf_spec* s) {
    bool bad = false;
    int32_t n = 0;
    if (read_position(p, &n, &bad)) {
        s->index = n;
        s->flags |= F_POSITIONAL;
    } else if (bad) {
        return false;
    }
    for (;; ++p) {
        const char c = *p;
        if (c == '-') {
            s->flags |= F_LEFT;
        } else if (c == '+') {
            s->flags |= F_PLUS;
        } else if (c == ' ') {
            s->flags |= F_BLANK;
        } else if (c == '#') {
            s->flags |= F_ALT;
        } else if (c == '\'') {
            s->flags |= F_QUOTE;
        } else if (c == '0' && !(s->flags & F_ZERO)) {
            s->flags |= F_ZERO;
        } else {
            break;
        }
    }
    if (s->flags & F_LEFT) {
        s->flags &= ~F_ZERO;
    }
    const bool positional = (s->flags & F_POSITIONAL) != 0;
    if (is_digit(*p)) {
        if (!read_number(p, &s->width)) {
            return false;
        }
        s->flags |= F_WIDTH;
        if (*p == '*') {
            return false;
        }
    } else if (*p == '*') {
        ++p;
        s->flags |= F_WIDTH_STAR;
        if (positional && read_position(p, &n, &bad)) {
            s->width = n;
            s->flags |= F_WIDTH_STAR_POS;
        } else if (bad) {
            return false;
        }
    }
    if (*p == '.') {
        ++p;
        if (is_digit(*p)) {
            if (!read_number(p, &s->precision)) {
                return false;
            }
            s->flags |= F_PREC;
            if (*p == '*') {
                return false;
            }
        } else if (*p == '*') {
            ++p;
            s->flags |= F_PREC_STAR;
            if (positional && read_position(p, &n, &bad)) {
                s->precision = n;
                s->flags |= F_PREC_STAR_POS;
            } else if (bad) {
                return false;
            }
        } else {
            s->precision = 0;
            s->flags |= F_PREC;
        }
    }
    switch (*p) {
        case 'h':
            s->flags |= F_H;
            ++p;
            break;
        case 'l':
            ++p;
            if (*p == 'l') {
                s->flags |= F_LL;
                ++p;
            } else {
                s->flags |= F_L;
            }
            break;
        case 'L':
        case 'q':
            s->flags |= F_LL;
            ++p;
            break;
        default:
            break;
    }
    const uint32_t len = s->flags & (F_H | F_L | F_LL);
    const char conv = *p;
    if (conv == 'h' || conv == 'l' || conv == 'L' || conv == 'q' || conv == '\0') {
        return false;
    }
    ++p;
    auto int_type = [&](bool is_signed) {
        if (len == F_H) {
            return is_signed ? T_SHORT : T_USHORT;
        }
        if (len == F_L) {
            return is_signed ? T_LONG : T_ULONG;
        }
        if (len == F_LL) {
            return is_signed ? T_LLONG : T_ULLONG;
        }
        return is_signed ? T_INT : T_UINT;
    };
    switch (conv) {
        case 'c':
            s->type = T_CHAR;
            break;
        case 'C':
            s->type = T_WCHAR;
            break;
        case 's':
            s->type = T_STR;
            break;
        case 'S':
            s->type = T_WSTR;
            break;
        case 'd':
        case 'i':
            s->type = int_type(true);
            break;
        case 'o':
            s->type = int_type(false);
            s->flags |= F_OCTAL;
            break;
        case 'u':
            s->type = int_type(false);
            break;
        case 'x':
            s->type = int_type(false);
            s->flags |= F_HEX;
            break;
        case 'X':
            s->type = int_type(false);
            s->flags |= F_HEX_UPPER;
            break;
        case 'p':
            s->type = T_PTR;
            s->flags |= F_HEX_UPPER | F_P_WIDTH | F_P_PREC;
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            if (len == F_H || len == F_L) {
                return false;
            }
            const bool ld = len == F_LL;
            if (conv == 'e' || conv == 'E') {
                s->type = ld ? T_LE : T_E;
            } else if (conv == 'f') {
                s->type = ld ? T_LF : T_F;
            } else {
                s->type = ld ? T_LG : T_G;
            }
            if (conv == 'E' || conv == 'G') {
                s->flags |= F_FLOAT_UPPER;
            }
            break;
        }
        case '%':
            s->type = T_PERCENT;
            s->flags |= F_PERCENT;
            break;
        default:
            return false;
    }
    return true;
}

bool use_arg_slow(gtw_vsnprintf_ctx* ctx, int32_t num, int32_t type, int32_t limit);

// Records that argument number `num` is used with `type`; the first use decides.
inline bool use_arg(gtw_vsnprintf_ctx* ctx, int32_t num, int32_t type, int32_t limit) {
    if (num >= 1 && num < kInline && num <= limit) {
        if (num > ctx->nargs) {
            ctx->nargs = num;
        }
        if (ctx->args[num].type == T_NONE) {
            ctx->args[num].type = type;
        }
        return true;
    }
    return use_arg_slow(ctx, num, type, limit);
}

bool use_arg_slow(gtw_vsnprintf_ctx* ctx, int32_t num, int32_t type, int32_t limit) {
    if (num < 1 || num > limit) {
        return false;
    }
    if (num >= kInline && ctx->args == ctx->arg_room) {
        // Grow to the largest number that can still be valid.
        auto* grown =
            static_cast<gtw_printf_arg*>(std::malloc(sizeof(gtw_printf_arg) * (limit + 1)));
        if (grown == nullptr) {
            return false;
        }
        std::memcpy(grown, ctx->arg_room, sizeof(ctx->arg_room));
        for (int32_t k = kInline; k <= limit; ++k) {
            grown[k].type = T_NONE;
        }
        ctx->args = grown;
    }
    if (num > ctx->nargs) {
        ctx->nargs = num;
    }
    if (ctx->args[num].type == T_NONE) {
        ctx->args[num].type = type;
    }
    return true;
}

// Bare conversions ("%d", "%s", ...): index into the two tables below.
constexpr auto kBare = [] {
    std::array<uint8_t, 256> t{};
    const char conv[] = "csdiuxXo%";
    for (int i = 0; conv[i] != '\0'; ++i) {
        t[static_cast<unsigned char>(conv[i])] = static_cast<uint8_t>(i + 1);
    }
    return t;
}();
constexpr int32_t kBareType[] = {T_NONE, T_CHAR, T_STR,  T_INT,  T_INT,
                                 T_UINT, T_UINT, T_UINT, T_UINT, T_PERCENT};
constexpr uint32_t kBareFlags[] = {0, 0, 0, 0, 0, 0, F_HEX, F_HEX_UPPER, F_OCTAL, F_PERCENT};

int32_t parse(gtw_vsnprintf_ctx* ctx, nqs_cs_t cs, const char* fmt, va_list ap) {
    ctx_init(ctx, cs, fmt);
    if (fmt == nullptr) {
        return -1;
    }
    for (gtw_printf_arg& a : ctx->arg_room) {
        a.type = T_NONE;
    }
    // Pass 1: the items.
    bool any_positional = false;
    bool renumber = false;
    int32_t seq = 0;
    for (const char* p = fmt;; ++p) {
        while (*p != '%' && *p != '\0') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        gtw_printf_spec* s = add_spec(ctx);
        if (s == nullptr) {
            return -1;
        }
        *s = gtw_printf_spec{p, nullptr, T_NONE, 0, 0, 0, 0};
        ++p;
        // Most items are a bare conversion character.
        const uint8_t fast = kBare[static_cast<unsigned char>(*p)];
        if (fast != 0) {
            s->type = kBareType[fast];
            s->flags = kBareFlags[fast];
            ++p;
        } else if (!parse_item(p, s)) {
            return -1;
        }
        s->end = p;
        --p;
        if (s->type == T_PERCENT) {
            // "%%" reads no argument, whatever stands between the two marks.
            s->flags &=
                ~(F_POSITIONAL | F_WIDTH_STAR | F_WIDTH_STAR_POS | F_PREC_STAR | F_PREC_STAR_POS);
            continue;
        }
        if (s->flags & (F_POSITIONAL | F_WIDTH_STAR_POS | F_PREC_STAR_POS)) {
            any_positional = true;
            renumber = true;
        }
        // Sequential items within the inline argument room are numbered at
        // once; anything else is left to the numbering pass below.
        if (!renumber) {
            if (seq + 3 >= kInline) {
                renumber = true;
            } else {
                if (s->flags & F_WIDTH_STAR) {
                    s->width = ++seq;
                    ctx->args[seq].type = T_WIDTH;
                }
                if (s->flags & F_PREC_STAR) {
                    s->precision = ++seq;
                    ctx->args[seq].type = T_WIDTH;
                }
                s->index = ++seq;
                ctx->args[seq].type = s->type;
                ctx->nargs = seq;
            }
        }
    }
    if (renumber) {
        for (gtw_printf_arg& a : ctx->arg_room) {
            a.type = T_NONE;
        }
        ctx->nargs = 0;
    }
    // Pass 2: numbering. Every item names at most three numbers, which bounds
    // the highest number that a valid format can have.
    const int64_t limit64 = int64_t{ctx->nspecs} * 3;
    const int32_t limit = limit64 > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<int32_t>(limit64);
    int32_t counter = 0;
    int32_t highest_explicit = 0;
    for (int32_t i = 0; renumber && i < ctx->nspecs; ++i) {
        gtw_printf_spec* s = &ctx->specs[i];
        if (s->type == T_PERCENT) {
            continue;
        }
        if (s->flags & F_WIDTH_STAR) {
            if (s->flags & F_WIDTH_STAR_POS) {
                counter = s->width;
                if (counter > highest_explicit) {
                    highest_explicit = counter;
                }
            } else {
                s->width = ++counter;
            }
            if (!use_arg(ctx, s->width, T_WIDTH, limit)) {
                return -1;
            }
        }
        if (s->flags & F_PREC_STAR) {
            if (s->flags & F_PREC_STAR_POS) {
                counter = s->precision;
                if (counter > highest_explicit) {
                    highest_explicit = counter;
                }
            } else {
                s->precision = ++counter;
            }
            if (!use_arg(ctx, s->precision, T_WIDTH, limit)) {
                return -1;
            }
        }
        if (s->flags & F_POSITIONAL) {
            counter = s->index;
            if (counter > highest_explicit) {
                highest_explicit = counter;
            }
        } else {
            s->index = ++counter;
        }
        if (!use_arg(ctx, s->index, s->type, limit)) {
            return -1;
        }
    }
    if (any_positional) {
        // Every number up to the highest explicit one must be named explicitly.
        for (int32_t num = 1; num <= highest_explicit; ++num) {
            bool named = false;
            for (int32_t i = 0; i < ctx->nspecs && !named; ++i) {
                const gtw_printf_spec& s = ctx->specs[i];
                named = ((s.flags & F_POSITIONAL) && s.index == num) ||
                        ((s.flags & F_WIDTH_STAR_POS) && s.width == num) ||
                        ((s.flags & F_PREC_STAR_POS) && s.precision == num);
            }
            if (!named) {
                return -1;
            }
        }
    }
    // Pass 3: fetch the arguments in number order.
    for (int32_t num = 1; num <= ctx->nargs; ++num) {
        gtw_printf_arg& a = ctx->args[num];
        switch (a.type) {
            case T_NONE:
                return -1;  // a gap below a used number
            case T_CHAR:
            case T_WCHAR:
            case T_INT:
                a.value.i = va_arg(ap, int);
                break;
            case T_SHORT:
                a.value.i = static_cast<short>(va_arg(ap, int));
                break;
            case T_USHORT:
                a.value.u = static_cast<unsigned short>(va_arg(ap, int));
                break;
            case T_UINT:
            case T_WIDTH:
                a.value.u = va_arg(ap, unsigned int);
                break;
            case T_LONG:
                a.value.i = va_arg(ap, long);
                break;
            case T_ULONG:
                a.value.u = va_arg(ap, unsigned long);
                break;
            case T_LLONG:
                a.value.i = va_arg(ap, long long);
                break;
            case T_ULLONG:
                a.value.u = va_arg(ap, unsigned long long);
                break;
            case T_STR:
            case T_WSTR:
            case T_PTR:
                a.value.p = va_arg(ap, const void*);
                break;
            case T_E:
            case T_F:
            case T_G:
                a.value.d = va_arg(ap, double);
                break;
            case T_LE:
            case T_LF:
            case T_LG:
                a.value.ld = va_arg(ap, long double);
                break;
            default:
                return -1;
        }
    }
    ctx->parsed = 1;
    return 0;
}

// Output with exact truncation: writes at most `room` bytes, counts them all.
struct Out {
    char* buf;
    int64_t room;  // bytes that may still be written (size - 1 in total)
    int64_t count = 0;

    void put(const char* s, int64_t n) {
        if (room > 0 && n > 0) {
            const int64_t k = n < room ? n : room;
            if (k <= 8) {
                for (int64_t i = 0; i < k; ++i) {
                    buf[i] = s[i];
                }
            } else {
                std::memcpy(buf, s, static_cast<size_t>(k));
            }
            buf += k;
            room -= k;
        }
        count += n;
    }
    void put1(char c) {
        if (room > 0) {
            *buf++ = c;
            --room;
        }
        ++count;
    }
    void fill(char c, int64_t n) {
        if (n <= 0) {
            return;
        }
        if (room > 0) {
            const int64_t k = n < room ? n : room;
            std::memset(buf, c, static_cast<size_t>(k));
            buf += k;
            room -= k;
        }
        count += n;
    }
};

// Digits of v in base 8, 10 or 16, written backwards ending at `end`.
char* to_digits(uint64_t v, int base, bool upper, char* end) {
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = end;
    if (base == 10) {
        while (v >= 100) {
            const unsigned r = static_cast<unsigned>(v % 100);
            v /= 100;
            p -= 2;
            p[0] = kPairs[2 * r];
            p[1] = kPairs[2 * r + 1];
        }
        if (v >= 10) {
            p -= 2;
            p[0] = kPairs[2 * v];
            p[1] = kPairs[2 * v + 1];
        } else if (v > 0) {
            *--p = static_cast<char>('0' + v);
        }
    } else {
        const char* digits = upper ? kUpper : kLower;
        const int shift = base == 16 ? 4 : 3;
        const unsigned mask = static_cast<unsigned>(base - 1);
        while (v != 0) {
            *--p = digits[v & mask];
            v >>= shift;
        }
    }
    return p;
}

void render_integer(Out& out, int32_t type, uint32_t flags, const gtw_printf_arg& a, int64_t width,
                    bool has_prec, int64_t prec) {
    const bool is_signed = type == T_SHORT || type == T_INT || type == T_LONG || type == T_LLONG;
    uint64_t mag;
    bool negative = false;
    if (is_signed) {
        negative = a.value.i < 0;
        mag = negative ? 0 - static_cast<uint64_t>(a.value.i) : static_cast<uint64_t>(a.value.i);
    } else if (type == T_UINT) {
        mag = a.value.u & 0xFFFFFFFFu;
    } else if (type == T_USHORT) {
        mag = a.value.u & 0xFFFFu;
    } else {
        mag = a.value.u;
    }
    if (type == T_PTR) {
        if (!has_prec || prec < 16) {
            prec = 16;
        }
        has_prec = true;
    }
    int base = 10;
    if (flags & F_OCTAL) {
        base = 8;
    } else if (flags & (F_HEX | F_HEX_UPPER)) {
        base = 16;
    }
    if (!has_prec) {
        prec = 1;
    }
    char digits_buf[32];
    char* end = digits_buf + sizeof digits_buf;
    char* digits = to_digits(mag, base, (flags & F_HEX_UPPER) != 0, end);
    int64_t ndigits = end - digits;
    char prefix[2];
    int nprefix = 0;
    if (is_signed) {
        if (negative) {
            prefix[nprefix++] = '-';
        } else if (flags & F_PLUS) {
            prefix[nprefix++] = '+';
        } else if (flags & F_BLANK) {
            prefix[nprefix++] = ' ';
        }
    } else if ((flags & F_ALT) && mag != 0) {
        if (base == 16) {
            prefix[nprefix++] = '0';
            prefix[nprefix++] = (flags & F_HEX_UPPER) ? 'X' : 'x';
        } else if (base == 8 && prec <= ndigits) {
            prec = ndigits + 1;  // the first digit becomes a 0
        }
    }
    const int64_t zeros = prec > ndigits ? prec - ndigits : 0;
    const int64_t body = nprefix + zeros + ndigits;
    const int64_t pad = width > body ? width - body : 0;
    const bool zero_pad = (flags & F_ZERO) && !has_prec && !(flags & F_LEFT);
    if (!(flags & F_LEFT) && !zero_pad) {
        out.fill(' ', pad);
    }
    out.put(prefix, nprefix);
    if (zero_pad) {
        out.fill('0', pad);
    }
    out.fill('0', zeros);
    out.put(digits, ndigits);
    if (flags & F_LEFT) {
        out.fill(' ', pad);
    }
}

bool render_float(Out& out, int32_t type, uint32_t flags, const gtw_printf_arg& a, int64_t width,
                  bool has_prec, int64_t prec) {
    char f[24];
    int n = 0;
    f[n++] = '%';
    if (flags & F_ZERO) {
        f[n++] = '0';
    }
    if (flags & F_ALT) {
        f[n++] = '#';
    }
    if (flags & F_LEFT) {
        f[n++] = '-';
    }
    if (flags & F_BLANK) {
        f[n++] = ' ';
    }
    if (flags & F_PLUS) {
        f[n++] = '+';
    }
    if (flags & F_QUOTE) {
        f[n++] = '\'';
    }
    const bool has_width = width > 0;
    if (has_width) {
        f[n++] = '*';
    }
    if (has_prec) {
        f[n++] = '.';
        f[n++] = '*';
    }
    const bool ld = type >= T_LE;
    if (ld) {
        f[n++] = 'L';
    }
    const bool upper = (flags & F_FLOAT_UPPER) != 0;
    switch (type) {
        case T_E:
        case T_LE:
            f[n++] = upper ? 'E' : 'e';
            break;
        case T_F:
        case T_LF:
            f[n++] = 'f';
            break;
        default:
            f[n++] = upper ? 'G' : 'g';
            break;
    }
    f[n] = '\0';
    if (width > INT32_MAX || prec > INT32_MAX) {
        return false;
    }
    const int w = static_cast<int>(width);
    const int pr = static_cast<int>(prec);
    // The C runtime writes straight into the room that is left (plus the byte
    // that the final terminator owns); what does not fit is only counted.
    char* dst = out.room > 0 ? out.buf : nullptr;
    const size_t size = out.room > 0 ? static_cast<size_t>(out.room) + 1 : 0;
    int len;
    constexpr uint32_t kFloatFlags = F_ZERO | F_ALT | F_LEFT | F_BLANK | F_PLUS | F_QUOTE;
    if (!ld && !has_width && (flags & kFloatFlags) == 0) {
        // The plain forms ("%e", "%.3f") need none of printf's machinery.
        char g[16];
        int m = 0;
        g[m++] = '%';
        if (has_prec) {
            g[m++] = '.';
            char digits[12];
            char* e = digits + sizeof digits;
            char* d = to_digits(static_cast<uint64_t>(pr), 10, false, e);
            if (d == e) {
                *--d = '0';
            }
            while (d != e) {
                g[m++] = *d++;
            }
        }
        g[m++] = f[n - 1];
        g[m] = '\0';
        len = strfromd(dst, size, g, a.value.d);
    } else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (ld) {
        if (has_width && has_prec) {
            len = std::snprintf(dst, size, f, w, pr, a.value.ld);
        } else if (has_width) {
            len = std::snprintf(dst, size, f, w, a.value.ld);
        } else if (has_prec) {
            len = std::snprintf(dst, size, f, pr, a.value.ld);
        } else {
            len = std::snprintf(dst, size, f, a.value.ld);
        }
    } else {
        if (has_width && has_prec) {
            len = std::snprintf(dst, size, f, w, pr, a.value.d);
        } else if (has_width) {
            len = std::snprintf(dst, size, f, w, a.value.d);
        } else if (has_prec) {
            len = std::snprintf(dst, size, f, pr, a.value.d);
        } else {
            len = std::snprintf(dst, size, f, a.value.d);
        }
    }
#pragma GCC diagnostic pop
    if (len < 0) {
        return false;
    }
    const int64_t k = len < out.room ? len : out.room;
    if (k > 0) {
        out.buf += k;
        out.room -= k;
    }
    out.count += len;
    return true;
}

// Byte length of the wide text in the code set, limited by the precision.
// Returns -1 when a unit cannot be encoded.
int64_t wide_length(nqs_cs_t cs, const nqs_wchar* ws, bool has_prec, int64_t prec) {
    int64_t total = 0;
    char mb[16];
    for (const nqs_wchar* w = ws; *w != 0; ++w) {
        const int k = nqs_wctomb(cs, mb, *w);
        if (k < 0) {
            return -1;
        }
        if (has_prec && total + k > prec) {
            break;
        }
        total += k;
    }
    return total;
}

bool render_wide(Out& out, nqs_cs_t cs, const nqs_wchar* ws, int64_t limit) {
    char mb[16];
    nqs_wctomb(cs, nullptr, 0);
    int64_t done = 0;
    for (const nqs_wchar* w = ws; *w != 0; ++w) {
        const int k = nqs_wctomb(cs, mb, *w);
        if (k < 0) {
            return false;
        }
        if (done + k > limit) {
            break;
        }
        if (k <= out.room) {
            out.put(mb, k);
        } else {
            // Cut on a character boundary: nothing of a character that does not fit.
            out.room = 0;
            out.count += k;
        }
        done += k;
    }
    return true;
}

int32_t render(const gtw_vsnprintf_ctx* ctx, char* buf, int32_t size) {
    Out out{buf, size > 0 ? int64_t{size} - 1 : 0};
    if ((size > 0 && buf == nullptr) || !ctx->parsed) {
        return -1;
    }
    const char* lit = ctx->format;
    bool ok = true;
    for (int32_t i = 0; i < ctx->nspecs && ok; ++i) {
        const gtw_printf_spec& s = ctx->specs[i];
        out.put(lit, s.start - lit);
        lit = s.end;
        int64_t width = 0;
        bool left = (s.flags & F_LEFT) != 0;
        if (s.flags & F_WIDTH) {
            width = s.width;
        } else if (s.flags & F_WIDTH_STAR) {
            const int32_t w = static_cast<int32_t>(ctx->args[s.width].value.u);
            if (w < 0) {
                left = true;
                width = -int64_t{w};
            } else {
                width = w;
            }
        }
        bool has_prec = false;
        int64_t prec = 0;
        if (s.flags & F_PREC) {
            has_prec = true;
            prec = s.precision;
        } else if (s.flags & F_PREC_STAR) {
            const int32_t pv = static_cast<int32_t>(ctx->args[s.precision].value.u);
            if (pv >= 0) {
                has_prec = true;
                prec = pv;
            }
        }
        const uint32_t flags = left ? ((s.flags | F_LEFT) & ~F_ZERO) : s.flags;
        const gtw_printf_arg& a = ctx->args[s.type == T_PERCENT ? 0 : s.index];
        auto pad_around = [&](int64_t body, auto&& emit) {
            const int64_t pad = width > body ? width - body : 0;
            if (!left) {
                out.fill(' ', pad);
            }
            const bool r = emit();
            if (left) {
                out.fill(' ', pad);
            }
            return r;
        };
        switch (s.type) {
            case T_PERCENT:
            case T_CHAR: {
                const char c = s.type == T_PERCENT ? '%' : static_cast<char>(a.value.i);
                pad_around(1, [&] {
                    out.put(&c, 1);
                    return true;
                });
                break;
            }
            case T_STR: {
                const char* str = static_cast<const char*>(a.value.p);
                int64_t n = 0;
                if (str != nullptr) {
                    n = has_prec ? static_cast<int64_t>(strnlen(str, static_cast<size_t>(prec)))
                                 : static_cast<int64_t>(std::strlen(str));
                }
                pad_around(n, [&] {
                    out.put(str, n);
                    return true;
                });
                break;
            }
            case T_WCHAR: {
                char mb[16];
                nqs_wctomb(ctx->cs, nullptr, 0);
                const int k = nqs_wctomb(ctx->cs, mb, static_cast<nqs_wchar>(a.value.i));
                if (k < 0) {
                    ok = false;
                    break;
                }
                pad_around(k, [&] {
                    out.put(mb, k);
                    return true;
                });
                break;
            }
            case T_WSTR: {
                const auto* ws = static_cast<const nqs_wchar*>(a.value.p);
                if (ws == nullptr) {
                    out.fill(' ', width);
                    break;
                }
                nqs_wctomb(ctx->cs, nullptr, 0);
                const int64_t n = wide_length(ctx->cs, ws, has_prec, prec);
                if (n < 0) {
                    ok = false;
                    break;
                }
                ok = pad_around(n, [&] { return render_wide(out, ctx->cs, ws, n); });
                break;
            }
            case T_E:
            case T_F:
            case T_G:
            case T_LE:
            case T_LF:
            case T_LG:
                ok = render_float(out, s.type, flags, a, width, has_prec, prec);
                break;
            default:
                render_integer(out, s.type, flags, a, width, has_prec, prec);
                break;
        }
    }
    if (ok) {
        out.put(lit, static_cast<int64_t>(std::strlen(lit)));
    }
    if (size > 0) {
        *out.buf = '\0';
    }
    if (!ok || out.count > INT32_MAX) {
        return -1;
    }
    return static_cast<int32_t>(out.count);
}

int32_t format_into(char* buf, int32_t size, nqs_cs_t cs, const char* fmt, va_list ap) {
    gtw_vsnprintf_ctx ctx;
    int32_t r = parse(&ctx, cs, fmt, ap);
    if (r == 0) {
        r = render(&ctx, buf, size);
    }
    gtw_vsnprintf_done(&ctx);
    return r;
}

int32_t format_alloc(char** out, nqs_cs_t cs, const char* fmt, va_list ap) {
    if (out == nullptr) {
        return -1;
    }
    gtw_vsnprintf_ctx ctx;
    if (parse(&ctx, cs, fmt, ap) != 0) {
        gtw_vsnprintf_done(&ctx);
        return -1;
    }
    int32_t n = render(&ctx, nullptr, 0);
    char* text = n < 0 ? nullptr : static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (text != nullptr && render(&ctx, text, n + 1) != n) {
        std::free(text);
        text = nullptr;
    }
    gtw_vsnprintf_done(&ctx);
    *out = text;
    return text == nullptr ? -1 : n;
}

}  // namespace

extern "C" {

int32_t gtw_vsnprintf_parse(gtw_vsnprintf_ctx* ctx, nqs_cs_t cs, const char* fmt, va_list ap) {
    return parse(ctx, cs, fmt, ap);
}

int32_t gtw_vsnprintf_render(const gtw_vsnprintf_ctx* ctx, char* buf, int32_t size) {
    return render(ctx, buf, size);
}

void gtw_vsnprintf_done(gtw_vsnprintf_ctx* ctx) {
    if (ctx->specs != ctx->spec_room) {
        std::free(ctx->specs);
        ctx->specs = ctx->spec_room;
    }
    if (ctx->args != ctx->arg_room) {
        std::free(ctx->args);
        ctx->args = ctx->arg_room;
    }
    ctx->nspecs = 0;
    ctx->nargs = 0;
    ctx->parsed = 0;
}

int32_t gtw_vsnprintf(char* buf, int32_t size, const char* fmt, va_list ap) {
    return format_into(buf, size, nullptr, fmt, ap);
}

int32_t gtw_vsnprintf_cs(char* buf, int32_t size, nqs_cs_t cs, const char* fmt, va_list ap) {
    return format_into(buf, size, cs, fmt, ap);
}

int32_t gtw_vsnprintf_lcp(char* buf, int32_t size, const char* fmt, va_list ap) {
    return format_into(buf, size, gtwsvc_get_local_code_page(), fmt, ap);
}

int32_t gtw_vsnprintf_utf8(char* buf, int32_t size, const char* fmt, va_list ap) {
    return format_into(buf, size, gtwsvc_get_utf8_code_page(), fmt, ap);
}

int32_t gtw_snprintf(char* buf, int32_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_into(buf, size, nullptr, fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_snprintf_cs(char* buf, int32_t size, nqs_cs_t cs, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_into(buf, size, cs, fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_snprintf_lcp(char* buf, int32_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_into(buf, size, gtwsvc_get_local_code_page(), fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_snprintf_utf8(char* buf, int32_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_into(buf, size, gtwsvc_get_utf8_code_page(), fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_vasprintf(char** out, const char* fmt, va_list ap) {
    return format_alloc(out, nullptr, fmt, ap);
}

int32_t gtw_vasprintf_cs(char** out, nqs_cs_t cs, const char* fmt, va_list ap) {
    return format_alloc(out, cs, fmt, ap);
}

int32_t gtw_vasprintf_lcp(char** out, const char* fmt, va_list ap) {
    return format_alloc(out, gtwsvc_get_local_code_page(), fmt, ap);
}

int32_t gtw_vasprintf_utf8(char** out, const char* fmt, va_list ap) {
    return format_alloc(out, gtwsvc_get_utf8_code_page(), fmt, ap);
}

int32_t gtw_asprintf(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_alloc(out, nullptr, fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_asprintf_cs(char** out, nqs_cs_t cs, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_alloc(out, cs, fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_asprintf_lcp(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_alloc(out, gtwsvc_get_local_code_page(), fmt, ap);
    va_end(ap);
    return r;
}

int32_t gtw_asprintf_utf8(char** out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t r = format_alloc(out, gtwsvc_get_utf8_code_page(), fmt, ap);
    va_end(ap);
    return r;
}

void gtw_asprintf_free(char* s) {
    std::free(s);
}

void gtwmsg_free(char* s) {
    std::free(s);
}

}  // extern "C"
