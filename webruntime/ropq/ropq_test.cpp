/*
 * Takes one attribute list through its whole life, from building to release, and checks lookups,
 * replacement and refused arguments on the way.
 */
#include "webruntime/ropq/ropq.h"

#include <gtest/gtest.h>

#include <string>

TEST(Ropq, BuildReadReplaceAndRelease) {
    cdsso_attrlist_t* list = ropq_create_usr_attr_list();
    ASSERT_NE(list, nullptr);
    // The repeated name puts equal names at positions 0 and 2, so the checks below can tell
    // whether lookup and replacement take the first one.
    for (const char* name : {"ks-ecc-http", "groups", "ks-ecc-http"}) {
        cdsso_usr_attr_t* a = ropq_create_usr_attr(name);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(ropq_add_value_to_attr((std::string(name) + "-1").c_str(), a), 0);
        ASSERT_NE(ropq_add_value_to_attr("second", a), 0);
        ASSERT_NE(ropq_add_attr_to_list(a, list), 0);
    }
    EXPECT_EQ(list->count, 3u);
    cdsso_usr_attr_t* first = ropq_find_attr(list, "ks-ecc-http");
    ASSERT_EQ(first, list->attrs[0]);
    EXPECT_EQ(ropq_get_num_attr_values(first), 2u);
    EXPECT_STREQ(ropq_get_attr_value(first, 1), "second");
    EXPECT_EQ(ropq_get_attr_value(first, 2), nullptr);
    EXPECT_EQ(ropq_find_attr(list, "KS-ECC-HTTP"), nullptr);

    // Only the first value of the first attribute of the name changes.
    EXPECT_NE(ropq_replace_attr_value(list, "ks-ecc-http", "8080"), 0);
    EXPECT_STREQ(list->attrs[0]->values[0], "8080");
    EXPECT_STREQ(list->attrs[0]->values[1], "second");
    EXPECT_STREQ(list->attrs[2]->values[0], "ks-ecc-http-1");
    EXPECT_EQ(ropq_replace_attr_value(list, "absent", "x"), 0);

    // An attribute without values can be found by name, yet replacing fails because there is no
    // first value to swap. The list owns it from the next step on, so it needs no release of its
    // own.
    cdsso_usr_attr_t* empty = ropq_create_usr_attr("empty");
    ASSERT_NE(ropq_add_attr_to_list(empty, list), 0);
    EXPECT_EQ(ropq_replace_attr_value(list, "empty", "x"), 0);
    EXPECT_EQ(ropq_add_value_to_attr(nullptr, empty), 0);
    EXPECT_EQ(ropq_add_attr_to_list(nullptr, list), 0);
    ropq_destroy_usr_attr_list(list);
    ropq_destroy_usr_attr_list(nullptr);
    ropq_destroy_usr_attr(nullptr);
}
