#include "serviceability/base/gtw_assert.h"

#include <gtest/gtest.h>

namespace {

TEST(GtwAssertDeathTest, FailureNamesThePlaceAndAborts) {
    int zero = 0;
    EXPECT_DEATH(GTW_ASSERT(zero == 1),
                 "^Assertion failed at .*gtw_assert_test.cpp:[0-9]+: zero == 1\n");
    GTW_ASSERT(zero == 0);  // a true condition does nothing
}

}  // namespace
