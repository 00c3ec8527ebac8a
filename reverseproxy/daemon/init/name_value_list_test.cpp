// Name/value records: token rules, pair errors and whole-stanza records.
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/init/config_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One accepted text and the pairs it must give, with quotes, backslashes and outer space already
// resolved.
struct Good {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(NameValueList, ParsesPairs) {
    const Good cases[] = {
        {"a = 1; b = 2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;", {{"a", "1"}}},
        {"  ", {}},
        {"port = \"80; 81 \"", {{"port", "80; 81 "}}},
        {"a = \"x\"   ; b = y  ", {{"a", "x"}, {"b", "y"}}},
        {"na\\me = v\\ al", {{"name", "v al"}}},
        {"a = \" q \"z ", {{"a", " q z"}}},
    };
    for (const Good& c : cases) {
        NameValueList list("interfaces", "if1");
        list.parse(c.text);
        // The sizes are compared first because the loop below looks up the expected names and
        // would not notice an extra pair.
        ASSERT_EQ(list.size(), c.pairs.size()) << c.text;
        for (const auto& [name, value] : c.pairs) {
            // This has to be an ASSERT: the next line compares the pointer with a std::string,
            // which must not be done with null.
            ASSERT_NE(list.getValue(name.c_str()), nullptr) << c.text << " " << name;
            EXPECT_EQ(list.getValue(name.c_str()), value) << c.text;
        }
    }
}

// Each message is a regular expression matched against the output of the process that ends, hence
// the escaped brackets around the stanza name.
TEST(NameValueList, RefusesBadValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"a = 1; a = 2",
         "Value for stanza \\[interfaces\\] entry 'if1' contains two name value pairs with the "
         "same name 'a'"},
        {" = 1", "missing name"},
        {"a 1", "missing = character"},
        {"a = x\\;y", "missing = character"},  // an escaped ';' still ends the value
        {"a = \\\"x", "unmatched quote"},
        {"a = x\\", "illegal trailing backslash"},
    };
    for (const auto& [text, message] : cases) {
        NameValueList list("interfaces", "if1");
        // The exit is expected in a child process, so the loop goes on with the next case after
        // parse has ended that process with status 1.
        VX_EXPECT_EXIT(list.parse(text), testing::ExitedWithCode(1), message) << text;
    }
}

// The text puts b before a on purpose: getFirstName must follow the order of adding, not the
// alphabet.
TEST(NameValueList, GetRemoveFirstAndClone) {
    NameValueList list("server", "default");
    list.parse("b = 2; a = 1");
    EXPECT_STREQ(list.getFirstName(), "b");
    // clone returns a raw pointer that the caller has to delete, so the unique_ptr takes it over.
    // The copy is made before b is removed, which lets the later check show that the two lists
    // change independently.
    std::unique_ptr<NameValueList> copy(static_cast<NameValueList*>(list.clone()));
    list.remove("b");
    // Removing an unknown name must leave the list as it is.
    list.remove("none");
    EXPECT_STREQ(list.getFirstName(), "a");
    EXPECT_EQ(list.getValue("b"), nullptr);
    EXPECT_STREQ(copy->getValue("b"), "2");
    list.remove("a");
    EXPECT_EQ(list.getFirstName(), nullptr);
}

// A pair added in code (names a back end sent, for one) never ends the process: a second
// pair of one name is refused and the first kept.
TEST(NameValueList, AddRefusesARepeatedNameAndKeepsTheFirst) {
    NameValueList list("eai", "response");
    EXPECT_TRUE(list.add("eai_user_id", "alice"));
    EXPECT_TRUE(list.add("eai_xattr_dept", "R&D"));
    EXPECT_FALSE(list.add("eai_user_id", "mallory"));
    EXPECT_TRUE(list.add("EAI_USER_ID", "other case"));  // names are exact
    EXPECT_EQ(list.size(), 3u);
    EXPECT_STREQ(list.getValue("eai_user_id"), "alice");
    // Removal frees the name, so the add that follows must succeed with the new value instead of
    // being refused as a repeat.
    list.remove("eai_user_id");
    EXPECT_TRUE(list.add("eai_user_id", "bob"));
    EXPECT_STREQ(list.getValue("eai_user_id"), "bob");
}

TEST(NameValueListArrayList, OneRecordPerEntryAndNoDuplicates) {
    // The numbers are the lengths of name and value, such as 3 for if1 and 9 for "port = 80".
    // addStanza does not use them; it reads both as null-terminated strings.
    config_stanza_entry entries[] = {
        {const_cast<char*>("if1"), const_cast<char*>("port = 80"), 3, 9},
        {const_cast<char*>("if2"), const_cast<char*>("port = 81; worker-threads = 4"), 3, 29},
        {const_cast<char*>("if1"), const_cast<char*>("port = 82"), 3, 9},
    };
    // The last field points one past the last entry to read. With entries + 2 the repeated if1 in
    // the third place stays out of reach, so the same array serves the good and the bad case.
    config_stanza_entries two{nullptr, 2, entries, entries + 2};
    NameValueListArrayList lists;
    lists.addStanza("interfaces", &two);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_STREQ(lists.at(1)->getValue("worker-threads"), "4");
    EXPECT_STREQ(lists.find("if1")->getValue("port"), "80");
    config_stanza_entries three{nullptr, 3, entries, entries + 3};
    // A new object is needed here, since lists already holds if1 and would end the process at the
    // first entry instead of the third.
    NameValueListArrayList again;
    VX_EXPECT_EXIT(again.addStanza("interfaces", &three), testing::ExitedWithCode(1),
                "Stanza \\[interfaces\\] contains an illegal duplicate entry 'if1'");
}

}  // namespace
