/*
 * Exercises the block allocator through its C interface and checks the results with the
 * introspection calls. A typical test builds an allocator with make, takes, resizes and frees
 * blocks, compares block counts or statistics, and ends with drop. The death tests check that
 * touching guarded memory, damaging a fence or freeing twice ends the process. Many expected
 * numbers rest on two rules: growth adds ten blocks at a time, and the block freed last is handed
 * out first.
 */
#include "webplugin/core/memory/block_allocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

gtw_allocator_t* make(uint32_t flags, uint64_t blockSize, uint32_t count,
                      const char* name = nullptr) {
    gtw_allocator_t* a = nullptr;
    // Starts at nonzero, so a call that never writes the status fails the check too.
    uint32_t st = 1;
    gtw_allocator_new(flags, 0x35F02F80u, name, blockSize, count, &a, &st);
    EXPECT_EQ(st, 0u);
    return a;
}

// Collecting first empties the allocated list, so deletion succeeds even when a test left blocks
// unfreed. Pointers taken from the allocator are dead afterwards.
void drop(gtw_allocator_t* a) {
    gtw_allocator_gc(a);
    uint32_t st = 1;
    gtw_allocator_delete(a, &st);
    EXPECT_EQ(st, 0u);
}

TEST(BlockAllocator, GrowthMakesTenMoreBlocks) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW, 100, 2);
    void* b1 = gtw_alloc_var(a, 100);
    void* b2 = gtw_alloc_var(a, 100);
    EXPECT_EQ(gtw_allocator_blocks(a), 2u);
    // Both initial blocks are in use, so this call grows the allocator: 2 + 10 = 12 blocks, 3 of
    // them out and 9 free.
    void* b3 = gtw_alloc_var(a, 100);
    ASSERT_TRUE(b1 && b2 && b3);
    EXPECT_EQ(gtw_allocator_blocks(a), 12u);
    EXPECT_EQ(gtw_allocator_free_blocks(a), 9u);
    drop(a);

    gtw_allocator_t* fixed = make(GTW_ALLOC_VARIABLE, 100, 2);
    EXPECT_NE(gtw_alloc_var(fixed, 10), nullptr);
    EXPECT_NE(gtw_alloc_var(fixed, 10), nullptr);
    // Without GTW_ALLOC_GROW the initial count is a hard limit, so the third request gets null.
    EXPECT_EQ(gtw_alloc_var(fixed, 10), nullptr);
    drop(fixed);
}

TEST(BlockAllocator, LastFreedIsHandedOutFirstAndCollectionTakesAllBack) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW, 64, 4);
    void* x = gtw_alloc_var(a, 64);
    void* y = gtw_alloc_var(a, 64);
    gtw_free(x);
    gtw_free(y);
    EXPECT_EQ(gtw_alloc_var(a, 64), y);
    EXPECT_EQ(gtw_alloc_var(a, 64), x);
    void* third = gtw_alloc_var(a, 64);  // the head of the free list before collection
    void* fourth = gtw_alloc_var(a, 64);
    gtw_free(fourth);
    gtw_allocator_gc(a);
    EXPECT_EQ(gtw_allocator_free_blocks(a), gtw_allocator_blocks(a));
    // Collected blocks go behind those already free, so fourth, freed before the collection, is
    // still the head.
    EXPECT_EQ(gtw_alloc_var(a, 64), fourth);
    (void)third;
    drop(a);
}

// A transaction allocates freely; one collection gives every block back, and the next
// transaction reuses them without the heap.
TEST(BlockAllocator, CollectionGivesEveryBlockBackAtOnce) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_STATS, 100, 10);
    for (int round = 0; round < 3; ++round) {
        // Ten initial blocks and 49 growths of ten give exactly 500, so the later rounds need no
        // growth.
        for (int i = 0; i < 500; ++i)
            ASSERT_NE(gtw_alloc_var(a, 100), nullptr);
        EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BLOCKS_OUTSTANDING), 500u);
        gtw_allocator_gc(a);
        EXPECT_EQ(gtw_allocator_free_blocks(a), gtw_allocator_blocks(a));
        EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BLOCKS_OUTSTANDING), 0u);
        EXPECT_EQ(gtw_allocator_blocks(a), 500u);
    }
    // The collected count adds up over the rounds, 3 * 500, while the available bytes describe the
    // present stock.
    EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BLOCKS_GCED), 1500u);
    EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BYTES_AVAILABLE), 500u * 100);
    drop(a);
}

// A block that moves when it grows stays correctly linked on the allocated list.
TEST(BlockAllocator, ReallocatedBlockIsRelinked) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW, 16, 3);
    char* p = static_cast<char*>(gtw_alloc_var(a, 16));
    // Taken between p and r so that it has a neighbour on either side in the list, whose links
    // must follow if the block moves.
    char* q = static_cast<char*>(gtw_alloc_var(a, 16));
    char* r = static_cast<char*>(gtw_alloc_var(a, 16));
    strcpy(q, "keep me");
    std::vector<void*> spacers;
    for (int i = 0; i < 8; ++i)
        spacers.push_back(malloc(64));
    char* q2 = static_cast<char*>(gtw_realloc_var(q, 1 << 20));
    ASSERT_NE(q2, nullptr);
    EXPECT_STREQ(q2, "keep me");
    EXPECT_EQ(gtw_alloc_size(q2), 1u << 20);
    gtw_free(p);
    gtw_free(q2);
    gtw_free(r);
    EXPECT_EQ(gtw_allocator_free_blocks(a), 3u);
    // The block freed last, r, held 16 bytes, so asking for 32 also resizes a block on its way off
    // the free list.
    void* again = gtw_alloc_var(a, 32);
    ASSERT_NE(again, nullptr);
    gtw_allocator_gc(a);
    for (void* s : spacers)
        free(s);
    drop(a);
}

TEST(BlockAllocator, ReallocateEdgesAndHeapBlocks) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW, 16, 1);
    // A null block yields null, not a new allocation. Size zero, below, frees the block, which the
    // equal counts confirm.
    EXPECT_EQ(gtw_realloc_var(nullptr, 10), nullptr);
    void* b = gtw_alloc_var(a, 16);
    EXPECT_EQ(gtw_realloc_var(b, 0), nullptr);
    EXPECT_EQ(gtw_allocator_free_blocks(a), gtw_allocator_blocks(a));
    drop(a);

    // With a null allocator the block comes from the heap and records no owner, yet the resize,
    // duplicate and free calls still accept it.
    char* h = static_cast<char*>(gtw_alloc_var(nullptr, 8));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(gtw_alloc_owner(h), nullptr);
    strcpy(h, "heap");
    EXPECT_EQ(gtw_realloc_var(h, 4), h);  // never shrinks
    h = static_cast<char*>(gtw_realloc_var(h, 4096));
    EXPECT_STREQ(h, "heap");
    char* d = static_cast<char*>(gtw_alloc_dup(h));
    EXPECT_STREQ(d, "heap");
    gtw_free(d);
    gtw_free(h);
    gtw_free(nullptr);
}

TEST(BlockAllocator, FixedModeAndDuplicates) {
    gtw_allocator_t* a = make(GTW_ALLOC_GROW, 24, 1);
    char* p = static_cast<char*>(gtw_alloc(a));
    memset(p, 'z', 24);
    // p holds the only initial block, so the duplicate, taken from the same allocator, forces
    // growth to 1 + 10 = 11.
    char* c = static_cast<char*>(gtw_alloc_dup(p));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(memcmp(c, p, 24), 0);
    EXPECT_EQ(gtw_alloc_owner(c), a);
    EXPECT_EQ(gtw_allocator_blocks(a), 11u);
    drop(a);
}

TEST(BlockAllocator, CheckEmptyRefusesDeletionWithOutstandingBlocks) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_CHECK_EMPTY, 8, 2);
    void* b = gtw_alloc_var(a, 8);
    uint32_t st = 0;
    // Not done with drop, whose collection would take b back first. A refused deletion must leave
    // the allocator intact, so the second of its two blocks can still be handed out.
    gtw_allocator_delete(a, &st);
    EXPECT_EQ(st, GTW_S_ALLOC_NOT_EMPTY);
    void* c = gtw_alloc_var(a, 8);  // still usable
    EXPECT_NE(c, nullptr);
    gtw_free(b);
    gtw_free(c);
    gtw_allocator_delete(a, &st);
    EXPECT_EQ(st, 0u);
}

TEST(BlockAllocator, InstanceNamesAreCleaned) {
    struct {
        const char* in;
        // Space and dot become a hyphen, an underscore stays, and the bytes 0x01 and 0xC3 become
        // x01 and xC3.
        const char* out;
    } rows[] = {{"my pool", "my-pool"}, {"a_b.c", "a_b-c"}, {"x\x01\xc3", "xx01xC3"}, {"7", "7"}};
    for (auto& r : rows) {
        gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE, 8, 0, r.in);
        EXPECT_STREQ(gtw_allocator_name(a), r.out);
        drop(a);
    }
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE, 8, 0, "");
    EXPECT_EQ(gtw_allocator_name(a), nullptr);
    drop(a);
}

TEST(BlockAllocator, GuardPagesKeepDataUsable) {
    for (uint32_t mode : {0u, GTW_ALLOC_VARIABLE}) {
        gtw_allocator_t* a = make(mode | GTW_ALLOC_GROW | GTW_ALLOC_GUARD_PAGES, 30, 2);
        std::vector<char*> blocks;
        for (int i = 0; i < 15; ++i) {
            // Variable mode asks for 30 to 44 bytes. Fifteen requests on two initial blocks also
            // force two growths, to 12 and then 22.
            char* p = static_cast<char*>(mode ? gtw_alloc_var(a, 30 + i) : gtw_alloc(a));
            ASSERT_NE(p, nullptr);
            memset(p, i, mode ? 30 + i : 30);
            blocks.push_back(p);
        }
        for (int i = 0; i < 15; ++i)
            EXPECT_EQ(blocks[i][0], i);
        if (mode) {
            // This block was requested with 33 bytes, so index 32 is its last old byte and must
            // still hold 3. The pointer in blocks[3] may be stale from here on.
            char* grown = static_cast<char*>(gtw_realloc_var(blocks[3], 10000));
            ASSERT_NE(grown, nullptr);
            EXPECT_EQ(grown[32], 3);
            grown[9999] = 1;
        }
        gtw_free(blocks[0]);
        gtw_allocator_gc(a);
        EXPECT_EQ(gtw_allocator_free_blocks(a), gtw_allocator_blocks(a));
        drop(a);
    }
}

using BlockAllocatorDeathTest = ::testing::Test;

TEST(BlockAllocatorDeathTest, WriteOnePastAGuardedBlockCrashes) {
    // One size below a 4096-byte page, one equal to it and a single byte: the data must end right
    // against the protected page each time.
    for (uint64_t size : {100u, 4096u, 1u}) {
        gtw_allocator_t* a =
            make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_GUARD_PAGES, 64, 2);
        volatile char* p = static_cast<char*>(gtw_alloc_var(a, size));
        p[size - 1] = 1;  // the last byte is fine
        // EXPECT_DEATH runs the write in a child process, so the allocator here survives and can
        // be dropped.
        EXPECT_DEATH(p[size] = 1, "");
        drop(a);
    }
}

TEST(BlockAllocatorDeathTest, ReadingAFreedGuardedBlockCrashes) {
    gtw_allocator_t* a = make(GTW_ALLOC_GROW | GTW_ALLOC_GUARD_PAGES, 64, 2);
    volatile char* p = static_cast<char*>(gtw_alloc(a));
    p[0] = 5;
    gtw_free(const_cast<char*>(p));
    // The volatile pointer forces the read even though its result is discarded.
    EXPECT_DEATH((void)p[0], "");
    drop(a);
}

TEST(BlockAllocatorDeathTest, FenceDamageAndDoubleFreeStopTheProcess) {
    // Offset 16 is the first byte past the data. The damage is expected to surface at the next
    // allocation, not at the write itself.
    EXPECT_DEATH(
        {
            gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_FENCE, 16, 2);
            char* p = static_cast<char*>(gtw_alloc_var(a, 16));
            p[16] = 0;  // into the fence
            gtw_alloc_var(a, 16);
        },
        "fence overwritten");
    EXPECT_DEATH(
        {
            gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_FENCE, 16, 2);
            void* p = gtw_alloc_var(a, 16);
            gtw_free(p);
            gtw_free(p);
        },
        "bad free");
}

TEST(BlockAllocator, UserFenceAndResizedFence) {
    const char pattern[] = "PATTERN!";
    gtw_allocator_t* a = nullptr;
    uint32_t st = 1;
    // Called directly because make passes no trailing arguments. The casts matter, since variadic
    // arguments must arrive with the exact types the callee reads; length 8 leaves out the
    // string's terminating zero.
    gtw_allocator_new(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_USER_FENCE, 1, nullptr, 8, 1,
                      &a, &st, static_cast<const void*>(pattern), uint64_t(8));
    ASSERT_EQ(st, 0u);
    EXPECT_TRUE(gtw_allocator_flags(a) & GTW_ALLOC_FENCE);
    char* p = static_cast<char*>(gtw_alloc_var(a, 8));
    EXPECT_EQ(memcmp(p + 8, pattern, 8), 0);
    p = static_cast<char*>(gtw_realloc_var(p, 100));
    // After growth from 8 to 100 bytes the fence must stand at the new end.
    EXPECT_EQ(memcmp(p + 100, pattern, 8), 0);
    drop(a);
}

// Watch mode checks fences from its own thread; deletion stops it at once.
TEST(BlockAllocator, WatchModeStartsAndStopsItsWatcher) {
    auto t0 = std::chrono::steady_clock::now();
    // Watching must switch fences on and clear the no-lock request, because a second thread now
    // looks at the blocks.
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_NO_LOCK | GTW_ALLOC_WATCH, 16, 2);
    EXPECT_TRUE(gtw_allocator_flags(a) & GTW_ALLOC_FENCE);
    EXPECT_FALSE(gtw_allocator_flags(a) & GTW_ALLOC_NO_LOCK);
    void* p = gtw_alloc_var(a, 16);
    gtw_free(p);
    drop(a);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(BlockAllocator, LockingAllocatorUnderEightThreads) {
    gtw_allocator_t* a = make(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_STATS, 32, 8);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([a, t] {
            std::vector<void*> mine;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 16 to 63 around the block size of 32, so the memset of 16 bytes
                // fits even the smallest.
                void* p = gtw_alloc_var(a, 16 + (i + t) % 48);
                ASSERT_NE(p, nullptr);
                memset(p, t, 16);
                mine.push_back(p);
                // Freeing the oldest block every third pass mixes frees with allocations across
                // threads. Each thread returns 667 blocks here and the other 1333 at the end.
                if (i % 3 == 0) {
                    gtw_free(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (void* p : mine)
                gtw_free(p);
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(gtw_allocator_free_blocks(a), gtw_allocator_blocks(a));
    EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BLOCKS_OUTSTANDING), 0u);
    EXPECT_EQ(gtw_allocator_stat(a, GTW_STAT_BLOCKS_ALLOCATED), 16000u);
    drop(a);
}

}  // namespace
