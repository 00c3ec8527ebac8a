#include "webplugin/core/list/multi_hashtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

using QueryArgs = GTWMultiHashTable<GTWStringRef, GTWString, 1>;
using Headers = GTWMultiHashTable<GTWCaseStringRef, GTWNCPStringRef, 17>;

std::string text(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), r.getLen());
}

std::string pairsOf(const QueryArgs& args) {
    std::string out;
    const GTWStringRef* k = nullptr;
    const GTWString* v = nullptr;
    for (auto it = args.iterate(); it.next(k, v);) {
        out += text(*k) + "=" + std::string(v->getData(), v->getLen()) + ";";
    }
    return out;
}

TEST(GTWMultiHashTableTest, RemoveAllKeepsTheOtherPairsInOrder) {
    struct Case {
        std::vector<const char*> names;  // inserted with values 0, 1, 2, ...
        const char* remove;
        uint32_t rc;
        const char* left;
    } cases[] = {
        {{"a", "b", "a", "c"}, "a", 0, "b=1;c=3;"},  // the slot pair goes too
        {{"b", "a", "a"}, "a", 0, "b=0;"},          {{"a"}, "a", 0, ""},
        {{"a", "b"}, "x", 0x35F02002, "a=0;b=1;"},  {{}, "a", 0x35F02002, ""},
    };
    for (const auto& c : cases) {
        QueryArgs args;
        std::vector<std::string> values;
        values.reserve(c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            values.push_back(std::to_string(i));
            ASSERT_EQ(args.insert(GTWStringRef(c.names[i]), GTWStringRef(values[i].c_str())), 0u);
        }
        EXPECT_EQ(args.removeAll(GTWStringRef(c.remove)), c.rc) << c.remove;
        EXPECT_EQ(pairsOf(args), c.left);
        // Freed entries serve later inserts.
        ASSERT_EQ(args.insert(GTWStringRef("z"), GTWStringRef("9")), 0u);
        EXPECT_EQ(pairsOf(args), std::string(c.left) + "z=9;");
    }
}

TEST(GTWMultiHashTableTest, ArrivalOrderPerName) {
    QueryArgs args;
    ASSERT_EQ(args.insert(GTWStringRef("a"), GTWStringRef("1")), 0u);
    ASSERT_EQ(args.insert(GTWStringRef("b"), GTWStringRef("2")), 0u);
    ASSERT_EQ(args.insert(GTWStringRef("a"), GTWStringRef("3")), 0u);

    GTWStringRef a("a");
    auto* e = args.findNext(nullptr, a, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value.getData(), "1");
    e = args.findNext(e, a, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value.getData(), "3");
    EXPECT_EQ(args.findNext(e, a, 0), nullptr);

    GTWStringRef three("3");
    e = args.findNext(nullptr, a, 0, &three);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value.getData(), "3");

    std::vector<std::string> pairs;
    auto it = args.iterate();
    const GTWStringRef* k;
    const GTWString* v;
    while (it.next(k, v)) {
        pairs.push_back(text(*k) + "=" + v->getData());
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"a=1", "b=2", "a=3"}));

    GTWStringRef out;
    ASSERT_EQ(args.find(GTWStringRef("a"), out), 0u);
    EXPECT_EQ(text(out), "1");
    ASSERT_EQ(args.findNext(out), 0u);
    EXPECT_EQ(text(out), "3");
    EXPECT_EQ(args.findNext(out), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(args.find(GTWStringRef("c"), out), GTW_STATUS_NOT_AVAILABLE);
    // A failed find keeps the earlier search; past the end the walk starts over.
    ASSERT_EQ(args.findNext(out), 0u);
    EXPECT_EQ(text(out), "1");
    ASSERT_EQ(args.findNext(out), 0u);
    EXPECT_EQ(text(out), "3");
    EXPECT_EQ(args.find(GTWStringRef("A"), out), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(args.findNext(out), GTW_STATUS_NOT_AVAILABLE);
    ASSERT_EQ(args.findNext(out), 0u);
    EXPECT_EQ(text(out), "1");
    args.clear();
    EXPECT_EQ(args.findNext(out), GTW_STATUS_NOT_AVAILABLE);
}

TEST(GTWMultiHashTableTest, HeaderNamesIgnoreCase) {
    const char* request = "Host: one\r\nhost: two\r\n";
    Headers headers;
    headers.insert(GTWStringRef(request, 4), GTWStringRef(request + 6, 3));
    headers.insert(GTWStringRef(request + 11, 4), GTWStringRef(request + 17, 3));
    headers.insert(GTWStringRef("Accept"), GTWStringRef("*/*"));
    for (const char* name : {"HOST", "host"}) {
        GTWNCPStringRef value;
        ASSERT_EQ(headers.find(GTWStringRef(name), value), 0u) << name;
        EXPECT_EQ(text(value), "one");
        ASSERT_EQ(headers.findNext(value), 0u);
        EXPECT_EQ(text(value), "two");
        EXPECT_EQ(headers.findNext(value), GTW_STATUS_NOT_AVAILABLE);
    }
    GTWNCPStringRef value;
    EXPECT_EQ(headers.find(GTWStringRef("Accept-Language"), value), GTW_STATUS_NOT_AVAILABLE);
    // A caller's own cursor leaves the table's cursor where it was.
    Headers::Cursor mine;
    ASSERT_EQ(headers.find(GTWStringRef("host"), value), 0u);
    ASSERT_EQ(headers.find(GTWStringRef("accept"), value, &mine), 0u);
    EXPECT_EQ(text(value), "*/*");
    ASSERT_EQ(headers.findNext(value), 0u);
    EXPECT_EQ(text(value), "two");
    EXPECT_EQ(headers.findNext(value, &mine), GTW_STATUS_NOT_AVAILABLE);
    // Values refer to the request text; nothing was copied.
    ASSERT_EQ(headers.find(GTWStringRef("host"), value), 0u);
    EXPECT_EQ(value.getData(), request + 6);
}

// Buckets that never held a pair: every reader passes them by, and the table fills, empties
// and fills again across the buckets it uses.
TEST(GTWMultiHashTableTest, BucketsNeverUsedAnswerNothingAndTheWalkPassesThem) {
    using Strings = GTWMultiHashTable<GTWStringRef, GTWString, 17>;
    CountingAllocator a;
    auto walk = [](const Strings& t) {
        std::vector<std::string> all;
        const GTWStringRef* k = nullptr;
        const GTWString* v = nullptr;
        for (auto it = t.iterate(); it.next(k, v);)
            all.push_back(text(*k) + "=" + std::string(v->getData(), v->getLen()));
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> none;
    Strings t(&a);
    GTWStringRef out;
    EXPECT_EQ(walk(t), none);
    EXPECT_EQ(t.find(GTWStringRef("a"), out), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(t.findNext(out), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(t.removeAll(GTWStringRef("a")), GTW_STATUS_NOT_AVAILABLE);
    t.clear();
    for (int round = 0; round < 2; ++round) {
        for (const char* n : {"host", "accept", "cookie", "host"})
            ASSERT_EQ(t.insert(GTWStringRef(n), GTWStringRef(round == 0 ? "x" : "y")), 0u);
        const std::string v = round == 0 ? "x" : "y";
        EXPECT_EQ(walk(t), (std::vector<std::string>{"accept=" + v, "cookie=" + v, "host=" + v,
                                                     "host=" + v}))
            << round;
        for (const char* absent : {"a", "b", "user-agent", "authorization", "content-length"})
            EXPECT_EQ(t.find(GTWStringRef(absent), out), GTW_STATUS_NOT_AVAILABLE) << absent;
        ASSERT_EQ(t.find(GTWStringRef("host"), out), 0u);
        EXPECT_EQ(text(out), v);
        ASSERT_EQ(t.findNext(out), 0u);
        EXPECT_EQ(t.findNext(out), GTW_STATUS_NOT_AVAILABLE);
        EXPECT_EQ(t.removeAll(GTWStringRef("cookie")), 0u);
        EXPECT_EQ(walk(t).size(), 3u);
        t.clear();
        EXPECT_EQ(walk(t), none);
        EXPECT_EQ(t.find(GTWStringRef("host"), out), GTW_STATUS_NOT_AVAILABLE);
    }
    // The kept overflow entry for the repeated name is the only block, freed with the table.
    EXPECT_EQ(a.outstanding(), 1u);
}

TEST(GTWMultiHashTableTest, OnePairAllocatesNothingAndCopiesAreFreed) {
    CountingAllocator a;
    {
        QueryArgs args(&a);
        args.insert(GTWStringRef("name"), GTWStringRef("value"));
        EXPECT_EQ(a.allocations, 0);
    }
    {
        QueryArgs args(&a);
        std::string big(400, 'x');
        args.insert(GTWStringRef("k"), GTWStringRef(big.c_str()));
        args.insert(GTWStringRef("k"), GTWStringRef(big.c_str()));
        EXPECT_EQ(a.outstanding(), 3u);  // slot's copy, overflow entry, its copy
    }
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWMultiHashTableTest, FailedInsertLeavesTableUnchanged) {
    CountingAllocator a;
    QueryArgs args(&a);
    args.insert(GTWStringRef("a"), GTWStringRef("1"));
    a.failAfter = 0;
    EXPECT_EQ(args.insert(GTWStringRef("b"), GTWStringRef("2")), GTW_STATUS_NO_MEMORY);
    a.failAfter = 1;  // the entry comes, its value's copy does not
    std::string big(400, 'x');
    EXPECT_EQ(args.insert(GTWStringRef("c"), GTWStringRef(big.c_str())), GTW_STATUS_NO_MEMORY);
    a.failAfter = -1;
    std::vector<std::string> keys;
    auto it = args.iterate();
    const GTWStringRef* k;
    const GTWString* v;
    while (it.next(k, v)) {
        keys.push_back(text(*k));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a"}));
    // The entry kept for reuse serves the next insert.
    EXPECT_EQ(args.insert(GTWStringRef("d"), GTWStringRef("4")), 0u);
}

}  // namespace
