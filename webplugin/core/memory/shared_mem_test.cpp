/*
 * Writes length-prefixed elements into a region of a local segment and reads them back through an
 * iterator, including one whose length was damaged. Writer and reader objects made with new come
 * from their class memory managers, so the fixture sets these up before a test and shuts them down
 * after it.
 */
#include "webplugin/core/memory/shared_mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

class SharedMemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F85u,
                                                          GTWSharedMemAllocator::getMemChunkSize()),
                  0u);
        ASSERT_EQ(GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F86u,
                                                         GTWSharedMemIterator::getMemChunkSize()),
                  0u);
        ASSERT_EQ(cache.initialize(0x35F02F80u, 0, nullptr, 4, 64), 0u);
    }
    // Instances made with new must be deleted by now, as their operator delete needs the manager's
    // allocator.
    void TearDown() override {
        GTWSharedMemIterator::shutdownMemMgr();
        GTWSharedMemAllocator::shutdownMemMgr();
    }
    // Outlives the segments local to a test, which take their memory from it.
    GTWCachingAllocator cache;
};

TEST_F(SharedMemTest, ElementsRoundTrip) {
    GTWLocalMem mem(&cache);
    EXPECT_EQ(mem.getRef(), nullptr);
    EXPECT_EQ(mem.getSize(), 0);
    ASSERT_EQ(mem.create("unused", 0, 256), 0u);
    EXPECT_EQ(mem.getSize(), 256);
    auto* writer = new GTWSharedMemAllocator;
    EXPECT_EQ(gtw_alloc_owner(writer), GTWSharedMemAllocator::m_allocator->blockAllocator());
    // The region starts at offset 16 of the segment, while getLength counts from the start of the
    // region and so begins at 0.
    ASSERT_EQ(writer->initialize(&mem, 16, 200), 0u);
    EXPECT_EQ(writer->getLength(), 0);
    void* d = nullptr;
    ASSERT_EQ(writer->allocate(5, &d), 0u);
    memcpy(d, "hello", 5);
    // An 8-byte header plus 5 data bytes padded to 8.
    EXPECT_EQ(writer->getLength(), 16);
    ASSERT_EQ(writer->allocate(0, &d), 0u);
    ASSERT_EQ(writer->allocate(12, &d), 0u);
    memcpy(d, "twelve bytes", 12);
    // The empty element adds its header alone, 8 bytes; the 12 bytes need no padding and add 20,
    // giving 44.
    EXPECT_EQ(writer->getLength(), 16 + 8 + 20);
    // More than the whole region of 200 bytes, so it is refused.
    EXPECT_EQ(writer->allocate(400, &d), GTW_S_NO_MEMORY);

    auto* reader = new GTWSharedMemIterator;
    ASSERT_EQ(reader->initialize(*writer), 0u);
    std::vector<std::string> got;
    while (reader->hasMoreElements()) {
        int32_t len = 0;
        void* p = nullptr;
        ASSERT_EQ(reader->getNextElement(&len, &p), 0u);
        got.emplace_back(static_cast<char*>(p), static_cast<size_t>(len));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "", "twelve bytes"}));
    int32_t len;
    void* p;
    EXPECT_EQ(reader->getNextElement(&len, &p), GTW_S_NOT_AVAILABLE);
    char raw[64];
    EXPECT_EQ(reader->copyRaw(raw, sizeof raw), 0u);
    EXPECT_EQ(memcmp(raw + 8, "hello", 5), 0);
    GTWSharedMemIterator copy(*reader);
    // Both objects go before the segment is destroyed and before the fixture shuts their managers
    // down.
    reader->deleteMe();
    writer->deleteMe();
    EXPECT_EQ(mem.destroy(), 0u);
    EXPECT_EQ(mem.getRef(), nullptr);
}

// A corrupted length from the other side ends the reading instead of reading past the region.
TEST_F(SharedMemTest, BadElementStopsTheReader) {
    GTWLocalMem mem;
    ASSERT_EQ(mem.create(nullptr, 0, 64), 0u);
    GTWSharedMemAllocator w;
    ASSERT_EQ(w.initialize(&mem, 0, 64), 0u);
    void* d;
    ASSERT_EQ(w.allocate(4, &d), 0u);
    int32_t huge = 1 << 30;
    // The region starts at 0, so the first four bytes are the length field of the first element.
    // It now claims 1,073,741,824 bytes in a region of 64.
    mem.write(0, 4, &huge);
    GTWSharedMemIterator r;
    ASSERT_EQ(r.initialize(w), 0u);
    int32_t len;
    void* p;
    EXPECT_EQ(r.getNextElement(&len, &p), GTW_S_SYS_INVALID);
    // A loop on hasMoreElements therefore ends after the bad element.
    EXPECT_FALSE(r.hasMoreElements());
    EXPECT_EQ(mem.read(60, 8, &len), GTW_S_SYS_INVALID);
}

}  // namespace
