// Printing and formatting catalogue messages to streams and new strings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"

using namespace ks_svc_internal;

namespace {

// The message template: local (catalogue, built-in or "Unknown message
// number") or UTF-8 (catalogue or built-in; null when found nowhere).
char* get_template(uint32_t id, bool utf8) {
    // The status is ignored because the local lookup supplies a substitute text for an unknown id.
    if (!utf8) {
        error_status_t st;
        return ks_msg_get_msg(id, &st);
    }
    error_status_t st = 0;
    char* t = ks_msg_get_locale_cat_msg(id, nullptr, ks_svc_utf8_cs, 4, &st);
    // Text that comes with a nonzero status is not used: it is freed and the built-in table is
    // tried instead.
    if (t && st == 0)
        return t;
    free(t);
    const char* d = ks_msg_get_default_msg(id, &st);
    // The table's text is constant, so it is copied; format_msg can then free the template
    // whichever branch produced it.
    return d ? strdup(d) : nullptr;
}

// With the program name "app" this gives "app:  ", with two spaces after the colon.
std::string prefix() {
    return std::string(ks_svc_get_progname()) + ":  ";
}

// Formats the message; false when no text could be had.
bool format_msg(uint32_t id, bool utf8, va_list ap, std::string* out) {
    char* t = get_template(id, utf8);
    if (!t)
        return false;
    // If formatting fails, the raw template is the result, with its inserts unexpanded, so the
    // caller still gets a message.
    if (!vformat(out, utf8, t, ap))
        *out = t;
    free(t);
    return true;
}

// Returns -1 when there is no text or the write is short. With pgm the count leaves out prefix and
// newline: for "app" and the text "hi", 9 bytes are written and 2 is returned.
int print_to(FILE* f, uint32_t id, bool utf8, bool pgm, va_list ap) {
    NoCancel nc;
    std::string text;
    if (!format_msg(id, utf8, ap, &text))
        return -1;
    // Streams receive local text, so UTF-8 is converted before the prefix is added, and the
    // returned count is of converted bytes.
    if (utf8)
        text = utf8_to_local(text);
    std::string all = pgm ? prefix() + text + "\n" : text;
    if (fwrite(all.data(), 1, all.size(), f) != all.size())
        return -1;
    return static_cast<int>(pgm ? text.size() : all.size());
}

// Returns a heap string that the caller must free, or null when no text was found. Unlike
// print_to, it leaves UTF-8 unconverted and adds no newline with pgm.
char* sprint(uint32_t id, bool utf8, bool pgm, va_list ap) {
    NoCancel nc;
    std::string text;
    if (!format_msg(id, utf8, ap, &text))
        return nullptr;
    if (pgm)
        text = prefix() + text;
    return strdup(text.c_str());
}

}  // namespace

extern "C" {

// Generates the variadic forms for a fixed stream. The result is held in a local so that va_end
// runs before the return.
#define KS_PRINT_VARIADIC(name, f, utf8, pgm)   \
    int name(uint32_t id, ...) {                \
        va_list ap;                             \
        va_start(ap, id);                       \
        int n = print_to(f, id, utf8, pgm, ap); \
        va_end(ap);                             \
        return n;                               \
    }
// Same pattern, but f is a parameter of the generated function, so the caller picks the stream.
#define KS_FPRINT_VARIADIC(name, utf8, pgm)     \
    int name(FILE* f, uint32_t id, ...) {       \
        va_list ap;                             \
        va_start(ap, id);                       \
        int n = print_to(f, id, utf8, pgm, ap); \
        va_end(ap);                             \
        return n;                               \
    }
// The string forms pass on the heap string from sprint, so their callers must free it.
#define KS_SPRINT_VARIADIC(name, utf8, pgm)  \
    char* name(uint32_t id, ...) {           \
        va_list ap;                          \
        va_start(ap, id);                    \
        char* s = sprint(id, utf8, pgm, ap); \
        va_end(ap);                          \
        return s;                            \
    }

// The last two arguments are utf8 and pgm, in that order; swapping them still compiles but changes
// both encoding and prefix.
KS_PRINT_VARIADIC(ks_printf, stdout, false, false)
KS_PRINT_VARIADIC(ks_printf_utf8, stdout, true, false)
KS_PRINT_VARIADIC(ks_pgm_printf, stdout, false, true)
KS_PRINT_VARIADIC(ks_pgm_printf_utf8, stdout, true, true)
KS_FPRINT_VARIADIC(ks_fprintf, false, false)
KS_FPRINT_VARIADIC(ks_fprintf_utf8, true, false)
KS_FPRINT_VARIADIC(ks_pgm_fprintf, false, true)
KS_FPRINT_VARIADIC(ks_pgm_fprintf_utf8, true, true)
KS_SPRINT_VARIADIC(ks_sprintf, false, false)
KS_SPRINT_VARIADIC(ks_sprintf_utf8, true, false)
KS_SPRINT_VARIADIC(ks_pgm_sprintf, false, true)
KS_SPRINT_VARIADIC(ks_pgm_sprintf_utf8, true, true)

int ks_vprintf(uint32_t id, va_list ap) {
    return print_to(stdout, id, false, false, ap);
}
int ks_vprintf_utf8(uint32_t id, va_list ap) {
    return print_to(stdout, id, true, false, ap);
}
int ks_pgm_vprintf(uint32_t id, va_list ap) {
    return print_to(stdout, id, false, true, ap);
}
int ks_pgm_vprintf_utf8(uint32_t id, va_list ap) {
    return print_to(stdout, id, true, true, ap);
}
int ks_vfprintf(FILE* f, uint32_t id, va_list ap) {
    return print_to(f, id, false, false, ap);
}
int ks_vfprintf_utf8(FILE* f, uint32_t id, va_list ap) {
    return print_to(f, id, true, false, ap);
}
int ks_pgm_vfprintf(FILE* f, uint32_t id, va_list ap) {
    return print_to(f, id, false, true, ap);
}
int ks_pgm_vfprintf_utf8(FILE* f, uint32_t id, va_list ap) {
    return print_to(f, id, true, true, ap);
}
// Here too the caller owns the returned string and must allow for null.
char* ks_vsprintf(uint32_t id, va_list ap) {
    return sprint(id, false, false, ap);
}
char* ks_vsprintf_utf8(uint32_t id, va_list ap) {
    return sprint(id, true, false, ap);
}
char* ks_pgm_vsprintf(uint32_t id, va_list ap) {
    return sprint(id, false, true, ap);
}
char* ks_pgm_vsprintf_utf8(uint32_t id, va_list ap) {
    return sprint(id, true, true, ap);
}

}  // extern "C"
