/*
 * Wraps the C heap calls so that exhausted memory prints a fixed message and aborts, sparing
 * callers a null check on non-empty requests.
 */
#include "webruntime/webcore/xmalloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void out_of_memory() {
    // Written straight to stderr: message logging may not be set up yet.
    fputs("Not enough system memory is available for allocation.", stderr);
    fflush(stderr);
    abort();
}

}  // namespace

extern "C" void* xmalloc(uint64_t size) {
    // Answered before malloc, which may return null for zero bytes and would then look like
    // exhaustion.
    if (size == 0) {
        return nullptr;
    }
    void* p = malloc(size);
    if (p == nullptr) {
        out_of_memory();
    }
    return p;
}

extern "C" void* xrealloc(void* block, uint64_t size) {
    void* p = realloc(block, size);
    if (p == nullptr) {
        out_of_memory();
    }
    return p;
}

extern "C" void* xcalloc(uint64_t count, uint64_t size) {
    void* p = calloc(count, size);
    // Null is acceptable only for an empty request; a product of count and size that overflows
    // makes calloc fail and ends the process.
    if (p == nullptr && count != 0 && size != 0) {
        out_of_memory();
    }
    return p;
}

extern "C" char* xstrdup(const char* text) {
    size_t n = strlen(text) + 1;
    char* p = static_cast<char*>(malloc(n));
    if (p == nullptr) {
        out_of_memory();
    }
    memcpy(p, text, n);
    return p;
}
