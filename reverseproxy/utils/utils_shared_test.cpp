// The utilities are part of the shared library and link from it alone.
#include <gtest/gtest.h>

#include "reverseproxy/utils/cfgfile/config_interface.h"
#include "reverseproxy/utils/datastructures/token_table.h"
#include "reverseproxy/utils/filesystem/ksw_file.h"
#include "reverseproxy/utils/threads/ksthread.h"

TEST(VrwebUtilsShared, UtilitiesWork) {
    static token_table* t = token_table_create();  // never freed; kept reachable
    token_table_add_entry(t, "Host", 1);
    EXPECT_EQ(token_table_locate2(t, "HOST", 4), 1u);
    EXPECT_TRUE(KSWFile("/").isDirectory());
    EXPECT_NE(ksweb_get_qualified_config_interface(), ksweb_get_config_interface());
    EXPECT_EQ(ksthread_equal(pthread_self(), pthread_self()), 1);
}
