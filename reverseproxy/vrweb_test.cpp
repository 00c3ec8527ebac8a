// The shared library links on its own and carries the stream classes.
#include <gtest/gtest.h>

#include "reverseproxy/datastreams/memory_streams.h"

TEST(VrwebShared, StreamsWork) {
    BufferStream out;
    BufferInStream in("abc", 3, false);
    EXPECT_EQ(out.doWrite(&in, false), 0u);
    EXPECT_EQ(out.getLength(), 3u);
}
