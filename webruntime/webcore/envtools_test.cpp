/*
 * Checks list joining, null arguments and the cached installation directory against the real
 * environment of the test process.
 */
#include "webruntime/webcore/envtools.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(Envtools, PrependAndAppendJoinWithSemicolon) {
    unsetenv("VRW_TEST_PATH");
    // The variable is unset here, so the entry is stored without a ';'.
    EXPECT_EQ(envtools_prepend_path("VRW_TEST_PATH", "b"), 0);
    EXPECT_STREQ(getenv("VRW_TEST_PATH"), "b");
    EXPECT_EQ(envtools_prepend_path("VRW_TEST_PATH", "a"), 0);
    EXPECT_EQ(envtools_append_path("VRW_TEST_PATH", "c"), 0);
    EXPECT_STREQ(envtools_getenv("VRW_TEST_PATH"), "a;b;c");
    EXPECT_EQ(envtools_prepend_path(nullptr, "a"), 1);
    EXPECT_EQ(envtools_putenv("VRW_TEST_PATH", nullptr), 1);
    EXPECT_EQ(envtools_getenv(nullptr), nullptr);
}

TEST(Envtools, InstallDirectoryComesFromTheRecord) {
    // Must be set before the first call: the directory is read once, and a later change would not
    // be seen.
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_WEB_SECURITY_RUNTIME_7_0_0_PATH", "/opt/rte", 1);
    EXPECT_STREQ(get_zozurovu_install_dir(), "/opt/rte");
    EXPECT_EQ(get_zozurovu_install_dir(), get_zozurovu_install_dir());
}
