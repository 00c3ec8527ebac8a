/*
 * Passes a failed assertion on to gtw_assert_fail, with the expression moved last.
 */
#include "serviceability/svc/ks_svc.h"
#include "serviceability/base/gtw_assert.h"

extern "C" void ks___assert(int /*unused*/, const char* expression, const char* file, int line) {
    gtw_assert_fail(file, line, expression);
}
