// The shared library links on its own and carries the stream classes and descriptor helpers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "reverseproxy/datastreams/memory_streams.h"

TEST(VrwebShared, StreamsWork) {
    BufferStream out;
    BufferInStream in("abc", 3, false);
    EXPECT_EQ(out.doWrite(&in, false), 0u);
    EXPECT_EQ(out.getLength(), 3u);
    for (const char* name : {"ksw_fd_raise", "ksw_fd_close_on_exec", "ksw_fd_set_min_sock",
                             "ksw_fd_use_select", "vrweb_version"}) {
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    }
}
