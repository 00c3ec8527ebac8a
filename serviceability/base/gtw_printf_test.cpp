/*
 * Checks the printf engine in two ways: against glibc's snprintf as an oracle where both share
 * rules, and against literal results where the engine goes its own way. SAME_AS_GLIBC repeats a
 * call at six buffer sizes and compares the count and the whole prefilled arrays, so a byte
 * written past the size shows up. Fmt turns one call into a string, with "<-1>" for a rejected
 * format. Later tests cover wide output, the allocating forms and the separate parse, render and
 * release steps, which share one context and must run in that order. A seeded random run against
 * glibc closes the file.
 */
#include "serviceability/base/gtw_printf.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

// Several cases below are formats that the compiler's checker rejects on
// purpose (positional gaps, "%n", wide strings of 16-bit units).
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wformat-invalid-specifier"
#pragma clang diagnostic ignored "-Wformat-pedantic"
#else
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif

namespace {

// Declared apart from its definition because GCC does not accept the format attribute on a
// function definition.
std::string Fmt(const char* fmt, ...) GTW_PRINTF_LIKE(1, 2);
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int32_t n = gtw_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return "<-1>";
    }
    // The count is that of the complete output and may exceed the buffer, so it is capped at the
    // 511 bytes that were stored. Building from a length rather than from the terminator also
    // keeps NUL bytes.
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

// Runs both engines on the same arguments into buffers of several sizes and
// compares the results and the bytes written (including what was not touched).
#define SAME_AS_GLIBC(fmt, ...)                                                                \
    do {                                                                                       \
        for (int32_t size : {0, 1, 2, 5, 11, 400}) {                                           \
            char ours[512], theirs[512];                                                       \
            std::memset(ours, '@', sizeof ours);                                               \
            std::memset(theirs, '@', sizeof theirs);                                           \
            const int32_t r1 = gtw_snprintf(ours, size, fmt, __VA_ARGS__);                     \
            const int r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt, __VA_ARGS__); \
            ASSERT_EQ(r1, r2) << "format \"" << fmt << "\" size " << size;                     \
            ASSERT_EQ(0, std::memcmp(ours, theirs, sizeof ours))                               \
                << "format \"" << fmt << "\" size " << size << ": \"" << ours << "\" vs \""    \
                << theirs << "\"";                                                             \
        }                                                                                      \
    } while (0)

TEST(GtwPrintf, AgreesWithGlibcOnIntegers) {
    SAME_AS_GLIBC("%d|%i|%u", 42, -42, 42u);
    SAME_AS_GLIBC("[%5d][%-5d][%05d][%+d][% d][%+ d]", -42, -42, -42, 42, 42, 42);
    SAME_AS_GLIBC("[%5d][%-5d][%05d][%+05d][% 05d]", 42, 42, 42, 42, 42);
    // Precision sets the least number of digits and turns the "0" flag off: "%08.3d" of 7 gives
    // five spaces and "007". Zero with precision 0 has no digits at all, so "%5.0d" gives five
    // spaces.
    SAME_AS_GLIBC("[%.3d][%8.3d][%-8.3d][%08.3d][%.0d][%.d][%5.0d]", 7, -7, 7, 7, 0, 0, 0);
    SAME_AS_GLIBC("[%x][%X][%o][%#x][%#X][%#o][%#x][%#o]", 255u, 255u, 8u, 255u, 255u, 8u, 0u, 0u);
    SAME_AS_GLIBC("[%#10x][%#-10x][%#010x][%#.5x][%#10.5x][%#.5o][%#5o]", 255u, 255u, 255u, 255u,
                  255u, 8u, 8u);
    // "h" cuts the promoted int back to 16 bits: 70000 - 65536 prints as 4464, and 0x12345 as
    // 2345.
    SAME_AS_GLIBC("[%hd][%hu][%hx][%hd]", 70000, 70000, 0x12345, -1);
    SAME_AS_GLIBC("[%ld][%lu][%lx][%li]", LONG_MIN, ULONG_MAX, 0xdeadbeefcafeL, 123L);
    SAME_AS_GLIBC("[%lld][%llu][%llx][%llX][%llo]", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefLL,
                  0xfedcba987654321ULL, 0777ULL);
    SAME_AS_GLIBC("[%20lld][%-20lld][%020lld][%+.25lld]", 1234567890123LL, -5LL, -5LL, 9LL);
    SAME_AS_GLIBC("[%d][%d][%u][%x]", INT_MIN, INT_MAX, UINT_MAX, UINT_MAX);
    // Thirteen items exceed the ten entries of spec_room and arg_room in the context.
    SAME_AS_GLIBC("%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
}

TEST(GtwPrintf, AgreesWithGlibcOnTextAndStars) {
    SAME_AS_GLIBC("[%s][%10s][%-10s][%.2s][%10.2s][%-10.2s][%.0s]", "abc", "abc", "abc", "abc",
                  "abc", "abc", "abc");
    SAME_AS_GLIBC("[%c][%3c][%-3c][%%][%s]", 'x', 'y', 'z', "");
    // Stars read an int before the value. Width -6 means "-" with width 6, so 3 is followed by
    // five spaces; precision -1 counts as none given, so 6 prints plainly.
    SAME_AS_GLIBC("[%*d][%-*d][%*d][%.*d][%.*d][%*.*s]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6, 8, 2,
                  "abcdef");
    SAME_AS_GLIBC("%s and %s, %s", "one", "two", "three");
    // The macro pastes a comma before its variable arguments and so needs at least one; the empty
    // string serves as that argument.
    SAME_AS_GLIBC("no items at all%s", "");
    SAME_AS_GLIBC("%c", 0);  // a NUL byte is output and counted
}

TEST(GtwPrintf, AgreesWithGlibcOnPositionalArguments) {
    SAME_AS_GLIBC("%2$s %1$s", "world", "hello");
    SAME_AS_GLIBC("%1$s %1$s %2$d", "x", 3);
    // Value, width and precision each name their argument: 42 with width 8 and precision 4 gives
    // four spaces and "0042".
    SAME_AS_GLIBC("%3$*1$.*2$d|", 8, 4, 42);
    SAME_AS_GLIBC("%1$d%%%2$d", 1, 2);
    SAME_AS_GLIBC("%10$d %9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9,
                  10);
    // A va_list can only be read front to back with the right types, so the int of the second item
    // has to be fetched before the 64-bit value of the first.
    SAME_AS_GLIBC("%2$lld %1$hd", 5, 1LL << 40);
}

TEST(GtwPrintf, AgreesWithGlibcOnFloatingPoint) {
    SAME_AS_GLIBC("[%f][%e][%g][%E][%G]", 3.14159, 31415.9, 0.0001234, 1e-10, 1e20);
    SAME_AS_GLIBC("[%08.3f][%-10.2e][%+g][% .0f][%#.0f][%#g]", -3.14159, 2.5, 1.0, 2.5, 3.0, 1.5);
    // 1e300 under "%10f" takes 308 characters: 301 digits, the point and six decimals. The whole
    // line still fits the largest size, 400.
    SAME_AS_GLIBC("[%*.*f][%.*e][%10f]", 12, 4, 2.0 / 3, 3, 12345.678, 1e300);
    SAME_AS_GLIBC("[%Lf][%Le][%.20Lg][%qf]", 1.5L, 2.25L, 1.0L / 3, 4.0L);
    SAME_AS_GLIBC("[%f][%e][%g]", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0);
    SAME_AS_GLIBC("%2$.*1$f", 2, 1.23456);
}

// Where the engine departs from glibc on purpose.
TEST(GtwPrintf, OwnRules) {
    int x = 0;
    void* p = reinterpret_cast<void*>(uintptr_t{0xABCDEF});
    EXPECT_EQ(Fmt("%p", p), "0000000000ABCDEF");
    EXPECT_EQ(Fmt("%#p", p), "0X0000000000ABCDEF");
    EXPECT_EQ(Fmt("%20p|", p), "    0000000000ABCDEF|");
    // A null string acts as an empty one, so the width still pads: "%5s" gives five spaces.
    EXPECT_EQ(Fmt("[%s][%5s][%.1s]", static_cast<const char*>(nullptr),
                  static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
              "[][     ][]");
    EXPECT_EQ(Fmt("%n", &x), "<-1>");
    EXPECT_EQ(Fmt("%zu", size_t{1}), "<-1>");
    EXPECT_EQ(Fmt("%hhd", 1), "<-1>");
    EXPECT_EQ(Fmt("%lf", 1.0), "<-1>");
    EXPECT_EQ(Fmt("%hf", 1.0), "<-1>");
    EXPECT_EQ(Fmt("%a", 1.0), "<-1>");
    // The "l" in "%ls" does not select wide text here: the argument is still read as a char
    // string.
    EXPECT_EQ(Fmt("%lc|%ls|%hs|%lp", 'a', "b", "c", p), "a|b|c|0000000000ABCDEF");
    EXPECT_EQ(Fmt("%#.0o|%#o", 0u, 0u), "|0");
    // "%%" with a width is padded like any other item: four spaces before the sign for 5, two
    // behind it for -3.
    EXPECT_EQ(Fmt("%5%|%-3%|"), "    %|%  |");
    // The star inside "%*%" takes no argument, so "%2$d" still finds 2, and "%3$%" does not demand
    // a third argument.
    EXPECT_EQ(Fmt("%1$d%*%%2$d|%3$%", 1, 2), "1%2|%");  // "%%" items read nothing
    EXPECT_EQ(Fmt("abc%"), "<-1>");
    EXPECT_EQ(Fmt("%ll"), "<-1>");
    // A width or precision is either digits or a star; a mix of both is rejected.
    EXPECT_EQ(Fmt("%5*d", 1, 2), "<-1>");
    EXPECT_EQ(Fmt("%.5*d", 1, 2), "<-1>");
    EXPECT_EQ(Fmt("%0$d", 1), "<-1>");
    EXPECT_EQ(Fmt("%00-5d", 1), "<-1>");  // the second "0" starts the width
    // After the flag "0", the rest "05" is the width 5. In "%00d" the second zero is a width of 0,
    // which pads nothing.
    EXPECT_EQ(Fmt("%005d|%00d", 1, 2), "00001|2");
    EXPECT_EQ(Fmt("%99999999999d", 1), "<-1>");
}

TEST(GtwPrintf, PartEdgeCases) {
    char buf[4];
    std::memset(buf, '@', sizeof buf);
    EXPECT_EQ(gtw_snprintf(buf, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");

    EXPECT_EQ(Fmt("%2$s %1$s", "a", "b"), "b a");
    // With no item naming argument 1 its type is unknown, and the list cannot be stepped over it
    // to reach argument 2.
    EXPECT_EQ(Fmt("%2$s", "a", "b"), "<-1>");  // argument 1 named by nobody
    EXPECT_EQ(Fmt("%1$s %s", "a", "b"), "a b");
    EXPECT_EQ(Fmt("%05d|%5d|%-5d|", -42, -42, -42), "-0042|  -42|-42  |");
    EXPECT_EQ(Fmt("%#x|%#x", 255u, 0u), "0xff|0");
    // Precision cancels zero padding for integers but not for floating conversions, hence zeros in
    // the first field and spaces in the second.
    EXPECT_EQ(Fmt("%08.3f|%08.3d", 3.14159, 7), "0003.142|     007");
    EXPECT_EQ(Fmt("[%.d][%.0d][%.s][%.0s]", 0, 0, "abc", "abc"), "[][][][]");
    EXPECT_EQ(Fmt("%2$s%%%1$s", "a", "b"), "b%a");
    EXPECT_EQ(Fmt("%1$s%%%s", "a", "b"), "a%b");
    // Positional widths count as named numbers.
    EXPECT_EQ(Fmt("%2$*1$d|", 4, 7), "   7|");
    EXPECT_EQ(Fmt("%3$d", 1, 2, 3), "<-1>");
}

// A rejected format, null included, fails before anything is written, not even a terminator. A
// failure while rendering is different: it can leave a terminated prefix, as
// UnencodableWideCharacter shows.
TEST(GtwPrintf, InvalidFormatLeavesBufferUntouched) {
    char buf[8] = "keep";
    EXPECT_EQ(gtw_snprintf(buf, sizeof buf, "%n", nullptr), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(gtw_snprintf(buf, sizeof buf, nullptr), -1);
    EXPECT_STREQ(buf, "keep");
}

// Size 0 writes nothing, so a null buffer is fine for measuring. Size 1 has room for the
// terminator alone.
TEST(GtwPrintf, SizeZeroAndOne) {
    char buf[2] = {'x', 'y'};
    EXPECT_EQ(gtw_snprintf(buf, 0, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(gtw_snprintf(nullptr, 0, "%s%d", "abc", 12345), 8);
    EXPECT_EQ(gtw_snprintf(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'y');
}

TEST(GtwPrintf, ManyItemsAndArguments) {
    // More than ten items and arguments move to the heap; the results stay right.
    std::string fmt, want;
    // Items name the arguments backwards, 40 down to 1, and each argument's value is its own
    // number, so a mixed-up fetch is visible in the text.
    for (int i = 1; i <= 40; ++i) {
        fmt += "%" + std::to_string(41 - i) + "$d,";
        want += std::to_string(41 - i) + ",";
    }
    char buf[512];
    EXPECT_EQ(gtw_snprintf(buf, sizeof buf, fmt.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                           14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                           32, 33, 34, 35, 36, 37, 38, 39, 40),
              static_cast<int32_t>(want.size()));
    EXPECT_EQ(buf, want);
}

TEST(GtwPrintf, HugeWidthIsCountedNotWritten) {
    char buf[8];
    EXPECT_EQ(gtw_snprintf(buf, sizeof buf, "%100000000d", 1), 100000000);
    EXPECT_STREQ(buf, "       ");
    // The width alone still fits an int32_t; the one digit of the second item pushes the total to
    // 2147483648, which the return type cannot hold.
    EXPECT_EQ(gtw_snprintf(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);  // over 2^31 - 1
}

TEST(GtwPrintf, WideConversionsInUtf8) {
    nqs_cs_t utf8 = nqs_get_utf8_cs();
    const char16_t text[] = u"\u00e9\u20acz";  // "é€z": 2 + 3 + 1 bytes
    char buf[32];
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "[%S]", text), 8);
    EXPECT_STREQ(buf,
                 "[\xc3\xa9\xe2\x82\xac"
                 "z]");
    // Precision and width both count bytes. Four bytes hold the 2-byte character but not the
    // 3-byte one after it, five hold both, and width 8 adds two spaces to the 6 bytes. With
    // brackets that is 4 + 7 + 10 = 21.
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "[%.4S][%.5S][%8S]", text, text, text), 21);
    EXPECT_STREQ(buf,
                 "[\xc3\xa9][\xc3\xa9\xe2\x82\xac][  \xc3\xa9\xe2\x82\xac"
                 "z]");
    // The cut falls on a character boundary.
    std::memset(buf, '@', sizeof buf);
    // Size 5 leaves 4 bytes for text. The first two characters need 5, so output stops after the
    // first, while the count stays at the full 6.
    EXPECT_EQ(gtw_snprintf_cs(buf, 5, utf8, "%S", text), 6);
    EXPECT_STREQ(buf, "\xc3\xa9");
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "%C|%-3C|", 0x20ac, 'a'), 8);
    EXPECT_STREQ(buf, "\xe2\x82\xac|a  |");
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "[%S]", static_cast<const char16_t*>(nullptr)),
              2);
    EXPECT_EQ(gtw_snprintf_utf8(buf, sizeof buf, "%S", text), 6);
}

// A character that the code set cannot encode fails the whole call.
TEST(GtwPrintf, UnencodableWideCharacter) {
    nqs_cs_t utf8 = nqs_get_utf8_cs();
    char buf[32];
    const char16_t lone[] = {u'a', 0xD800, 0};
    // 0xD800 is half of a surrogate pair and has no UTF-8 form. The literal in front of it is
    // already in the buffer by then; the "y" behind it is not.
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "x%Cy", 0xD800), -1);
    EXPECT_STREQ(buf, "x");  // a terminated prefix
    EXPECT_EQ(gtw_snprintf_cs(buf, sizeof buf, utf8, "%S", lone), -1);
    char* s = nullptr;
    EXPECT_EQ(gtw_asprintf_cs(&s, utf8, "%S", lone), -1);
    EXPECT_EQ(s, nullptr);
}

TEST(GtwPrintf, AllocatingForms) {
    char* s = nullptr;
    EXPECT_EQ(gtw_asprintf(&s, "%s-%05d", "id", 42), 8);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "id-00042");
    gtw_asprintf_free(s);

    const std::string big(5000, 'q');
    EXPECT_EQ(gtw_asprintf(&s, "<%s>", big.c_str()), 5002);
    EXPECT_EQ(std::string(s), "<" + big + ">");
    gtwmsg_free(s);

    // Any recognisable non-null value will do as a marker; it is only compared, never read through
    // or freed.
    char* untouched = reinterpret_cast<char*>(&s);
    char* out = untouched;
    EXPECT_EQ(gtw_asprintf(&out, "%n", nullptr), -1);
    EXPECT_EQ(out, untouched);

    EXPECT_EQ(gtw_asprintf_utf8(&s, "%C", 0xe9), 2);
    EXPECT_STREQ(s, "\xc3\xa9");
    gtw_asprintf_free(s);
}

TEST(GtwPrintf, ParseRenderTwice) {
    gtw_vsnprintf_ctx ctx;
    // The va_list ends before any rendering starts, so both renders must work from the values the
    // parse stored in the context. The null code set goes with a format that has no wide
    // conversion.
    auto parse = [&](const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int32_t r = gtw_vsnprintf_parse(&ctx, nullptr, fmt, ap);
        va_end(ap);
        return r;
    };
    ASSERT_EQ(parse("%s=%d", "key", 17), 0);
    // Measuring with size 0 does not use up the context: the same arguments are rendered again
    // below.
    EXPECT_EQ(gtw_vsnprintf_render(&ctx, nullptr, 0), 6);
    char buf[16];
    EXPECT_EQ(gtw_vsnprintf_render(&ctx, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "key=17");
    gtw_vsnprintf_done(&ctx);
    EXPECT_EQ(gtw_vsnprintf_render(&ctx, buf, sizeof buf), -1);  // released
    // A released context may be parsed into again, and it needs its release even when that parse
    // fails.
    ASSERT_EQ(parse("%n", nullptr), -1);
    EXPECT_EQ(gtw_vsnprintf_render(&ctx, buf, sizeof buf), -1);  // a failed parse renders nothing
    gtw_vsnprintf_done(&ctx);
}

}  // namespace

namespace {

// Random single-item formats of the conversions that glibc shares with this
// engine, with random flags, widths, precisions and values, against glibc.
TEST(GtwPrintf, RandomItemsAgreeWithGlibc) {
    // The fixed seed gives the same sequence in every run, so a reported mismatch can be
    // reproduced.
    std::mt19937_64 rng(20261219);
    const char* const flag_chars = "-+ #0";
    const char* const int_convs = "diuxXo";
    const char* const float_convs = "efgEG";
    const char* const lengths[] = {"", "h", "l", "ll"};
    char ours[256], theirs[256];
    for (int round = 0; round < 20000; ++round) {
        std::string fmt = "<%";
        bool zero = false;  // a second "0" would start the width here
        for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) {
            const char f = flag_chars[rng() % 5];
            // Dropping the repeat keeps the format valid: picks of "0", "0" and "-" give "0-",
            // where "00-" would be rejected by this engine.
            if (f == '0' && zero) {
                continue;
            }
            zero = zero || f == '0';
            fmt += f;
        }
        if (rng() % 2) {
            // The width may be 0. Without a flag "0" before it, that digit is itself read as the
            // flag.
            fmt += std::to_string(rng() % 25);
        }
        if (rng() % 2) {
            fmt += ".";
            // One time in four the "." stays bare, which means precision 0.
            if (rng() % 4) {
                fmt += std::to_string(rng() % 22);
            }
        }
        const int kind = static_cast<int>(rng() % 4);  // 0 integer, 1 float, 2 string, 3 char
        const int32_t size = static_cast<int32_t>(rng() % 40);
        int32_t r1;
        int r2;
        if (kind == 0) {
            const std::string length = lengths[rng() % 4];
            const char conv = int_convs[rng() % 6];
            fmt += length + conv + ">";
            // Shifting by 0 to 63 bits spreads the values over all magnitudes; unshifted ones
            // would nearly all be huge. One in eight is then forced to zero, where the precision
            // and "#" rules have their special cases.
            const uint64_t bits = rng() >> (rng() % 64);
            const uint64_t v = rng() % 8 == 0 ? 0 : bits;
            // glibc prints "0" for "#" octal zero with precision 0; this engine prints nothing.
            if (v == 0 && conv == 'o' && fmt.find('#') != std::string::npos) {
                continue;
            }
            // The argument must be passed in the type that the length modifier makes both engines
            // read. "h" shares the int branch because a short is promoted to int in a variable
            // argument list.
            if (length == "ll") {
                r1 = gtw_snprintf(ours, size, fmt.c_str(), static_cast<long long>(v));
                r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(),
                                   static_cast<long long>(v));
            } else if (length == "l") {
                r1 = gtw_snprintf(ours, size, fmt.c_str(), static_cast<long>(v));
                r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(),
                                   static_cast<long>(v));
            } else {
                r1 = gtw_snprintf(ours, size, fmt.c_str(), static_cast<int>(v));
                r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(),
                                   static_cast<int>(v));
            }
        } else if (kind == 1) {
            // No length modifier is added: "l" and "h" on floating conversions are invalid in this
            // engine, though glibc takes "%lf".
            fmt += std::string(1, float_convs[rng() % 5]) + ">";
            // The exponent runs from -90 to -11, so magnitudes stay at or below 2^52, 16 integer
            // digits, and the longest "%f" output remains short.
            const double v = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())),
                                        static_cast<int>(rng() % 80) - 90);
            r1 = gtw_snprintf(ours, size, fmt.c_str(), v);
            r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(), v);
        } else if (kind == 2) {
            fmt += "s>";
            static const char* const texts[] = {"", "a", "hello", "a longer text of words"};
            const char* t = texts[rng() % 4];
            r1 = gtw_snprintf(ours, size, fmt.c_str(), t);
            r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(), t);
        } else {
            fmt += "c>";
            const int c = 'A' + static_cast<int>(rng() % 26);
            r1 = gtw_snprintf(ours, size, fmt.c_str(), c);
            r2 = std::snprintf(theirs, static_cast<size_t>(size), fmt.c_str(), c);
        }
        ASSERT_EQ(r1, r2) << "format " << fmt << " size " << size;
        // With size 0 neither engine writes, and the arrays hold leftovers of earlier rounds or
        // nothing set at all, so only the counts can be compared.
        if (size > 0) {
            ASSERT_STREQ(ours, theirs) << "format " << fmt << " size " << size;
        }
    }
}

}  // namespace
