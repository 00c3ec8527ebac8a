/*
 * Exercises the plug-in side allocators from the single caching allocator up to the pool and the
 * per-class memory managers, then the debugging settings that change their flags and the published
 * counters. Most checks compare free and total block counts of the underlying block allocator, or
 * the address and owner of a block. The debugging settings live in one process-wide object that
 * allocators consult when they are set up. A test that changes them therefore configures first,
 * builds its allocators afterwards, and puts empty settings back at its end.
 */
#include "webplugin/core/memory/caching_allocator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/vraudutl/stats.h"
#include "platform/vraudutl/trace.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/memory/mem_debug.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"

namespace {

TEST(CachingAllocator, TransactionBlocksGoBackAtOnce) {
    GTWCachingAllocator a;
    ASSERT_EQ(a.initialize(GTW_MEM_PROXY_REQUEST, GTW_ALLOC_NO_LOCK, "7", 10, 100), 0u);
    gtw_allocator_t* b = a.blockAllocator();
    EXPECT_EQ(gtw_allocator_flags(b) & (GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_NAMED),
              GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_NAMED);
    // Sizes run from 50 to 109, so nine requests (i = 51 to 59) exceed the block size of 100, and
    // 100 requests outrun the initial 10 blocks. Both variable sizes and growth are needed here.
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(a.allocate(50 + i % 60), nullptr);
    EXPECT_LT(gtw_allocator_free_blocks(b), gtw_allocator_blocks(b));
    // No block is deallocated singly: one collection takes back all 100, and the pointers handed
    // out before it are dead afterwards.
    a.garbageCollect();
    EXPECT_EQ(gtw_allocator_free_blocks(b), gtw_allocator_blocks(b));
}

TEST(CachingAllocator, InterfaceContract) {
    GTWCachingAllocator a;
    ASSERT_EQ(a.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 2, 16), 0u);
    // A null block is allocated; duplicating copies the given bytes of any data.
    char* p = static_cast<char*>(a.reallocate(nullptr, 32));
    ASSERT_NE(p, nullptr);
    strcpy(p, "abc");
    const char plain[] = "plain data";
    // sizeof counts the terminator, 11 bytes in all, which the string comparison of the copy
    // relies on.
    char* d = static_cast<char*>(a.duplicate(plain, sizeof plain));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, plain);
    EXPECT_EQ(a.duplicate(plain, 0), nullptr);
    // Goes through the static interface call, which also passes the old size. The block may move
    // when it grows from 32 to 4096 bytes, so p is replaced by the result.
    p = static_cast<char*>(GTWAllocator::reallocate(&a, p, 32, 4096));
    EXPECT_STREQ(p, "abc");
    a.deallocate(p);
    a.deallocate(d);
    a.deallocate(nullptr);
}

struct Thing {
    GTW_ALLOCATOR_AWARE_OPERATORS
    int v = 42;
};

TEST(CachingAllocator, ObjectsGoBackToTheirAllocator) {
    GTWCachingAllocator a;
    ASSERT_EQ(a.initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 2, 16), 0u);
    // The allocator is named only at creation. It is recorded in a header word of the block, which
    // is how the plain delete below finds its way back to it.
    Thing* t = new (&a) Thing;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gtw_header_allocator(t), &a);
    uint32_t freeBefore = gtw_allocator_free_blocks(a.blockAllocator());
    delete t;
    EXPECT_EQ(gtw_allocator_free_blocks(a.blockAllocator()), freeBefore + 1);
    // A caching allocator made on another allocator carries its header word too.
    auto* inner = new (&a) GTWCachingAllocator;
    ASSERT_EQ(inner->initialize(GTW_MEM_PROXY_REQUEST, 0, nullptr, 1, 8), 0u);
    EXPECT_NE(inner->allocate(8), nullptr);
    // The inner allocator still has a block handed out; its destructor takes that back before its
    // own memory returns to the outer one, which must outlive it.
    delete inner;
}

TEST(CachingAllocatorPool, MakesItsAllocatorsAheadAndReusesThem) {
    GTWCachingAllocatorPool pool;
    ASSERT_EQ(pool.initialize(static_cast<int32_t>(GTW_MEM_PROXY_REQUEST), 3, 10, 100, 0), 0u);
    EXPECT_EQ(pool.idle(), 3u);
    std::set<std::string> names;
    std::vector<GTWCachingAllocator*> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(pool.getAllocator());
        ASSERT_NE(taken.back(), nullptr);
        gtw_allocator_t* b = taken.back()->blockAllocator();
        names.insert(gtw_allocator_name(b));
        EXPECT_TRUE(gtw_allocator_flags(b) & GTW_ALLOC_NO_LOCK);
        EXPECT_EQ(gtw_allocator_blocks(b), 10u);
    }
    // A set is compared because idle allocators come out newest first, so the order of the names
    // is not part of the check. Numbering starts at "2".
    EXPECT_EQ(names, (std::set<std::string>{"2", "3", "4"}));
    EXPECT_EQ(pool.idle(), 0u);
    // The three made in advance are out, so this one is made on demand and takes the next number.
    GTWCachingAllocator* extra = pool.getAllocator();
    EXPECT_STREQ(gtw_allocator_name(extra->blockAllocator()), "5");
    for (int i = 0; i < 50; ++i)
        extra->allocate(100);
    pool.returnAllocator(extra);
    // With no idle time-out, a thread gets back the allocator it returned last. The 50 blocks
    // taken above must be free again, because returning collects.
    GTWCachingAllocator* again = pool.getAllocator();
    EXPECT_EQ(again, extra);
    EXPECT_EQ(gtw_allocator_free_blocks(again->blockAllocator()),
              gtw_allocator_blocks(again->blockAllocator()));
    pool.returnAllocator(again);
    for (auto* t : taken)
        pool.returnAllocator(t);
    // The allocator made on demand is kept too: three made in advance plus one.
    EXPECT_EQ(pool.idle(), 4u);
}

TEST(CachingAllocatorPool, EmptyPoolMakesOnDemand) {
    GTWCachingAllocatorPool pool;
    ASSERT_EQ(pool.initialize(static_cast<int32_t>(GTW_MEM_PROXY_RESPONSE), 0, 10, 100, 0), 0u);
    EXPECT_EQ(pool.idle(), 0u);
    GTWCachingAllocator* a = pool.getAllocator();
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(gtw_allocator_name(a->blockAllocator()), "2");
    pool.returnAllocator(a);
}

struct Managed : GTWClassMemMgr<Managed> {
    char payload[40];
};

TEST(ClassMemMgr, ReferenceCountedSetUp) {
    ASSERT_EQ(Managed::initializeMemMgr(6, 0x35F02F81u, 100), 0u);
    // The second set-up only raises the reference count to 2, so the first shutdown leaves the
    // allocator in place and the second one deletes it.
    ASSERT_EQ(Managed::initializeMemMgr(6, 0x35F02F81u, 100), 0u);
    Managed::shutdownMemMgr();
    ASSERT_NE(Managed::m_allocator, nullptr);
    auto* m = new Managed;
    EXPECT_EQ(gtw_alloc_owner(m), Managed::m_allocator->blockAllocator());
    // Must come before the last shutdown, since operator delete asserts that the allocator still
    // exists.
    delete m;
    Managed::shutdownMemMgr();
    EXPECT_EQ(Managed::m_allocator, nullptr);
}

// The virtual destructor makes a delete through a base pointer pass the size of the real object to
// operator delete, which records that size with the kept block.
struct ManagedBase : GTWClassMemMgr<ManagedBase> {
    virtual ~ManagedBase() = default;
    char payload[24];
};
// Inherits the manager of ManagedBase, so both types share one static allocator and one kept block
// per thread, told apart by size alone.
struct ManagedDerived : ManagedBase {
    char more[200];
};

TEST(ClassMemMgr, AThreadsLastBlockServesItsNextInstanceOfThatSizeOnly) {
    ASSERT_EQ(ManagedBase::initializeMemMgr(6, 0x35F02F81u, 10), 0u);
    auto* first = new ManagedBase;
    delete first;
    auto* again = new ManagedBase;
    EXPECT_EQ(again, first);
    delete again;
    // A derived instance is bigger than the kept block: a block of its own size.
    auto* derived = new ManagedDerived;
    // Fills the whole array, which would overrun the block if the smaller kept one had been handed
    // out.
    std::memset(derived->more, 0x5A, sizeof derived->more);
    // The derived request did not match in size and left the kept block where it was, so it is
    // still there for this instance.
    auto* other = new ManagedBase;
    EXPECT_EQ(other, first);
    EXPECT_NE(static_cast<void*>(derived), static_cast<void*>(first));
    delete other;
    // The kept place is already taken by the block of the line above, so this one goes back to the
    // allocator.
    delete derived;
    ManagedBase::shutdownMemMgr();
    // A block kept from an earlier allocator went with it: the new allocator serves.
    ASSERT_EQ(ManagedBase::initializeMemMgr(6, 0x35F02F81u, 10), 0u);
    auto* fresh = new ManagedBase;
    // The owner is checked and not the address, because a new allocator may happen to use the same
    // address again.
    EXPECT_EQ(gtw_alloc_owner(fresh), ManagedBase::m_allocator->blockAllocator());
    delete fresh;
    ManagedBase::shutdownMemMgr();
}

TEST(MemDebug, MostSpecificPrefixDecides) {
    GTWMsgCapture capture;
    GTWMemDebug::configure({"proxy", "proxy.request"}, {"proxy.module"}, false);
    EXPECT_EQ(capture.count(GTW_MEM_DEBUG_ENABLED), 1u);
    // Two names on and one off, each logged once.
    EXPECT_EQ(capture.count(GTW_MEM_DEBUG_TYPE), 3u);
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F80u), GTW_ALLOC_GUARD_PAGES);  // proxy.request
    // The name is shortened from the right: "proxy.module.ba", then "proxy.module", which is
    // excluded. The search stops there and never reaches "proxy", which is listed as on.
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F94u), 0u);  // proxy.module.ba.session-data
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F85u), 0u);  // plugin.if.disp.shmem-allocator
    EXPECT_EQ(GTWMemDebug::flags(0x35F02009u), 0u);  // no text

    GTWMemDebug::configure({"Proxy.Request"}, {}, true);
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F80u), GTW_ALLOC_STATS);  // case matters
    GTWMemDebug::configure({}, {}, false);
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F80u), 0u);
}

// With memory-on listing the transaction type, each pooled allocator gets guarded pages.
TEST(MemDebug, PooledTransactionAllocatorsGetGuardPages) {
    GTWMsgCapture capture;
    GTWMemDebug::configure({"proxy.request"}, {}, false);
    GTWCachingAllocatorPool pool;
    // The settings must be in place by now, because the flags are looked up while the pool makes
    // its allocators.
    ASSERT_EQ(pool.initialize(static_cast<int32_t>(GTW_MEM_PROXY_REQUEST), 2, 10, 100, 0), 0u);
    GTWCachingAllocator* a = pool.getAllocator();
    EXPECT_TRUE(gtw_allocator_flags(a->blockAllocator()) & GTW_ALLOC_GUARD_PAGES);
    char* p = static_cast<char*>(a->allocate(100));
    memset(p, 1, 100);
    pool.returnAllocator(a);
    size_t on = 0;
    for (auto& m : capture.messages()) {
        on += m.code == GTW_MEM_DEBUG_TYPE && m.text == "proxy.request: on";
    }
    EXPECT_GE(on, 3u);  // the setting, then one per pooled allocator
    GTWMemDebug::configure({}, {}, false);
}

class ConfigFile : public ::testing::Test {
  protected:
    std::string write(const std::string& text) {
        path = ::testing::TempDir() + "/memdebug" + std::to_string(getpid()) + ".conf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path) << text;
        return path;
    }
    void TearDown() override {
        remove(path.c_str());
        // Settings left behind would reach later tests, for example by stopping class managers
        // from keeping a spare block.
        GTWMemDebug::configure({}, {}, false);
    }
    std::string path;
};

TEST_F(ConfigFile, DebugStanzaChoosesGuardPagesAndStatistics) {
    GTWConfigMgr mgr;
    ASSERT_EQ(mgr.initialize(write("[debug]\nmemory-on = proxy.request\nmemory-on = "
                                   "proxy.request\nmemory-off = proxy.module\nmemory-stats = "
                                   "true\n")
                                 .c_str()),
              0u);
    // Capturing starts after the file is loaded, so only messages of the debugging set-up are
    // counted.
    GTWMsgCapture capture;
    GTWMemDebug::initialize(&mgr);
    EXPECT_EQ(capture.count(GTW_MEM_DEBUG_ENABLED), 1u);
    EXPECT_EQ(capture.count(GTW_MEM_DEBUG_TYPE), 2u);  // the duplicate is kept once, plus off
    EXPECT_EQ(capture.count(GTW_MEM_STATS_ENABLED), 1u);
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F80u), GTW_ALLOC_GUARD_PAGES | GTW_ALLOC_STATS);
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F94u), GTW_ALLOC_STATS);
}

TEST_F(ConfigFile, NoDebugStanzaMeansNoFlagsAndNoMessages) {
    GTWConfigMgr mgr;
    ASSERT_EQ(mgr.initialize(write("[other]\nx = 1\n").c_str()), 0u);
    GTWMsgCapture capture;
    GTWMemDebug::initialize(&mgr);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(GTWMemDebug::flags(0x35F02F80u), 0u);
}

// Allocators with statistics publish their twelve counters as a statistics component.
TEST(AllocatorStats, CountersReachTheStatisticsLibrary) {
    gtw_allocator_t* a = nullptr;
    // Starts non-zero, so the check below passes only if the call stores a success status.
    uint32_t st = 1;
    gtw_allocator_new(GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW | GTW_ALLOC_STATS | GTW_ALLOC_NAMED,
                      GTW_MEM_PROXY_REQUEST, "my pool", 64, 2, &a, &st);
    ASSERT_EQ(st, 0u);
    for (int i = 0; i < 3; ++i)
        gtw_alloc_var(a, 64);
    gtw_allocator_stats_register();
    ks_trace_component_public* rec = nullptr;
    // The component name joins the type's dotted name and the allocator's own name, with the space
    // of "my pool" turned into a hyphen.
    ASSERT_EQ(ks_trace_get_handle("kswebgtw.memory.proxy.request.my-pool", &rec), 0u);
    char* report = nullptr;
    ASSERT_EQ(ks_stats_report(rec, &report), 0u);
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report).find("blocks allocated:   3"), std::string::npos) << report;
    EXPECT_NE(std::string(report).find("bytes outstanding:  192"), std::string::npos);
    free(report);
    // The three blocks (3 x 64 = 192 bytes) are still out and are taken back before the allocator
    // is deleted.
    gtw_allocator_gc(a);
    gtw_allocator_delete(a, &st);
    EXPECT_EQ(st, 0u);
}

}  // namespace
