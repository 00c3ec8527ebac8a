// The dynamic-URL module's objects in the administration object space: which names it knows,
// which of them are files, directories or both, and what a listing shows one level down.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "webplugin/proxy/module/modules/dynurl/dynurl_module.h"

namespace {

using Type = GTWObjectspaceEntry::objectTypes;

// Four distinct keys cover the possible kinds of name. "/app" is mapped and has mapped names below
// it, "/app/x" exists only as the parent of "/app/x/y", and "/apple" shares its first letters with
// "/app" without lying below it. "/app/sales" is given twice to show that a repeated key makes one
// object.
struct Handler {
    Handler() : h("du-h") {
        GTWDynURLMappings m;
        for (const char* key : {"/app/sales", "/app/sales", "/app", "/app/x/y", "/apple"})
            m.entries.emplace_back(key, "*");
        // The branch has no trailing "/" because each key brings its own: "/KSWebGTW/h" and "/app"
        // give "/KSWebGTW/h/app".
        h.setObjects("/KSWebGTW/h", m);
    }
    GTWDynURLObjectspaceTaskHandler h;
};

TEST(DynURLObjectspace, ShowsTheMappedNamesAndTheirParents) {
    Handler t;
    const struct {
        const char* name;
        int status;
        Type type;
    } cases[] = {
        {"/KSWebGTW/h/app", 0, GTWObjectspaceEntry::GTW_OBJ_FILE_DIRECTORY},
        {"/KSWebGTW/h/app/x", 0, GTWObjectspaceEntry::GTW_OBJ_DIRECTORY},
        {"/KSWebGTW/h/app/sales", 0, GTWObjectspaceEntry::GTW_OBJ_FILE},
        {"/KSWebGTW/h", 0, GTWObjectspaceEntry::GTW_OBJ_DIRECTORY},
        {"/KSWebGTW/h/ap", 0x35F02002, GTWObjectspaceEntry::GTW_OBJ_NONE},  // "/apple" is no child
        {"/KSWebGTW/h/app/sal", 0x35F02002, GTWObjectspaceEntry::GTW_OBJ_NONE},
        {"/KSWebGTW/h/APP", 0x35F02002, GTWObjectspaceEntry::GTW_OBJ_NONE},
    };
    for (const auto& c : cases) {
        GTWObjectspaceEntry entry;
        EXPECT_EQ(t.h.showObject(0, GTWStringRef(c.name), entry), c.status) << c.name;
        // The type is compared only for names that were found; for the others the status is the
        // whole expectation.
        if (c.status == 0) {
            EXPECT_EQ(entry.getType(t.h.name()), c.type) << c.name;
        }
    }
}

TEST(DynURLObjectspace, ListsOneLevelEachNameOnce) {
    Handler t;
    const struct {
        const char* container;
        std::vector<std::pair<std::string, Type>> listed;
    } cases[] = {
        {"/KSWebGTW/h/",
         {{"/KSWebGTW/h/app", GTWObjectspaceEntry::GTW_OBJ_FILE_DIRECTORY},
          {"/KSWebGTW/h/apple", GTWObjectspaceEntry::GTW_OBJ_FILE}}},
        {"/KSWebGTW/h/app/",
         {{"/KSWebGTW/h/app/sales", GTWObjectspaceEntry::GTW_OBJ_FILE},
          {"/KSWebGTW/h/app/x", GTWObjectspaceEntry::GTW_OBJ_DIRECTORY}}},
        {"/KSWebGTW/h/app/sales/", {}},
        {"", {}},
    };
    // An object without children and an empty container name both have to give success with an
    // empty list, not an error.
    for (const auto& c : cases) {
        GTWObjectspaceEntries entries;
        EXPECT_EQ(t.h.listObjects(0, GTWStringRef(c.container), entries), 0) << c.container;
        std::vector<std::pair<std::string, Type>> got;
        for (const auto& e : entries.entries()) {
            GTWString n;
            e->getName(n);
            got.emplace_back(std::string(n.getData(), static_cast<size_t>(n.getLen())),
                             e->getType(t.h.name()));
        }
        // Comparing vectors checks the order as well, so "app" has to come before "apple" and
        // "sales" before "x".
        EXPECT_EQ(got, c.listed) << c.container;
    }
}

}  // namespace
