/*
 * Checks that elements written into a region of a local segment come back in order, and that
 * damaged or oversized ones stop the reader. Each test makes a segment, lets a writer append
 * elements, then reads the same range through an iterator. The expected numbers follow from the
 * layout: an 8-byte header with length and next offset, then data padded to a multiple of 4. Some
 * tests overwrite header fields directly to play a faulty peer process.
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
    // The managers go down in the reverse order of SetUp. The cache is a fixture member, so it
    // outlives a segment in the test body that frees its block through it.
    void TearDown() override {
        GTWSharedMemIterator::shutdownMemMgr();
        GTWSharedMemAllocator::shutdownMemMgr();
    }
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
    ASSERT_EQ(writer->initialize(&mem, 16, 200), 0u);
    EXPECT_EQ(writer->getLength(), 0);
    void* d = nullptr;
    ASSERT_EQ(writer->allocate(5, &d), 0u);
    memcpy(d, "hello", 5);
    // 8 bytes of header plus 5 padded to 8 make 16. The empty element then takes 8 and the last
    // one 8 + 12 = 20, 44 in all.
    EXPECT_EQ(writer->getLength(), 16);
    ASSERT_EQ(writer->allocate(0, &d), 0u);
    ASSERT_EQ(writer->allocate(12, &d), 0u);
    memcpy(d, "twelve bytes", 12);
    EXPECT_EQ(writer->getLength(), 16 + 8 + 20);
    // The element would need 408 bytes and the region ends at 216, so the chain stays as it was
    // for the reader below.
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
    int32_t len = 99;
    void* p = nullptr;
    EXPECT_EQ(reader->getNextElement(&len, &p), 0u);  // the chain's end leaves the outputs
    EXPECT_EQ(len, 99);
    // A copy keeps the offsets: an iterator over the same range of it reads the same.
    GTWLocalMem copyMem;
    // copyRaw writes from offset 0 up to the range's end, including the 16 bytes before the
    // region, so the copy needs 16 + 44 = 60 bytes.
    ASSERT_EQ(copyMem.create(nullptr, 0, 60), 0u);
    GTWSharedMemIterator fresh;
    ASSERT_EQ(fresh.initialize(*writer), 0u);
    int32_t end = 0, start = 0;
    ASSERT_EQ(fresh.copyRaw(&copyMem, &end, &start), 0u);
    EXPECT_EQ(start, 16);
    EXPECT_EQ(end, 16 + 44);
    GTWSharedMemIterator again;
    ASSERT_EQ(again.initialize(&copyMem, start, end - start), 0u);
    ASSERT_EQ(again.getNextElement(&len, &p), 0u);
    EXPECT_EQ(std::string(static_cast<char*>(p), 5), "hello");
    GTWSharedMemIterator copy(*reader);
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
    // Offset 0 is the length field of the first header. The written range is 12 bytes, which
    // leaves 4 for data, far less than the new length.
    mem.write(0, 4, &huge);
    GTWSharedMemIterator r;
    ASSERT_EQ(r.initialize(w), 0u);
    int32_t len;
    void* p;
    EXPECT_EQ(r.getNextElement(&len, &p), GTW_S_IF_NO_ELEMENTS);
    EXPECT_FALSE(r.hasMoreElements());
    EXPECT_EQ(mem.read(60, 8, &len), GTW_S_IF_BAD_PARAM);
}

}  // namespace

namespace {

// The writer refuses what does not fit with its padding; the reader reads an element that
// ends the region once, and one that runs past the region not at all.
TEST(SharedMemElements, BoundsOfTheRange) {
    GTWLocalMem mem;
    ASSERT_EQ(mem.create(nullptr, 0, 64), 0u);
    GTWSharedMemAllocator w;
    ASSERT_EQ(w.initialize(&mem, 0, 24), 0u);
    void* d;
    // 17 pads to 20, and with the header 28 bytes exceed the region's 24. The refusal moves
    // nothing, so 16 bytes still fill the region exactly.
    EXPECT_EQ(w.allocate(17, &d), GTW_S_NO_MEMORY);
    EXPECT_EQ(w.getLength(), 0);
    ASSERT_EQ(w.allocate(16, &d), 0u);
    EXPECT_EQ(w.getLength(), 24);
    // Even an empty element needs its 8-byte header, and no byte is left.
    EXPECT_EQ(w.allocate(0, &d), GTW_S_NO_MEMORY);
    // A range of 8 bytes may start at 56 at the latest in a segment of 64.
    EXPECT_EQ(w.initialize(&mem, 60, 8), GTW_S_IF_BAD_PARAM);

    ASSERT_EQ(w.initialize(&mem, 0, 16), 0u);
    ASSERT_EQ(w.allocate(5, &d), 0u);
    GTWSharedMemIterator r;
    ASSERT_EQ(r.initialize(&mem, 0, 16), 0u);
    int32_t len = 0;
    void* p = nullptr;
    ASSERT_EQ(r.getNextElement(&len, &p), 0u);
    EXPECT_EQ(len, 5);
    EXPECT_FALSE(r.hasMoreElements());

    ASSERT_EQ(r.initialize(&mem, 0, 12), 0u);  // the element's length passes the range
    // 12 bytes less the header leave 4, one short of the length 5.
    EXPECT_EQ(r.getNextElement(&len, &p), GTW_S_IF_NO_ELEMENTS);
    // A next offset that points backwards ends the chain instead of looping.
    ASSERT_EQ(w.initialize(&mem, 0, 64), 0u);
    ASSERT_EQ(w.allocate(4, &d), 0u);
    ASSERT_EQ(w.allocate(4, &d), 0u);
    int32_t back = 0;
    // The elements start at 0 and 12, with their next offsets at 4 and 16. Both now point to 0,
    // but the first element ends at 12 and its successor may not lie before that, so the reader
    // stops after one.
    mem.write(12 + 4, 4, &back);
    mem.write(4, 4, &back);
    ASSERT_EQ(r.initialize(&mem, 0, 24), 0u);
    int n = 0;
    // The bound of 10 makes a reader that loops fail the count below instead of hanging the test.
    while (r.hasMoreElements() && n < 10) {
        ASSERT_EQ(r.getNextElement(&len, &p), 0u);
        ++n;
    }
    EXPECT_EQ(n, 1);
}

}  // namespace
