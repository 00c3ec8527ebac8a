/*
 * Checks slot reuse, growth, duplicate names and who owns which text. The texts passed in are heap
 * copies, because the list frees them.
 */
#include "webruntime/webcore/nvlist.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "webruntime/webcore/xmalloc.h"

TEST(Nvlist, GrowsByOneSlotWhenFull) {
    nvlist* l = nvlist_malloc(2);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(nvlist_set(l, xstrdup("a"), xstrdup("1")), 0);
    EXPECT_EQ(nvlist_set(l, xstrdup("b"), xstrdup("2")), 0);
    // The second "a" does not replace the first but is appended, which takes the full two-slot
    // list to a count of 3.
    EXPECT_EQ(nvlist_set(l, xstrdup("a"), xstrdup("3")), 0);
    EXPECT_EQ(l->count, 3);
    char* v = nullptr;
    EXPECT_EQ(nvlist_lookup(l, "a", &v), 0);
    EXPECT_STREQ(v, "1");  // the first of duplicate names
    // Same address: lookup lends the stored text instead of copying it.
    EXPECT_EQ(v, l->items[0].value);
    nvlist_free(l);
    EXPECT_EQ(nvlist_malloc(0), nullptr);
    EXPECT_EQ(nvlist_set(nullptr, nullptr, nullptr), 1);
}

TEST(Nvlist, GetCopiesAndMatchesExactly) {
    nvlist* l = nvlist_malloc(3);
    nvlist_set(l, xstrdup("Name"), xstrdup("v"));
    nvlist_set(l, xstrdup("empty"), nullptr);
    // A non-null start value shows that a failed get really sets the pointer to null.
    char* v = reinterpret_cast<char*>(1);
    EXPECT_EQ(nvlist_get(l, "name", &v), 1);
    EXPECT_EQ(v, nullptr);
    // The name exists, but its null value is reported like a missing name.
    EXPECT_EQ(nvlist_get(l, "empty", &v), 1);
    EXPECT_EQ(nvlist_get(l, "Name", &v), 0);
    EXPECT_STREQ(v, "v");
    EXPECT_NE(v, l->items[0].value);
    // The copy from get is separate from the list, which frees only its own text.
    free(v);
    EXPECT_EQ(nvlist_get(l, "Name", nullptr), 1);
    nvlist_free(l);
}

TEST(Nvlist, DupKeepsFreeSlotsFree) {
    nvlist* l = nvlist_malloc(3);
    nvlist_set(l, xstrdup("a"), xstrdup("1"));
    nvlist_set(l, xstrdup("b"), xstrdup("2"));
    // Empties the slot by hand: both texts are freed and both pointers cleared, so that the list
    // treats it as free and does not free them again.
    free(l->items[0].name);
    free(l->items[0].value);
    l->items[0].name = l->items[0].value = nullptr;
    nvlist* c = nvlist_dup(l);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 3);
    EXPECT_EQ(c->items[0].name, nullptr);
    EXPECT_STREQ(c->items[1].name, "b");
    // Different addresses mean that each list owns its texts, so both can be freed below.
    EXPECT_NE(c->items[1].name, l->items[1].name);
    EXPECT_EQ(c->items[2].name, nullptr);
    nvlist_free(c);
    nvlist_free(l);
    EXPECT_EQ(nvlist_dup(nullptr), nullptr);
    EXPECT_EQ(nvlist_items_dup(nullptr), nullptr);
}
