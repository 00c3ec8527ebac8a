#include "webplugin/core/memory/allocator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

TEST(GTWAllocatorTest, NullAllocatorUsesHeap) {
    void* p = GTWAllocator::allocate(nullptr, 16);
    ASSERT_NE(p, nullptr);
    std::memset(p, 'x', 16);
    p = GTWAllocator::reallocate(nullptr, p, 16, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(p)[15], 'x');
    GTWAllocator::deallocate(nullptr, p);
    GTWAllocator::deallocate(nullptr, nullptr);  // freeing null does nothing
    void* d = GTWAllocator::duplicate(nullptr, "abc", 4);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(static_cast<char*>(d), "abc");
    gtw_allocator_free(nullptr, d);
}

TEST(GTWAllocatorTest, CFormsReachTheAllocator) {
    CountingAllocator a;
    void* p = gtw_allocator_alloc(&a, 8);
    EXPECT_EQ(a.allocations, 1);
    p = gtw_allocator_realloc(&a, p, 8, 32);
    EXPECT_EQ(a.allocations, 2);
    EXPECT_EQ(a.outstanding(), 1u);
    gtw_allocator_free(&a, p);
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWAllocatorTest, DefaultReallocateRules) {
    CountingAllocator a;
    // Shrinking returns the same block.
    void* p = a.allocate(10);
    EXPECT_EQ(a.reallocate(p, 10, 4), p);
    // Growing copies the old bytes and frees the old block.
    std::memcpy(p, "0123456789", 10);
    void* q = a.reallocate(p, 10, 20);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::memcmp(q, "0123456789", 10), 0);
    EXPECT_EQ(a.outstanding(), 1u);
    // Reallocating to 0 frees and gives null.
    EXPECT_EQ(a.reallocate(q, 20, 0), nullptr);
    EXPECT_EQ(a.outstanding(), 0u);
    // A null block (old size 0) is a fresh allocation.
    void* r = a.reallocate(nullptr, 0, 32);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(a.outstanding(), 1u);
    // A failed growth keeps the old block.
    a.failAfter = 0;
    EXPECT_EQ(a.reallocate(r, 32, 64), nullptr);
    EXPECT_EQ(a.outstanding(), 1u);
    a.failAfter = -1;
    a.deallocate(r);
}

TEST(GTWAllocatorTest, DefaultDuplicate) {
    CountingAllocator a;
    EXPECT_EQ(a.duplicate("abc", 0), nullptr);
    EXPECT_EQ(a.allocations, 0);
    void* d = a.duplicate("abc", 4);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(static_cast<char*>(d), "abc");
    a.deallocate(d);
    a.failAfter = 0;
    EXPECT_EQ(a.duplicate("abc", 4), nullptr);
}

struct Tracked {
    GTW_ALLOCATOR_AWARE_OPERATORS
    explicit Tracked(int v) : value(v) { ++constructed; }
    virtual ~Tracked() { ++destroyed; }
    int value;
    static inline int constructed = 0;
    static inline int destroyed = 0;
};

TEST(GTWAllocatorTest, HeaderWordReturnsObjectToItsAllocator) {
    CountingAllocator a;
    Tracked* t = new (&a) Tracked(7);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gtw_header_allocator(t), &a);
    EXPECT_EQ(a.outstanding(), 1u);
    delete t;  // plain delete: the header word decides
    EXPECT_EQ(a.outstanding(), 0u);

    Tracked* h = new Tracked(1);
    EXPECT_EQ(gtw_header_allocator(h), nullptr);
    delete h;
}

TEST(GTWAllocatorTest, ArrayKeepsCountBehindHeaderWord) {
    CountingAllocator a;
    int before = Tracked::destroyed;
    Tracked* arr = new (&a) Tracked[3]{Tracked(1), Tracked(2), Tracked(3)};
    ASSERT_NE(arr, nullptr);
    const char* first = reinterpret_cast<const char*>(arr);
    EXPECT_EQ(*reinterpret_cast<GTWAllocator* const*>(first - 16), &a);
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(first - 8), 3u);
    delete[] arr;
    EXPECT_EQ(Tracked::destroyed - before, 3);
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWAllocatorTest, ExhaustedAllocatorSkipsConstructor) {
    CountingAllocator a;
    a.failAfter = 0;
    int before = Tracked::constructed;
    Tracked* t = new (&a) Tracked(1);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(Tracked::constructed, before);
}

}  // namespace
