/*
 * Checks the memory streams and the read, write and copy loops that the base stream classes build
 * on single doRead and doWrite calls. ScriptStream plays a source or sink whose steps and failures
 * the test sets, and records the calls it gets; readAll collects what a stream still has to give.
 * The expected capacities and call lists pin how the bytes travel, not just which bytes arrive.
 */
#include "reverseproxy/datastreams/memory_streams.h"

#include <gtest/gtest.h>

#include <string>

#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/stream_test_util.h"

TEST(ByteStream, ExactReadStopsAtTheEnd) {
    BufferInStream six("abcdef", 6, false);
    char buf[10] = {};
    EXPECT_EQ(six.doRead(buf, 0), 0u);
    // Asking for ten of six bytes is an error for the exact read, yet the six that were there are
    // in the buffer.
    EXPECT_EQ(six.doRead(buf, 10), kswstatus::kEndOfByteStream);
    EXPECT_EQ(std::string(buf, 6), "abcdef");

    ScriptStream failing("xyz", 1);
    failing.failRead = kswstatus::kReadSocket;
    EXPECT_EQ(failing.doRead(buf, 2), kswstatus::kReadSocket);
}

TEST(ByteStream, WriteAllLoopsAndZeroLengthIsOneFlushCall) {
    ScriptStream sink;
    sink.writeStep = 3;
    EXPECT_EQ(sink.doWrite("abcdefgh", 8), 0u);
    EXPECT_EQ(sink.written, "abcdefgh");
    // Eight bytes at three a call: 3 + 3 + 2.
    EXPECT_EQ(sink.writes, 3);
    EXPECT_EQ(sink.doWrite("", static_cast<uint64_t>(0)), 0u);
    EXPECT_EQ(sink.writes, 4);
    EXPECT_EQ(sink.lengths.back(), 0u);
    EXPECT_EQ(sink.doWrite("text"), 0u);
    EXPECT_EQ(sink.written, "abcdefghtext");

    BufferStream buffer;
    uint64_t taken = 77;
    EXPECT_EQ(buffer.doWrite("x", 0, &taken), 0u);
    // BufferStream returns from an empty write without touching the count, so the 77 stays.
    EXPECT_EQ(taken, 77u);
    EXPECT_EQ(buffer.getLength(), 0u);
}

TEST(ByteStream, CopyUsesZeroCopyReadsAndGrowsTheTarget) {
    std::string big(10000, 'q');
    BufferInStream in(big.data(), big.size(), false);
    BufferStream out;
    EXPECT_EQ(out.doWrite(&in, false), 0u);
    EXPECT_EQ(out.getLength(), 10000u);
    // One write of 10000 into an empty 4096 block: a step to 8192 is too small, so it becomes 4096
    // + 10000. Pieces of 4096 would have ended at 12288, so this number also shows that the source
    // was lent whole.
    EXPECT_EQ(out.getCapacity(), 14096u);
    EXPECT_EQ(std::string(out.getBuffer(), out.getLength()), big);

    BufferStream five;
    std::string b5(5000, 'z');
    five.doWrite(b5.data(), b5.size());
    EXPECT_EQ(five.getCapacity(), 8192u);
}

TEST(ByteStream, CopyWithoutZeroCopyGoesInPiecesWithFlushes) {
    std::string data(9000, 'r');
    ScriptStream in(data);
    ScriptStream out;
    EXPECT_EQ(out.doWrite(&in, true), 0u);
    EXPECT_EQ(out.written, data);
    // 4096 + 4096 + 808, each followed by a flush request, then the read of 0 bytes.
    EXPECT_EQ(out.lengths, (std::vector<uint64_t>{4096, 0, 4096, 0, 808, 0}));
    for (uint64_t asked : in.asked) {
        EXPECT_EQ(asked, 4096u);
    }

    ScriptStream broken("abc");
    broken.failRead = kswstatus::kReadSocket;
    EXPECT_EQ(out.doWrite(&broken, false), kswstatus::kReadSocket);
}

TEST(MemoryStreams, BufferStreamReadsRewindsAndEnds) {
    BufferStream s;
    s.doWrite("hello world", 11);
    EXPECT_FALSE(s.readFinished());
    char buf[5];
    uint64_t got = 0;
    s.doRead(buf, 5, &got);
    EXPECT_EQ(std::string(buf, got), "hello");
    EXPECT_FALSE(s.rewindOutput());
    EXPECT_EQ(s.getLength(), 11u);
    EXPECT_FALSE(s.rewindInput(6));  // before the start
    // From 5 back to 3, so the next read starts at the second "l".
    EXPECT_TRUE(s.rewindInput(2));
    const char* p = nullptr;
    s.doRead(&p, &got);
    EXPECT_EQ(std::string(p, got), "lo world");
    EXPECT_TRUE(s.readFinished());    // the end is the written length, not the capacity
    EXPECT_FALSE(s.rewindInput(-1));  // past the end
    EXPECT_TRUE(s.rewindInput(0));
    s.getBufferedData(buf, 5, &got);
    EXPECT_EQ(std::string(buf, got), "hello");
    // The peek before it moved nothing, so the whole text is still unread.
    EXPECT_EQ(readAll(&s), "hello world");

    BufferStream fresh;
    fresh.doWrite("abc", 3);
    EXPECT_TRUE(fresh.rewindOutput());
    EXPECT_EQ(fresh.getLength(), 0u);
}

TEST(MemoryStreams, BufferInStreamCopyAndBounds) {
    BufferInStream in("0123456789", 10, false);
    char buf[4];
    uint64_t got = 0;
    in.doRead(buf, 4, &got);
    // The copy starts at position 4 like its source but holds all ten bytes, which is why
    // rewinding by 10 from its end works and by 11 does not.
    BufferInStream copy(&in);
    EXPECT_NE(copy.getBuffer(), in.getBuffer());
    EXPECT_EQ(readAll(&copy), "456789");
    EXPECT_TRUE(copy.readFinished());
    EXPECT_FALSE(copy.rewindInput(11));
    EXPECT_TRUE(copy.rewindInput(10));
    EXPECT_EQ(readAll(&copy), "0123456789");

    BufferInStream empty("", 0, false);
    BufferInStream emptyCopy(&empty);
    EXPECT_EQ(emptyCopy.getBuffer(), nullptr);
    EXPECT_TRUE(emptyCopy.readFinished());
}

TEST(MemoryStreams, EmptyStreamCountsAndEnds) {
    EmptyStream e;
    for (int i = 0; i < 3; ++i) {
        std::string hundred(100, 'x');
        EXPECT_EQ(e.doWrite(hundred.data(), hundred.size()), 0u);
    }
    EXPECT_EQ(e.numWritten(), 300u);
    const char* p = nullptr;
    uint64_t got = 9;
    EXPECT_EQ(e.doRead(&p, &got), kswstatus::kNotSupported);
    EXPECT_EQ(readAll(&e), "");
    EXPECT_TRUE(e.rewindInput(5));
    EXPECT_TRUE(e.rewindOutput());
    EXPECT_TRUE(e.readFinished());
}
