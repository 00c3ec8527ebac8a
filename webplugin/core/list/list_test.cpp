#include "webplugin/core/list/list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

struct Item {
    explicit Item(int v) : value(v) { ++alive; }
    virtual ~Item() { --alive; }
    int compare(const Item& other) const { return value - other.value; }
    int value;
    static inline int alive = 0;
};

struct ByValue {
    int v;
    int compare(const Item& item) const { return item.value == v ? 0 : 1; }
};

std::vector<int> values(GTWList<Item>& list) {
    std::vector<int> out;
    for (auto it = list.begin(); !it.atEnd(); ++it) {
        out.push_back((*it)->value);
    }
    return out;
}

TEST(GTWListTest, OwningAndReferringLists) {
    CountingAllocator a;
    int before = Item::alive;
    {
        GTWList<Item> list(true, &a);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(list.append(new Item(i)), 0u);
        }
        EXPECT_EQ(a.outstanding(), 3u);  // one node per item, from the list's allocator
    }
    EXPECT_EQ(Item::alive, before);
    EXPECT_EQ(a.outstanding(), 0u);

    Item x(1), y(2);
    {
        GTWList<Item> refs(false, &a);
        refs.append(&x);
        refs.append(&y);
    }
    EXPECT_EQ(x.value, 1);  // still alive: not owned
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWListTest, InsertRemoveAndOrder) {
    GTWList<Item> list;
    list.append(new Item(2));
    list.append(new Item(3));
    list.prepend(new Item(1));
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3}));

    auto head = list.begin();
    list.insertBefore(head, new Item(0));  // new head
    auto it = list.begin();
    for (int i = 0; i < 3; ++i) {
        ++it;
    }
    EXPECT_EQ((*it)->value, 3);
    list.insert(it, new Item(4));  // new tail
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list.entries(), 5u);

    auto mid = list.begin();
    ++mid;
    ++mid;
    Item* removed = list.remove(mid);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->value, 2);
    delete removed;
    EXPECT_EQ((*mid)->value, 3);  // the iterator moved to the following node
    EXPECT_EQ(values(list), (std::vector<int>{0, 1, 3, 4}));

    EXPECT_EQ(list.getAt(0)->value, 0);
    EXPECT_EQ(list.getAt(3)->value, 4);
    EXPECT_EQ(list.getAt(4), nullptr);
    EXPECT_EQ(list.getAt(-1), nullptr);
    auto end = list.end();
    EXPECT_EQ(list.remove(end), nullptr);

    // Removing the head and the tail keeps the links right.
    auto first = list.begin();
    delete list.remove(first);
    auto last = list.begin();
    ++last;
    ++last;
    delete list.remove(last);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3}));
    list.append(new Item(9));
    list.prepend(new Item(-1));
    EXPECT_EQ(values(list), (std::vector<int>{-1, 1, 3, 9}));
}

TEST(GTWListTest, EmptyListInsertAndAllocatorChange) {
    CountingAllocator a, b;
    GTWList<Item> list(true, &a);
    list.insert(list.end(), new Item(7));  // into an empty list: head and tail
    EXPECT_EQ(list.entries(), 1u);
    list.clear();
    EXPECT_EQ(a.outstanding(), 0u);
    list.setAllocator(&b);
    list.append(new Item(8));
    EXPECT_EQ(b.outstanding(), 1u);
    EXPECT_EQ(a.allocations, 1);
}

TEST(GTWListTest, NodeAllocationFailureLeavesListUnchanged) {
    CountingAllocator a;
    GTWList<Item> list(true, &a);
    list.append(new Item(1));
    a.failAfter = 0;
    Item* offered = new Item(2);
    EXPECT_EQ(list.append(offered), GTW_STATUS_NO_MEMORY);
    EXPECT_EQ(list.prepend(offered), GTW_STATUS_NO_MEMORY);
    EXPECT_EQ(list.entries(), 1u);
    delete offered;  // the caller still owns it
}

TEST(GTWListDeathTest, SetAllocatorOnNonEmptyListAsserts) {
    GTWList<Item> list;
    list.append(new Item(1));
    CountingAllocator a;
    EXPECT_DEATH(list.setAllocator(&a), "m_entries == 0");
}

TEST(GTWSearchableListTest, FindAndCount) {
    GTWSearchableList<Item, ByValue> list;
    for (int v : {5, 6, 5, 7}) {
        list.append(new Item(v));
    }
    auto it = list.find(ByValue{5});
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it.index(), 0);
    ++it;
    auto again = list.find(ByValue{5}, it);
    EXPECT_EQ(again.index(), 2);
    EXPECT_TRUE(list.find(ByValue{8}).atEnd());
    EXPECT_EQ(list.count(ByValue{5}), 2u);
}

TEST(GTWSetTest, DuplicatesAreRefused) {
    int before = Item::alive;
    {
        GTWSet<Item> set;
        EXPECT_EQ(set.insert(new Item(1)), 0u);
        EXPECT_EQ(set.insert(new Item(2)), 0u);
        EXPECT_EQ(set.insert(new Item(1)), 0u);  // deleted, not added
        EXPECT_EQ(set.entries(), 2u);
        EXPECT_EQ(Item::alive, before + 2);
    }
    EXPECT_EQ(Item::alive, before);
}

TEST(GTWListTest, OwnedStringsGoBackToTheirAllocators) {
    CountingAllocator a;
    {
        GTWList<GTWString> list(true, &a);
        std::string big(500, 's');
        GTWString* s = new (&a) GTWString(big.c_str(), -1, &a);
        list.append(s);
        GTWSet<GTWString> set(true, true, &a);
        set.insert(new (&a) GTWString("one", -1, &a));
        set.insert(new (&a) GTWString("one", -1, &a));
        EXPECT_EQ(set.entries(), 1u);
    }
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWListTest, ListObjectCarriesHeaderWord) {
    CountingAllocator a;
    GTWList<Item>* list = new (&a) GTWList<Item>(true, &a);
    list->append(new Item(3));
    EXPECT_EQ(a.outstanding(), 2u);
    delete list;
    EXPECT_EQ(a.outstanding(), 0u);
}

}  // namespace
