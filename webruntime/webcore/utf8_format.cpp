#include <cstdio>

#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

// Texts and their arguments are UTF-8 bytes, so the C formatter renders them unchanged; the
// first pass measures.
extern "C" int vrw_utf8_vsprintf(char** out, const char* format, va_list ap) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (format == nullptr) {
        return -1;
    }
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        return n;
    }
    *out = static_cast<char*>(xmalloc(static_cast<uint64_t>(n) + 1));
    vsnprintf(*out, static_cast<size_t>(n) + 1, format, ap);
    return n;
}

extern "C" int vrw_utf8_sprintf(char** out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vrw_utf8_vsprintf(out, format, ap);
    va_end(ap);
    return n;
}
