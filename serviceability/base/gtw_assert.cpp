#include "serviceability/base/gtw_assert.h"

#include <cstdio>
#include <cstdlib>

void gtw_assert_fail(const char* file, int line, const char* expression) {
    std::fprintf(stderr, "Assertion failed at %s:%d: %s\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}
