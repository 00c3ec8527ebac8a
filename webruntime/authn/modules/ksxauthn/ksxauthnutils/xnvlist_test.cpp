// The name/value and attribute lists of the external-authentication interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/authn/modules/ksxauthn/ksxauthnutils/xauthn.h"

namespace {

// The list frees what it stores, so literals are duplicated first. Size 0 makes xnvlist_set
// measure the text.
int set_text(xnvlist* l, const char* name, const char* value) {
    return xnvlist_set(l, strdup(name), strdup(value), 0);
}

// The count reports room rather than use: three sets in a list of 4 leave 4, and a fifth makes it
// 5. Rooms of 0 and -1 both start empty and grow with each set.
TEST(XnvList, RoomFillsBeforeTheArrayGrows) {
    struct Case {
        int room;
        int sets;
        int count;
    } cases[] = {{4, 5, 5}, {4, 3, 4}, {0, 2, 2}, {-1, 1, 1}};
    for (const Case& c : cases) {
        xnvlist* l = xnvlist_malloc(c.room);
        ASSERT_NE(l, nullptr);
        for (int i = 0; i < c.sets; ++i) {
            ASSERT_EQ(set_text(l, ("n" + std::to_string(i)).c_str(), "v"), 0);
        }
        EXPECT_EQ(l->count, c.count) << c.room << "/" << c.sets;
        void* v = nullptr;
        int32_t size = 0;
        EXPECT_EQ(xnvlist_lookup(l, "missing", &v, &size), 1);
        // The last name set is the one that sits in the grown part when the room ran out, such as
        // "n4" for room 4 and five sets.
        EXPECT_EQ(xnvlist_lookup(l, ("n" + std::to_string(c.sets - 1)).c_str(), &v, &size), 0);
        xnvlist_free(l);
    }
}

TEST(XnvList, SizesSearchesAndCopies) {
    xnvlist* l = xnvlist_malloc(2);
    ASSERT_EQ(set_text(l, "xauthn_config", "abc"), 0);
    EXPECT_EQ(l->items[0].size, 4);
    // A none value with size 0 is refused and stays the caller's.
    char* name = strdup("x");
    EXPECT_EQ(xnvlist_set(l, name, nullptr, 0), 1);
    free(name);
    // Size 1 gets past the rule about null values, so the refusal here is due to the null list
    // alone.
    EXPECT_EQ(xnvlist_set(nullptr, nullptr, nullptr, 1), 1);

    void* v = nullptr;
    int32_t size = 0;
    EXPECT_EQ(xnvlist_get(l, "XAUTHN_CONFIG", &v, &size), 1);
    // A failed get clears its outputs, so v is null here.
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(xnvlist_lookup(l, "XAUTHN_CONFIG", &v, &size), 1);
    ASSERT_EQ(xnvlist_caselookup(l, "XAUTHN_CONFIG", &v, &size), 0);
    EXPECT_STREQ(static_cast<char*>(v), "abc");
    EXPECT_EQ(size, 4);
    free(v);
    ASSERT_EQ(xnvlist_get(l, "xauthn_config", &v, &size), 0);
    EXPECT_NE(v, l->items[0].value);  // a copy
    // Four bytes are compared so that the terminator is checked too.
    EXPECT_EQ(memcmp(v, "abc", 4), 0);
    free(v);

    xnvlist* d = xnvlist_dup(l);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->count, 2);
    EXPECT_STREQ(d->items[0].name, "xauthn_config");
    // The second entry was never set; the copy must keep it as spare room, hence the count of 2.
    EXPECT_EQ(d->items[1].name, nullptr);
    xnvlist_free(d);
    xnvlist_free(l);
    xnvlist_free(nullptr);
}

TEST(XAttr, GetAnswersZeroFoundOrNot) {
    xattr* a = xattr_malloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(xattr_set(a, strdup("tagvalue_x"), strdup("1")), 0);
    EXPECT_EQ(a->count, 1u);
    // This marker shows that a miss leaves the output alone. The const_cast is harmless because
    // xattr_get replaces the pointer and does not write to the text.
    char* v = const_cast<char*>("unchanged");
    EXPECT_EQ(xattr_get(a, "missing", &v), 0);
    EXPECT_STREQ(v, "unchanged");
    EXPECT_EQ(xattr_get(a, "tagvalue_x", &v), 0);
    EXPECT_STREQ(v, "1");
    EXPECT_EQ(xattr_get(nullptr, "x", &v), 1);
    xattr* d = xattr_dup(a);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->items[0].value, a->items[0].value);
    EXPECT_STREQ(d->items[0].value, "1");
    xattr_free(d);
    xattr_free(a);
}

// 0x12345678ab needs more than 32 bits, so a conversion through a narrower type would fail this
// case. The others cover a missing prefix, a stop at a non-hexadecimal character and an empty
// text.
TEST(HandleTexts, ReadAtFullWidth) {
    struct Case {
        const char* text;
        uint64_t value;
    } cases[] = {{"0x0", 0},
                 {"0x12345678ab", 0x12345678abULL},
                 {"12345678ab", 0x12345678abULL},
                 {"0xffffffffffffffff", ~0ULL},
                 {"0x1fz", 0x1f},
                 {"", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(xauthn_util_entry_to_creds(c.text), c.value) << c.text;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(xauthn_util_entry_to_pointer(c.text)), c.value) << c.text;
    }
}

}  // namespace
