// The plug-in side's printf engine.
//
// Beyond the C runtime's printf it offers positional arguments ("%2$s") for
// translated message texts, a target code set for the 16-bit wide conversions
// "%C" and "%S", and exact truncation: every form returns the length that the
// complete output has (without the terminator), or -1.
//
// Conversions: c C s S d i o u x X p e E f g G and "%%". Length modifiers: h, l,
// ll, L and q. Where this engine differs from glibc's printf:
//   - "l" on integers reads a C long, which is 64 bits on Linux (as glibc);
//     "ll", "L" and "q" read 64-bit integers; "L", "ll" and "q" on e, f and g
//     read a long double, while "h" and "l" on them make the format invalid;
//   - "hh", "j", "z", "t", "a", "A" and "n" are not accepted (result -1);
//   - "%C" and "%S" take 16-bit units (char16_t, nqs_wchar) and encode them in
//     the target code set; the precision of "%S" counts bytes of the output;
//   - "%s" and "%S" of a null pointer print nothing;
//   - "%p" prints at least 16 upper-case hex digits, with "0X" only under "#";
//   - a length modifier on c, s, C, S or p changes nothing;
//   - "#" with octal adds a leading 0 only to a non-zero value;
//   - the "'" flag is passed on to floating conversions only.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "serviceability/nqs/nqs.h"

#define GTW_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))

// One conversion specification, one per "%" item of the format.
struct gtw_printf_spec {
    const char* start;  // the "%"
    const char* end;    // behind the conversion character
    int32_t type;
    uint32_t flags;
    int32_t index;      // argument number of the value, 1-based
    int32_t width;      // width, or the argument number that supplies it
    int32_t precision;  // precision, or the argument number that supplies it
};

// One fetched argument.
struct gtw_printf_arg {
    int32_t type;
    union {
        int64_t i;
        uint64_t u;
        const void* p;
        double d;
        long double ld;
    } value;
};

// Parse context: gtw_vsnprintf_parse fills it, gtw_vsnprintf_render reads it
// (as often as needed) and gtw_vsnprintf_done releases it.
struct gtw_vsnprintf_ctx {
    nqs_cs_t cs;
    gtw_printf_spec spec_room[10];
    gtw_printf_spec* specs;
    int32_t nspecs;
    gtw_printf_arg arg_room[10];
    gtw_printf_arg* args;
    const char* format;
    int32_t spec_capacity;
    int32_t nargs;   // highest argument number
    int32_t parsed;  // 1 after a successful parse: only then does rendering work
};

extern "C" {

int32_t gtw_vsnprintf(char* buf, int32_t size, const char* fmt, va_list ap);
int32_t gtw_vsnprintf_cs(char* buf, int32_t size, nqs_cs_t cs, const char* fmt, va_list ap);
int32_t gtw_vsnprintf_lcp(char* buf, int32_t size, const char* fmt, va_list ap);
int32_t gtw_vsnprintf_utf8(char* buf, int32_t size, const char* fmt, va_list ap);

int32_t gtw_snprintf(char* buf, int32_t size, const char* fmt, ...) GTW_PRINTF_LIKE(3, 4);
int32_t gtw_snprintf_cs(char* buf, int32_t size, nqs_cs_t cs, const char* fmt, ...)
    GTW_PRINTF_LIKE(4, 5);
int32_t gtw_snprintf_lcp(char* buf, int32_t size, const char* fmt, ...) GTW_PRINTF_LIKE(3, 4);
int32_t gtw_snprintf_utf8(char* buf, int32_t size, const char* fmt, ...) GTW_PRINTF_LIKE(3, 4);

// Allocating forms: *out receives a heap text that gtw_asprintf_free releases.
// On an invalid format *out is left as it was; on other failures it is null.
int32_t gtw_vasprintf(char** out, const char* fmt, va_list ap);
int32_t gtw_vasprintf_cs(char** out, nqs_cs_t cs, const char* fmt, va_list ap);
int32_t gtw_vasprintf_lcp(char** out, const char* fmt, va_list ap);
int32_t gtw_vasprintf_utf8(char** out, const char* fmt, va_list ap);
int32_t gtw_asprintf(char** out, const char* fmt, ...) GTW_PRINTF_LIKE(2, 3);
int32_t gtw_asprintf_cs(char** out, nqs_cs_t cs, const char* fmt, ...) GTW_PRINTF_LIKE(3, 4);
int32_t gtw_asprintf_lcp(char** out, const char* fmt, ...) GTW_PRINTF_LIKE(2, 3);
int32_t gtw_asprintf_utf8(char** out, const char* fmt, ...) GTW_PRINTF_LIKE(2, 3);
void gtw_asprintf_free(char* s);
void gtwmsg_free(char* s);

// The two passes: parse (0 or -1; the context needs gtw_vsnprintf_done either
// way), render (the count, or -1) and release.
int32_t gtw_vsnprintf_parse(gtw_vsnprintf_ctx* ctx, nqs_cs_t cs, const char* fmt, va_list ap);
int32_t gtw_vsnprintf_render(const gtw_vsnprintf_ctx* ctx, char* buf, int32_t size);
void gtw_vsnprintf_done(gtw_vsnprintf_ctx* ctx);

}  // extern "C"
