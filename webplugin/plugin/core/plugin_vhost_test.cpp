/*
 * Checks the parsing and comparing of action groups, the permission map's fallback to its default,
 * and the search for hosts by name and protocol. Each test builds its own objects and needs
 * neither a server nor a configuration file.
 */
#include "webplugin/plugin/core/plugin_vhost.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>

#include <string>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

// Flattens a list into "name=letters" strings in list order, so that whole lists can be compared
// at once.
std::vector<std::string> groups(const GTWActionGroupList& l) {
    std::vector<std::string> out;
    for (auto it = l.begin(); !it.atEnd(); ++it) {
        const GTWActionGroup* g = *it;
        out.push_back(std::string(g->name().getData()) + "=" +
                      (g->actions() ? g->actions()->getData() : ""));
    }
    return out;
}

TEST(ActionGroups, TextsParse) {
    struct {
        const char* text;
        uint32_t status;
        std::vector<std::string> want;
    } cases[] = {
        {"", 0, {"primary="}},
        {"ab[g]cd", 0, {"primary=ab", "g=cd"}},
        {"[g]x", 0, {"g=x"}},
        {"a[g]b[g]c", 0, {"g=bc", "primary=a"}},
        {"ab[g", GTW_S_URC_BAD_ACTIONS, {}},
    };
    // Both sides are sorted, so this table checks which groups come out but not their order; the
    // unsorted comparison after the loop covers that for one text.
    for (auto& c : cases) {
        GTWActionGroupList l;
        EXPECT_EQ(l.initialize(GTWStringRef(c.text)), c.status) << c.text;
        auto got = groups(l);
        std::sort(got.begin(), got.end());
        auto want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.text;
    }
    GTWActionGroupList l;
    ASSERT_EQ(l.initialize(GTWStringRef("ab[g]cd")), 0u);
    EXPECT_EQ(groups(l), (std::vector<std::string>{"primary=ab", "g=cd"}));
    // A second initialize must be refused and leave the two parsed groups as they were.
    EXPECT_EQ(l.initialize(GTWStringRef("x")), GTW_S_ALREADY_INIT);
    EXPECT_EQ(groups(l).size(), 2u);
}

TEST(ActionGroups, Resolve) {
    GTWActionGroupList granted, need, other, none;
    ASSERT_EQ(granted.initialize(GTWStringRef("rwx")), 0u);
    ASSERT_EQ(need.initialize(GTWStringRef("r")), 0u);
    ASSERT_EQ(other.initialize(GTWStringRef("r[q]a")), 0u);
    EXPECT_TRUE(granted.resolveActionGroupList(need));
    // Primary "r" is covered by "rwx", but no granted group is called "q", so the whole check
    // fails.
    EXPECT_FALSE(granted.resolveActionGroupList(other));
    EXPECT_TRUE(none.resolveActionGroupList(none));
    GTWString empty;
    EXPECT_TRUE((*granted.begin())->checkActions(empty));
}

TEST(PermMap, FallsBackToTheDefault) {
    GTWPermMap map;
    ASSERT_EQ(map.initialize(), 0u);
    EXPECT_EQ(map.getPerms(GTWStringRef("GET")), nullptr);
    auto* def = new GTWActionGroupList;
    def->initialize(GTWStringRef("r"));
    map.setDefaultPerms(def);
    auto* post = new GTWActionGroupList;
    post->initialize(GTWStringRef("w"));
    // The map takes over the key and the list, so the test deletes neither.
    map.setPerms(new GTWStringRef("POST"), post);
    EXPECT_EQ(map.getPerms(GTWStringRef("POST")), post);
    EXPECT_EQ(map.getPerms(GTWStringRef("GET")), def);
}

TEST(PluginVirtualHosts, MatchByNameAndProtocol) {
    GTWPluginVirtualHostList list;
    auto* httpsOnly = new GTWPluginVirtualHost;
    httpsOnly->setID(GTWStringRef("www"));
    httpsOnly->setFlags(GTW_PVH_SECURE);
    auto* plain = new GTWPluginVirtualHost;
    plain->setID(GTWStringRef("www"));
    plain->setFlags(GTW_PVH_UNSECURE | GTW_PVH_UNPROTECTED);
    // Both hosts share the name "www" and differ in protocol; the secure one comes first, so the
    // search below has to pass over it.
    list.append(httpsOnly);
    list.append(plain);
    EXPECT_FALSE(httpsOnly->match(GTWStringRef("www"), false));
    EXPECT_TRUE(httpsOnly->match(GTWStringRef("www"), true));
    GTWStringRef name("www");
    GTWPluginVirtualHostKey key;
    key.initialize(name, false);
    // The names are equal and only the protocol is wrong, which gives -1 for a key without
    // security.
    EXPECT_EQ(key.compare(*httpsOnly), -1);
    ASSERT_EQ(list.readLock(), 0);
    auto found = list.find(key);
    ASSERT_FALSE(found.atEnd());
    EXPECT_EQ(*found, plain);
    EXPECT_TRUE((*found)->isUnprotected());
    EXPECT_EQ(list.unlock(), 0);
    // A named variable is needed because the key stores the address of the reference, not a copy.
    GTWStringRef other("www2");
    key.initialize(other, true);
    EXPECT_TRUE(list.find(key).atEnd());
}

}  // namespace
