#include "webplugin/core/list/hashtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

using IntKey = GTWHashKeyT<int>;

TEST(GTWHashTableTest, BucketFolding) {
    // With 17 buckets the key abc (hash 193409669) lands in bucket 0.
    EXPECT_EQ(GTWString("abc").hash(), 193409669u);
    EXPECT_EQ(gtw_hash_bucket(193409669u, 17), 0u);
    uint32_t h = 0x12345678u;
    EXPECT_EQ(gtw_hash_bucket(h, 1u << 24), h % (1u << 24));
    EXPECT_EQ(gtw_hash_bucket(h, 70000), (h ^ ((h >> 20) & 0xFF0u)) % 70000);
    EXPECT_EQ(gtw_hash_bucket(h, 1000), (h ^ (h >> 16)) % 1000);
    EXPECT_EQ(gtw_hash_bucket(h, 25), (h ^ (((h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFF)) % 25);
}

TEST(GTWHashTableTest, EqualKeysHideAndReappear) {
    GTWHashTable<GTWString, GTWString> table;
    ASSERT_EQ(table.initialize(17, true), 0u);
    table.insert(new GTWString("k"), new GTWString("first"));
    table.insert(new GTWString("k"), new GTWString("second"));
    GTWString k("k");
    EXPECT_STREQ(table.findValue(k)->getData(), "second");
    table.remove(k);
    EXPECT_STREQ(table.findValue(k)->getData(), "first");
    table.remove(k);
    EXPECT_EQ(table.findValue(k), nullptr);
    EXPECT_EQ(table.entries(), 0u);
    table.remove(k);  // nothing to remove
}

TEST(GTWHashTableTest, IterationOrder) {
    GTWHashTable<IntKey, int> table;
    ASSERT_EQ(table.initialize(17, true), 0u);
    // 5 and 22 collide in 17 buckets; 3 comes first by bucket.
    for (int k : {5, 22, 3, 39}) {
        table.insert(new IntKey(k), new int(k * 10));
    }
    std::vector<int> order;
    for (auto it = table.begin(); !it.atEnd(); ++it) {
        order.push_back(it.key()->getValue());
        EXPECT_EQ(*it.value(), it.key()->getValue() * 10);
    }
    // Bucket 3 holds 3; bucket 5 holds 39, 22, 5 (newest first).
    EXPECT_EQ(order, (std::vector<int>{3, 39, 22, 5}));
    EXPECT_EQ(table.find(IntKey(22)).bucket(), 5u);
    EXPECT_TRUE(table.find(IntKey(6)).atEnd());
}

TEST(GTWHashTableTest, CaseInsensitiveKeysAndReferences) {
    GTWHashTable<GTWCaseString, int> table;
    ASSERT_EQ(table.initialize(25, true), 0u);
    table.insert(new GTWCaseString("Content-Type"), new int(1));
    EXPECT_NE(table.findValue(GTWCaseString("content-type")), nullptr);
    EXPECT_EQ(table.findValue(GTWCaseString("content-typ")), nullptr);

    GTWHashTable<GTWStringRef, int> refs;
    ASSERT_EQ(refs.initialize(17, false), 0u);
    const char* text = "Host: example";
    GTWStringRef key(text, 4);
    int v = 7;
    refs.insert(&key, &v);
    EXPECT_EQ(refs.findValue(GTWStringRef("Host")), &v);
    EXPECT_EQ(refs.findValue(GTWStringRef("host")), nullptr);
}

TEST(GTWHashTableTest, OwnershipAndAllocator) {
    CountingAllocator a;
    {
        GTWHashTable<GTWString, GTWString> owning(&a);
        ASSERT_EQ(owning.initialize(17, true), 0u);
        std::string big(300, 'v');
        owning.insert(new (&a) GTWString("key", -1, &a), new (&a) GTWString(big.c_str(), -1, &a));
        EXPECT_EQ(a.outstanding(), 5u);  // array, node, key, value object, value's heap block
        owning.clear();
        EXPECT_EQ(a.outstanding(), 0u);
        EXPECT_EQ(owning.buckets(), 0u);
        EXPECT_EQ(owning.insert(nullptr, nullptr), GTW_STATUS_NO_MEMORY);  // not initialized
        EXPECT_TRUE(owning.find(GTWString("key")).atEnd());
    }
    GTWString key("k"), value("v");
    {
        GTWHashTable<GTWString, GTWString> referring(&a);
        ASSERT_EQ(referring.initialize(17, false), 0u);
        referring.insert(&key, &value);
    }
    EXPECT_STREQ(value.getData(), "v");
    EXPECT_EQ(a.outstanding(), 0u);

    GTWHashTable<GTWString, GTWString> failing(&a);
    a.failAfter = 0;
    EXPECT_EQ(failing.initialize(17, true), GTW_STATUS_NO_MEMORY);
    a.failAfter = 1;
    ASSERT_EQ(failing.initialize(17, false), 0u);
    EXPECT_EQ(failing.insert(&key, &value), GTW_STATUS_NO_MEMORY);
    EXPECT_EQ(failing.entries(), 0u);
}

}  // namespace
