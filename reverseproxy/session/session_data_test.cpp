// Typed session data: each kind's text form both ways, the table's serialisation and read-back,
// and the change tracking of a cache entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reverseproxy/session/test_entry.h"
#include "reverseproxy/session/vx_session_data.h"

namespace {

// Looks only at the class name, not the index, and returns the first match. A null result means
// the item is there without a value, while "(absent)" means no such item was written. The text
// still belongs to the entry, so it must not be used after the entry is gone.
const char* value_of(VXSerializedCacheEntry& s, const char* dataClass) {
    vr_dsess_data_t* d = s.getAllData();
    for (int32_t i = 0; i < d->count; ++i) {
        if (std::strcmp(d->items[i].dataClass, dataClass) == 0) {
            return d->items[i].value;
        }
    }
    return "(absent)";
}

// One table with an item of each kind, each item except the constant bound to a field here, so a
// test sets or reads plain fields and lets the table do the conversion. The pairs must be
// registered before construction, because an unknown pair yields key 0.
struct AllKinds {
    explicit AllKinds(VXSessionDataRegistry& r)
        : table(&r),
          str(&table, r.getKeyForData("str", "i"), VXSessionDataPriority1, s, true),
          ptr(&table, r.getKeyForData("ptr", "i"), VXSessionDataPriority2, &p, true),
          cst(&table, r.getKeyForData("const", "i"), VXSessionDataPriority3, "fixed"),
          flag(&table, r.getKeyForData("bool", "i"), VXSessionDataPriority1, b),
          ul(&table, r.getKeyForData("ulong", "i"), VXSessionDataPriority1, u),
          sl(&table, r.getKeyForData("long", "i"), VXSessionDataPriority1, l) {}
    // Deletes whatever string the pointer holds at the end, whether the test or a read put it
    // there. A read that drops the string must therefore also null the pointer, or it would be
    // deleted twice.
    ~AllKinds() { delete p; }
    // Members are built in declaration order: the table has to come before the items that receive
    // its address, and the bound fields before the items that refer to them.
    VXSessionDataTable table;
    ZUTF8String s;
    ZUTF8String* p = nullptr;
    uint32_t b = 0;
    uint32_t u = 0;
    int32_t l = 0;
    VXStringSessionData str;
    VXStringPtrSessionData ptr;
    VXConstStringSessionData cst;
    VXBoolSessionData flag;
    VXULongSessionData ul;
    VXLongSessionData sl;
};

// The order of this list matters: keys are handed out from 1, so "str" gets 1 and "long" 6 in an
// empty registry, and the tests rely on items being written in that order.
void register_all(VXSessionDataRegistry& r) {
    for (const char* c : {"str", "ptr", "const", "bool", "ulong", "long"}) {
        r.registerData(c, "i");
    }
}

TEST(SessionData, RegistryNumbersPairsOnce) {
    VXSessionDataRegistry r;
    EXPECT_EQ(r.registerData("a", "x"), 1u);
    EXPECT_EQ(r.registerData("a", "y"), 2u);
    EXPECT_EQ(r.registerData("a", "x"), 1u);
    // Zero is the answer for an unknown pair, which is why numbering starts at 1.
    EXPECT_EQ(r.getKeyForData("b", "x"), 0u);
    const char* c = nullptr;
    const char* i = nullptr;
    r.getDataForKey(2, &c, &i);
    EXPECT_STREQ(c, "a");
    EXPECT_STREQ(i, "y");
    // Both pointers still hold "a" and "y" from the lookup above, so the nulls prove that an
    // unknown key overwrites them.
    r.getDataForKey(9, &c, &i);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(i, nullptr);
}

TEST(SessionData, EachKindRoundTrips) {
    VXSessionDataRegistry r;
    register_all(r);
    AllKinds from(r);
    from.s = "text";
    from.p = new ZUTF8String("pointed");
    from.b = 1;
    from.u = 16;
    from.l = -10;
    VXSerializedCacheEntry out;
    // Starts non-zero so that the zero checked below must have been written by serialize itself.
    unsigned long st = 1;
    // The 0 asks for all items: none has been marked as changed, yet six come out.
    from.table.serialize(out, 0, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(out.getDataSize(), 6);
    EXPECT_STREQ(value_of(out, "str"), "text");
    EXPECT_STREQ(value_of(out, "ptr"), "pointed");
    EXPECT_STREQ(value_of(out, "const"), "fixed");
    EXPECT_STREQ(value_of(out, "bool"), "true");
    EXPECT_STREQ(value_of(out, "ulong"), "0x10");
    // The sign is written in front of the hexadecimal magnitude: -10 becomes "-" and "0xa", not a
    // two's complement pattern.
    EXPECT_STREQ(value_of(out, "long"), "-0xa");
    // Change policies follow the priorities 1, 2, 3; every value is NUL-terminated text.
    EXPECT_EQ(out.getAllData()->items[0].changePolicy, 0);
    EXPECT_EQ(out.getAllData()->items[1].changePolicy, 1);
    EXPECT_EQ(out.getAllData()->items[2].changePolicy, 2);
    EXPECT_EQ(out.getAllData()->items[5].valueLength, -1);

    AllKinds to(r);
    // Marked beforehand so that the last check of this test shows that reading through the table
    // clears the mark.
    to.ptr.setHasChanged(1);
    to.table.deserialize(out.getAllData(), &st);
    ASSERT_EQ(st, 0u);
    EXPECT_STREQ(to.s.c_str(), "text");
    // The pointer was null before the read, so the string must have been created by it; the
    // destructor of AllKinds deletes it.
    ASSERT_NE(to.p, nullptr);
    EXPECT_STREQ(to.p->c_str(), "pointed");
    EXPECT_EQ(to.b, 1u);
    EXPECT_EQ(to.u, 16u);
    EXPECT_EQ(to.l, -10);
    EXPECT_EQ(to.table.hasAnyChanges(), 0u);
}

TEST(SessionData, NumberAndBoolTexts) {
    VXSessionDataRegistry r;
    register_all(r);
    AllKinds k(r);
    // The prefix picks the base: "0x10" is 16, "010" is octal 8 and "12" is decimal. "12abc" fails
    // because of the letters after the digits, and its value column is not compared.
    struct Case {
        const char* text;
        unsigned long status;
        uint32_t value;
    } cases[] = {{"0x10", 0, 16}, {"010", 0, 8}, {"12", 0, 12}, {"12abc", 0x38cfc19c, 0}};
    for (const Case& c : cases) {
        unsigned long st = 0;
        k.ul.deserialize(c.text, &st);
        EXPECT_EQ(st, c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(k.u, c.value) << c.text;
        }
    }
    unsigned long st = 0;
    k.sl.deserialize("-0xa", &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(k.l, -10);
    k.flag.deserialize("yes", &st);
    EXPECT_EQ(st, 0x38cfc19cu);

    // Only 0 and 1 have a text, so 2 makes the item fail, and with it the whole table below.
    k.b = 2;
    const char* text = "x";
    k.flag.serialize(&text, &st);
    EXPECT_EQ(st, 0x38cfc19cu);
    VXSerializedCacheEntry out;
    k.table.serialize(out, 0, &st);
    EXPECT_EQ(st, 0x38cfc19cu);
    EXPECT_EQ(out.getDataSize(), 3);  // the items before the bool stay written
}

TEST(SessionData, EmptyStringsAndMissingValues) {
    VXSessionDataRegistry r;
    register_all(r);
    AllKinds k(r);
    VXSerializedCacheEntry out;
    unsigned long st = 0;
    k.table.serialize(out, 0, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(value_of(out, "str"), nullptr);  // empty string, flag set: no value
    EXPECT_EQ(value_of(out, "ptr"), nullptr);

    AllKinds to(r);
    to.s = "before";
    to.p = new ZUTF8String("before");
    // The nulls written above must replace both "before" strings, not leave them standing.
    to.table.deserialize(out.getAllData(), &st);
    ASSERT_EQ(st, 0u);
    EXPECT_TRUE(to.s.isEmpty());
    EXPECT_EQ(to.p, nullptr);  // read back without a value: the bound string is deleted
}

TEST(SessionData, ChangedOnlyPriorityZeroAndSkip) {
    VXSessionDataRegistry r;
    register_all(r);
    // Registered before the table is built, since a table has no place for pairs added later.
    uint32_t local_index = r.registerData("local", "i");
    AllKinds k(r);
    uint32_t local_value = 1;
    VXBoolSessionData local(&k.table, local_index, VXSessionDataLocal, local_value);
    // A local item can be marked, but the table does not report it as a change.
    local.setHasChanged(1);
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
    k.ul.setHasChanged(1);
    k.sl.setHasChanged(1);
    // Marked as changed like the item before it, but skipped, so only "ulong" is left for the
    // changed-only serialisation below.
    k.sl.setSkipSerialize(1);
    EXPECT_EQ(k.table.hasAnyChanges(), 1u);
    VXSerializedCacheEntry out;
    unsigned long st = 0;
    k.table.serialize(out, 1, &st);
    ASSERT_EQ(out.getDataSize(), 1);
    EXPECT_STREQ(out.getAllData()->items[0].dataClass, "ulong");
    k.table.clearHasChanged();
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
}

TEST(SessionData, ChangesCountedPerItem) {
    VXSessionDataRegistry r;
    register_all(r);
    AllKinds k(r);
    // Set twice (any non-zero value) and cleared once: one changed item, then none.
    k.ul.setHasChanged(1);
    k.ul.setHasChanged(7);
    k.flag.setHasChanged(1);
    k.flag.setHasChanged(0);
    EXPECT_EQ(k.table.hasAnyChanges(), 1u);
    // One clear undoes both sets above. A counter raised on every call would still stand at 1
    // here.
    k.ul.setHasChanged(0);
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
    // An item put in another's place: the replaced one no longer counts, the new one does.
    k.str.setHasChanged(1);
    uint32_t other_value = 0;
    // Uses the key of "str", so it takes over the place of k.str, whose mark was the only one in
    // the table.
    VXBoolSessionData other(&k.table, r.getKeyForData("str", "i"), VXSessionDataPriority1,
                            other_value);
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
    other.setHasChanged(1);
    EXPECT_EQ(k.table.hasAnyChanges(), 1u);
    k.table.clearHasChanged();
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
    // Clearing reaches only items that are in the table, so the replaced one keeps its mark.
    EXPECT_EQ(k.str.hasChanged(), 1u);  // no longer in the table
    // An index beyond the table places nothing, so its changes do not count.
    uint32_t beyond_value = 0;
    VXBoolSessionData beyond(&k.table, k.table.getSize() + 3, VXSessionDataPriority1,
                             beyond_value);
    beyond.setHasChanged(1);
    EXPECT_EQ(k.table.hasAnyChanges(), 0u);
}

TEST(SessionData, PairRegisteredAfterTheTableCannotBeRead) {
    VXSessionDataRegistry r;
    register_all(r);
    AllKinds k(r);
    // The registry now knows this pair, but the table was built with six and has no place for it.
    // That is an error, unlike a pair the registry does not know.
    r.registerData("later", "i");
    VXSerializedCacheEntry in;
    unsigned long st = 0;
    in.addData("unknown", "i", VXSessionDataPriority1, "v", &st);  // passed over
    in.addData("ulong", "i", VXSessionDataPriority1, "7", &st);
    in.addData("later", "i", VXSessionDataPriority1, "v", &st);
    in.addData("long", "i", VXSessionDataPriority1, "5", &st);
    k.table.deserialize(in.getAllData(), &st);
    EXPECT_EQ(st, 0x38b9a41bu);
    EXPECT_EQ(k.u, 7u);
    // Reading stops at the failing item: "ulong" before it was stored, "long" after it was never
    // reached.
    EXPECT_EQ(k.l, 0);
}

TEST(SessionData, SerialisedEntryGrowsInStepsOfTen) {
    VXSerializedCacheEntry s;
    unsigned long st = 0;
    for (int i = 0; i < 25; ++i) {
        std::string c = "c" + std::to_string(i);
        s.addData(c.c_str(), "i", VXSessionDataPriority1, i % 2 == 0 ? "v" : nullptr, &st);
        ASSERT_EQ(st, 0u);
    }
    EXPECT_EQ(s.getDataSize(), 25);
    // The capacity goes 10, 20, 30: the 21st item forces the last step, and 25 items leave five
    // places free.
    EXPECT_EQ(s.getCapacity(), 30);
    EXPECT_EQ(s.getAllData()->items[1].value, nullptr);
}

TEST(SessionData, MultiDomainChangesCarryBothFlags) {
    VXSessionDataRegistry r;
    register_all(r);
    VXCacheEntry::setupData(&r);
    TestEntry e(&r);
    EXPECT_EQ(e.hasChanged(), 0u);
    e.setMultiDomainSession(5);
    // Clears the mark left by setting the flag, so the number item changed next is the only change
    // of its own.
    e.clearHasChanged();
    e.changeSomething();
    EXPECT_EQ(e.hasChanged(), 1u);
    // Any non-zero argument reads back as 1, here 5.
    EXPECT_EQ(e.getMultiDomainSession(), 1u);
    EXPECT_EQ(e.getFlushSession(), 1u);
    VXSerializedCacheEntry out;
    unsigned long st = 0;
    // Only the number item was changed since the clear, yet both flags must travel with it.
    e.serializeChanged(out, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_STREQ(value_of(out, "com.kelvani.vr.vexgard.multi-domain-session"), "true");
    EXPECT_STREQ(value_of(out, "com.kelvani.vr.vexgard.flush-ksv-session"), "true");

    // A read into an entry with local changes keeps them marked.
    VXSerializedCacheEntry in;
    in.addData("ulong", "i", VXSessionDataPriority1, "3", &st);
    e.deserialize(in.getAllData(), &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(e.hasChanged(), 1u);
    // With the local mark gone, the same read leaves the entry unchanged, so a read adds no mark
    // of its own.
    e.clearHasChanged();
    e.deserialize(in.getAllData(), &st);
    EXPECT_EQ(e.hasChanged(), 0u);
}

}  // namespace
