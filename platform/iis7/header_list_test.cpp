// The hosts' header list: names match whatever their case and only in full (a name that is
// another's prefix is another header); replacing takes every entry of the name away.
#include "platform/iis7/header_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string got(const IISHeaderList& list, const char* name) {
    USHORT length = 0;
    PCSTR value = list.get(name, &length);
    return value == nullptr ? "<none>" : std::string(value, length) + "/" + std::to_string(length);
}

TEST(IISHeaderList, NamesMatchInFullWhateverTheirCase) {
    IISHeaderList list;
    list.set("kq-user", "alice", 5, 0);
    list.set("kq-user-l", "cn=alice", 8, 0);
    list.set("Host", "www.example", 11, 0);
    struct Case {
        const char* name;
        std::string want;
    } cases[] = {
        {"kq-user", "alice/5"},       {"KQ-USER", "alice/5"},   {"kq-user-l", "cn=alice/8"},
        {"Kq-User-L", "cn=alice/8"},  {"kq-use", "<none>"},     {"kq-user-", "<none>"},
        {"host", "www.example/11"},   {"hosts", "<none>"},      {"", "<none>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(got(list, c.name), c.want) << c.name;
}

TEST(IISHeaderList, ReplacingAndRemovingTakeEveryEntryOfTheNameOnly) {
    IISHeaderList list;
    list.set("X-A", "1", 1, 0);
    list.set("x-a", "2", 1, 0);
    list.set("X-AB", "3", 1, 0);
    list.set("X-A", "4", 1, 1);
    ASSERT_EQ(list.all().size(), 2u);
    EXPECT_EQ(got(list, "x-a"), "4/1");
    EXPECT_EQ(got(list, "x-ab"), "3/1");
    list.remove("X-AB");
    EXPECT_EQ(got(list, "x-ab"), "<none>");
    EXPECT_EQ(got(list, "X-A"), "4/1");
}

}  // namespace
